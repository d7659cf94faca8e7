/*
 * Checks how recognised text becomes transcript events. The chunk tests pass one update at a time,
 * with hand-placed sound levels, through a helper that returns the resulting event. The consumer
 * tests run the background task against a scripted recogniser, then join it before reading the
 * sink, so that no event is still on its way.
 */
#include "sidecar/Sources/AudioTapCLI/TranscriptEvents.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/RecogniserFakes.hpp"

#include <gtest/gtest.h>

namespace {

using sidecartest::ScriptedSlidingWindow;
using sidecartest::timing;
using tandu::BleedSuppressHistory;
using tandu::Event;
using tandu::RecordingEventSink;
using tandu::RmsHistory;
using tandu::TranscriptUpdate;
using RmsSource = RmsHistory::Source;

constexpr double kMicStart = 800000000.0;  // seconds since 2001
// Half a second after the microphone, so the two sources have different time origins.
constexpr double kSystemStart = 800000000.5;

// Returns an empty event when the update produced none, which lets callers test for silence with
// empty(). The speaker number follows the source: 1 for the microphone, 2 for the system.
Event chunk(const TranscriptUpdate& update, RmsSource self, const RmsHistory& levels,
            const BleedSuppressHistory* suppress) {
    RecordingEventSink sink;
    tandu::processTranscriptUpdate(update, self == RmsSource::mic ? 1 : 2, self, levels, suppress, sink);
    const auto events = sink.events();
    EXPECT_LE(events.size(), 1u);
    return events.empty() ? Event{} : events.front();
}

TEST(TranscriptChunk, CarriesTheUpdateBothLevelsAndTheSpeechTimes) {
    RmsHistory levels;
    // These levels are exact in binary, so they survive the change from float to double and can be
    // compared with ==.
    levels.recordRms(0.125f, RmsSource::mic, kMicStart);
    levels.recordRms(0.5f, RmsSource::mic, kMicStart + 2.0);     // exactly at the end: counts
    levels.recordRms(0.75f, RmsSource::mic, kMicStart + 2.001);  // 1 ms later: does not
    levels.recordRms(0.25f, RmsSource::system, kSystemStart);
    // Falls at kMicStart + 2.0, the same instant as the end of the chunk.
    levels.recordRms(0.375f, RmsSource::system, kSystemStart + 1.5);
    const Event event = chunk({" Hello there ", true, 1.0, 2.0, false}, RmsSource::mic, levels, nullptr);
    // Comparing the whole event also proves that paused and bleed are absent. Speech times are
    // counted from the first microphone sample, moved from 2001 to the 1970 epoch and given in
    // milliseconds: 800000000 + 1 + 978307200 seconds becomes 1778307201000.
    const Event expected = {
        {"event", std::string("transcript_chunk")},
        {"text", std::string(" Hello there ")},
        {"speaker", std::int64_t{1}},
        {"ts_start", 1.0},
        {"ts_end", 2.0},
        {"is_final", true},
        {"mic_rms", 0.5},
        {"system_rms", 0.375},
        {"speech_start_at_ms", (kMicStart + 1.0 + 978307200) * 1000},
        {"speech_end_at_ms", (kMicStart + 2.0 + 978307200) * 1000},
    };
    EXPECT_EQ(event, expected);
}

TEST(TranscriptChunk, OptionalMembersFollowTheirConditions) {
    RmsHistory empty;
    RmsHistory levels;
    levels.recordRms(0.5f, RmsSource::mic, kMicStart);
    levels.recordRms(0.5f, RmsSource::system, kSystemStart);
    BleedSuppressHistory suppress(300, 1.1);
    suppress.record(true, kMicStart + 1.0);
    const struct {
        const char* name;
        const RmsHistory& levels;
        RmsSource self;
        const BleedSuppressHistory* suppress;
        bool paused;
        bool speechTimes;
        // No value means the member must be missing, which is different from being present and
        // false.
        std::optional<bool> bleed;
    } cases[] = {
        {"before any level sample", empty, RmsSource::mic, &suppress, false, false, std::nullopt},
        {"a microphone chunk with a suppress history", levels, RmsSource::mic, &suppress, false, true, true},
        {"a microphone chunk without one", levels, RmsSource::mic, nullptr, false, true, std::nullopt},
        {"a system chunk never", levels, RmsSource::system, &suppress, false, true, std::nullopt},
        {"a pause hint", levels, RmsSource::system, nullptr, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Event event = chunk({"words", false, 0.5, 1.5, c.paused}, c.self, c.levels, c.suppress);
        EXPECT_EQ(event.contains("speech_start_at_ms"), c.speechTimes);
        EXPECT_EQ(event.contains("speech_end_at_ms"), c.speechTimes);
        // The member is sent only when true; an update without a pause has no paused key at all.
        EXPECT_EQ(event.contains("paused"), c.paused);
        if (c.paused) {
            EXPECT_EQ(std::get<bool>(event.at("paused")), true);
        }
        ASSERT_EQ(event.contains("bleed"), c.bleed.has_value());
        if (c.bleed) {
            EXPECT_EQ(std::get<bool>(event.at("bleed")), *c.bleed);
        }
    }
    // The level itself is still sent without samples, as 0.0, unlike the speech times.
    EXPECT_EQ(std::get<double>(chunk({"w", false, 0, 1, false}, RmsSource::mic, empty, nullptr).at("mic_rms")), 0.0);
}

// The no-break space takes two bytes in UTF-8, so a bytewise whitespace check would miss it.
// Blankness decides only whether an event is made; the first chunk test shows that surrounding
// spaces are kept in the text.
TEST(TranscriptChunk, BlankTextMakesNoEvent) {
    RmsHistory levels;
    for (const char* text : {"", " ", "\t\t", "\u00a0"})
        EXPECT_TRUE(chunk({text, true, 0, 1, false}, RmsSource::mic, levels, nullptr).empty());
}

TEST(ConsumeTranscripts, TurnsEachResultIntoAChunkAndTracksVoiceActivity) {
    ScriptedSlidingWindow recogniser;
    RecordingEventSink sink;
    RmsHistory levels;
    tandu::VadTracker tracker(2, sink, 3600);
    auto task = tandu::consumeTranscripts(recogniser, 2, tracker, levels, nullptr, RmsSource::system, sink);
    // Without timings both times fall back to 0 and no speech start is reported before the chunk.
    recogniser.stream->push({"no timings", false, {}});
    recogniser.stream->push({"  ", true, {timing("x", 1, 2)}});
    // The chunk runs from the start of the first timing to the end of the last, 1.5 to 2.25.
    recogniser.stream->push({"with timings", true, {timing("a", 1.5, 1.6), timing("b", 1.7, 2.25)}});
    // Ends the stream, but the results already pushed must still be handled before join() returns.
    recogniser.cancel();
    task.join();
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].at("ts_start"), tandu::EventValue(0.0));
    EXPECT_EQ(events[0].at("ts_end"), tandu::EventValue(0.0));
    EXPECT_EQ(events[0].at("text"), tandu::EventValue(std::string("no timings")));
    EXPECT_EQ(events[1].at("event"), tandu::EventValue(std::string("vad_start")));
    EXPECT_EQ(events[2].at("ts_start"), tandu::EventValue(1.5));
    EXPECT_EQ(events[2].at("ts_end"), tandu::EventValue(2.25));
    EXPECT_EQ(events[2].at("is_final"), tandu::EventValue(true));
    EXPECT_TRUE(tracker._testIsSpeaking());
}

TEST(ConsumeTranscripts, EndsWhenStopped) {
    ScriptedSlidingWindow recogniser;
    RecordingEventSink sink;
    RmsHistory levels;
    tandu::VadTracker tracker(2, sink, 3600);
    auto task = tandu::consumeTranscripts(recogniser, 2, tracker, levels, nullptr, RmsSource::system, sink);
    // Nothing was pushed and the recogniser is not cancelled, so the stop request alone has to
    // wake the waiting task; otherwise join() would hang.
    task.request_stop();
    task.join();
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace

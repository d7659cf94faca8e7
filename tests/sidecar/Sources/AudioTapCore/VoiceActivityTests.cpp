/*
 * Checks the voice-activity run tracker, the history of audio levels and the vote on suppressed
 * bleed, with times given as plain numbers. The tracker tests push transcript updates in and
 * compare the events that reach a recording sink. Because a silence timer may add the closing
 * event later, those tests either poll the sink, use a timeout far longer than the test, or end
 * the run by hand. The two history tests have no timer: they record samples at chosen clock times,
 * then query windows whose edges sit exactly on, just inside or just outside a limit.
 */
#include "sidecar/Sources/AudioTapCore/BleedSuppressHistory.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"
#include "sidecar/Sources/AudioTapCore/VadTracker.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace {

using tandu::BleedSuppressHistory;
using tandu::Event;
using tandu::RecordingEventSink;
using tandu::RmsHistory;
using tandu::TranscriptUpdate;
using tandu::VadTracker;
using Source = RmsHistory::Source;

TranscriptUpdate confirmed(double start, double end) { return {"words", true, start, end}; }
TranscriptUpdate partial(double start, double end) { return {"words", false, start, end}; }

// "vad_start@0.0", "vad_end@2.0": name and "ts" of each event.
std::vector<std::string> vadEvents(const RecordingEventSink& sink) {
    std::vector<std::string> out;
    for (const auto& event : sink.events()) {
        EXPECT_EQ(std::get<std::int64_t>(event.at("speaker")), 2);
        out.push_back(std::get<std::string>(event.at("event")) + "@" +
                      std::to_string(std::get<double>(event.at("ts"))));
    }
    return out;
}

// Waits (without a limit the test relies on) until the sink holds `count` events.
void waitForEvents(const RecordingEventSink& sink, size_t count) {
    // Giving up returns normally; the caller's comparison of events then reports what is missing.
    // The 60 s limit only stops a broken tracker from hanging the run.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sink.events().size() < count && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(VadTracker, TwoConfirmedChunksMakeOneRunThatEndsWithTheSecond) {
    RecordingEventSink sink;
    VadTracker tracker(2, sink, 1.0);
    // The second chunk arrives well inside the 1 s timeout, so it prolongs the run instead of
    // starting another. The closing event carries the end of the last chunk, 3.0, and not the
    // clock time at which the timer fired.
    tracker.onTranscriptUpdate(confirmed(0.0, 1.0));
    tracker.onTranscriptUpdate(confirmed(2.0, 3.0));
    waitForEvents(sink, 2);
    tracker.flush();  // silent by now: nothing more
    EXPECT_EQ(vadEvents(sink), (std::vector<std::string>{"vad_start@0.000000", "vad_end@3.000000"}));
    EXPECT_FALSE(tracker._testIsSpeaking());
}

TEST(VadTracker, APartialKeepsTheSourceSpeakingWithoutATimer) {
    RecordingEventSink sink;
    VadTracker tracker(2, sink, 0.01);
    tracker.onTranscriptUpdate(confirmed(0.5, 1.0));
    // The confirmed chunk starts a 10 ms timer and the partial cancels it, so the run stays open
    // until something else ends it.
    tracker.onTranscriptUpdate(partial(1.5, 2.0));
    // Far beyond the timeout: the cancelled timer must not have ended the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(tracker._testIsSpeaking());
    EXPECT_EQ(vadEvents(sink), (std::vector<std::string>{"vad_start@0.500000"}));
    // A run ended by flush is stamped 0.0; neither the confirmed end 1.0 nor the partial end 2.0
    // is used. The second flush finds no open run and adds no event.
    tracker.flush();
    EXPECT_EQ(vadEvents(sink), (std::vector<std::string>{"vad_start@0.500000", "vad_end@0.000000"}));
    tracker.flush();
    EXPECT_EQ(sink.events().size(), 2u);
}

TEST(VadTracker, BlankTextChangesNothing) {
    RecordingEventSink sink;
    VadTracker tracker(2, sink, 3600);
    // U+3000 is the ideographic space, so blankness has to cover more than ASCII white space. The
    // 3600 s timeout keeps the timer out of this part.
    for (const char* blank : {"", "  ", "\t", "\u3000"}) tracker.onTranscriptUpdate({blank, true, 1, 2});
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(tracker._testIsSpeaking());

    // A blank update leaves a running timer running.
    VadTracker quick(2, sink, 0.01);
    quick.onTranscriptUpdate(confirmed(0.0, 1.0));
    // Were this taken as a real partial, it would cancel the timer and the wait would find one
    // event. The end stays 1.0, so the blank update's 6 is not adopted either.
    quick.onTranscriptUpdate({" ", false, 5, 6});
    waitForEvents(sink, 2);
    EXPECT_EQ(vadEvents(sink), (std::vector<std::string>{"vad_start@0.000000", "vad_end@1.000000"}));
}

TEST(VadTracker, TheTestHookEndsARunWithItsTime) {
    RecordingEventSink sink;
    VadTracker tracker(2, sink, 3600);
    // With no run open the hook emits nothing. In the second call the time passed in, 4.0, wins
    // over the chunk's own end, 2.0.
    tracker._testFireSilenceNow(4.0);
    tracker.onTranscriptUpdate(confirmed(1.0, 2.0));
    tracker._testFireSilenceNow(4.0);
    EXPECT_EQ(vadEvents(sink), (std::vector<std::string>{"vad_start@1.000000", "vad_end@4.000000"}));
}

TEST(RmsHistory, WindowsIncludeBothEndsFromEachStreamsOwnStart) {
    RmsHistory history(300);
    EXPECT_EQ(history.maxRms(Source::mic, 0, 100), 0.0f);
    EXPECT_FALSE(history.wallClockFor(Source::mic, 1).has_value());
    // The first sample of a stream fixes its zero: 1000.0 for the microphone, 1001.0 for the
    // system audio. The window 1.0 to 2.0 therefore means 1001.0 to 1002.0 for the microphone,
    // which takes in 0.5 at its very edge and leaves out 0.75, 1 ms later. A window without
    // samples gives 0.
    history.recordRms(0.25f, Source::mic, 1000.0);
    history.recordRms(0.5f, Source::mic, 1002.0);
    history.recordRms(0.75f, Source::mic, 1002.001);
    history.recordRms(0.125f, Source::system, 1001.0);
    const struct {
        Source source;
        double from, to;
        float expected;
    } cases[] = {
        {Source::mic, 0.0, 0.0, 0.25f},   {Source::mic, 1.0, 2.0, 0.5f},  {Source::mic, 2.0, 2.0, 0.5f},
        {Source::mic, 0.5, 1.5, 0.0f},    {Source::mic, 0.0, 3.0, 0.75f}, {Source::system, 0.0, 0.0, 0.125f},
        {Source::system, 1.0, 2.0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "…" + std::to_string(c.to));
        EXPECT_EQ(history.maxRms(c.source, c.from, c.to), c.expected);
    }
    EXPECT_EQ(history.wallClockFor(Source::system, 2.5), 1003.5);
    history.reset();
    EXPECT_EQ(history.sampleCounts(), std::make_pair(size_t{0}, size_t{0}));
    EXPECT_FALSE(history.wallClockFor(Source::mic, 0).has_value());
}

TEST(RmsHistory, KeepsTheRetentionWindowAndRecordsNoNonFiniteLevel) {
    RmsHistory history(300);
    history.recordRms(0.5f, Source::mic, 100.0);
    // The NaN sample is counted but adds nothing to a maximum, as the 0 below shows. At 400.5 the
    // sample from 100.0 is 300.5 s old and goes, so the count stays 2.
    history.recordRms(std::numeric_limits<float>::quiet_NaN(), Source::mic, 400.0);
    EXPECT_EQ(history.sampleCounts(), std::make_pair(size_t{2}, size_t{0}));  // exactly 300 s old stays
    history.recordRms(std::numeric_limits<float>::infinity(), Source::mic, 400.5);
    EXPECT_EQ(history.sampleCounts(), std::make_pair(size_t{2}, size_t{0}));
    EXPECT_EQ(history.maxRms(Source::mic, 300, 300.5), 0.0f);
    EXPECT_EQ(history.wallClockFor(Source::mic, 0), 100.0);  // the start outlives its sample
}

TEST(BleedSuppressHistory, AStrictMajorityOverTheSpanAndItsCoverage) {
    // The verdict for 10.0 to 11.0 counts samples up to 1.1 s past the end, that is to 12.1: 12.0
    // is in, 12.2 is out. The start is not widened, so 9.9 is out. No samples, like a tie, give
    // false.
    const struct {
        const char* name;
        std::vector<std::pair<double, bool>> samples;
        bool expected;
    } cases[] = {
        {"suppressed, not, suppressed", {{10.0, true}, {10.5, false}, {11.0, true}}, true},
        {"a tie", {{10.0, true}, {10.5, false}}, false},
        {"an empty window", {{9.9, true}, {13.3, true}}, false},
        {"1.0 s after the end counts", {{12.0, true}}, true},
        {"1.2 s after the end does not", {{12.2, true}}, false},
        {"before the start does not", {{9.5, true}, {10.5, false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BleedSuppressHistory history(300, 1.1);
        for (const auto& [time, suppressed] : c.samples) history.record(suppressed, time);
        EXPECT_EQ(history.verdict(10.0, 11.0), c.expected);
    }
}

TEST(BleedSuppressHistory, ForgetsWhatIsOlderThanItsRetention) {
    BleedSuppressHistory history(300, 1.1);
    history.record(true, 0.0);
    history.record(true, 300.0);
    EXPECT_EQ(history.sampleCount(), 2u);
    // This drops the sample at 0.0, now 300.5 s old, while the one at 300.0 stays. The verdict at
    // 0.0 then finds no sample up to 1.1 and is false.
    history.record(false, 300.5);
    EXPECT_EQ(history.sampleCount(), 2u);
    EXPECT_FALSE(history.verdict(0.0, 0.0));
    history.reset();
    EXPECT_EQ(history.sampleCount(), 0u);
}

}  // namespace

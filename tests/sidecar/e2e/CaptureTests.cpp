/*
 * Launches the sidecar as a separate process, plays scripted audio into it and checks what it
 * gives back: JSON events, standard-error lines, the exit status and the log of audio backend
 * calls. A test builds a scenario of known tone pieces for microphone and system audio, sends JSON
 * commands, and waits for an event or a line before taking the next step. It then ends the process
 * and judges the complete record. Positions noted in the event list before a command separate what
 * came earlier from what followed, so the list must grow only at its end.
 */
#include "platform/audio/AudioFile.hpp"
#include "tests/sidecar/e2e/CaptureHarness.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace sidecartest;
using nlohmann::json;
using testsupport::TonePiece;
using Events = std::vector<json>;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

constexpr auto kStart = R"({"cmd":"start"})";
constexpr auto kStop = R"({"cmd":"stop"})";

// Speech of each source, apart in time so that the two never correlate; then silence.
const std::vector<TonePiece> kMicSpeech = {{0, 0.48}, {1, 0.96}};
// The independent-sources test spells these pieces out again with one more word per source and
// compares its first final texts with text(kMicSpeech) and text(kSystemSpeech), so a change here
// has to be made there too.
const std::vector<TonePiece> kSystemSpeech = {{2, 1.60}, {3, 2.08}};

// Reads the system clock, because the result is compared with the wall-clock times in the chunks;
// a steady clock counts from another origin and could not be compared.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Indexing a const json requires the key to exist, so each transcript chunk must carry "speaker".
// "is_final" is read only when finalOnly is set. The order of arrival is kept, which lets callers
// use front() and back() as first and last chunk.
Events chunksOf(const Events& events, int speaker, bool finalOnly = false) {
    Events out;
    for (const auto& e : eventsNamed(events, "transcript_chunk"))
        if (e["speaker"] == speaker && (!finalOnly || e["is_final"] == true)) out.push_back(e);
    return out;
}

Strings textsOf(const Events& chunks) {
    Strings texts;
    // The json value converts to std::string here; a "text" that is not a string throws and fails
    // the test.
    for (const auto& c : chunks) texts.push_back(c["text"]);
    return texts;
}

// Counts in the half-open range [from, to). The default `to` is the largest size_t and is cut down
// to the list's size, so a call without it counts to the end, and a `from` beyond the end gives 0.
// An event without a name counts as "" instead of failing.
std::size_t countOf(const Events& events, const std::string& name, std::size_t from = 0,
                    std::size_t to = std::string::npos) {
    std::size_t n = 0;
    for (std::size_t i = from; i < std::min(to, events.size()); ++i) n += events[i].value("event", "") == name;
    return n;
}

// Which of `parts` the sidecar's standard-error lines hold, in the order of the lines.
Strings linesAmong(const std::string& err, const Strings& parts) {
    Strings out;
    for (const auto& line : linesWith(err, "[sidecar]"))
        for (const auto& part : parts)
            if (contains(line, part)) {
                out.push_back(part);
                // A line counts once, for the first part in the list that it holds. A part that is
                // contained in another would therefore hide the longer one if listed before it. A
                // line that is repeated appears twice in the result, so comparing the result with
                // a list checks number as well as order.
                break;
            }
    return out;
}

// The last word of a piece's text as the recogniser writes it.
std::string word(const CaptureHarness& harness, int piece) { return harness.text({{piece, 0}}); }

// A finished run: every event, when it arrived, and standard error.
struct Finished {
    bool stopped = false;  // "stopped" answered the stop
    Events events;
    // Runs parallel to `events`: at[i] belongs to events[i]. The values are seconds, counted from
    // about the launch, as the conversion to wall-clock time in the first test shows.
    std::vector<double> at;
    std::string err;
    // An empty status is not equal to 0, so comparing with 0 also fails a run that gave no exit
    // status.
    std::optional<int> status;
};

// Closes the input, which ends the sidecar, and waits for the exit before copying the record.
// Copying first could miss the events and lines written while it shuts down.
Finished finish(SidecarProcess& sidecar, bool closeInput = true) {
    if (closeInput) sidecar.closeInput();
    Finished run;
    run.status = sidecar.wait(seconds(60));
    run.events = sidecar.events();
    run.at = sidecar.eventArrivals();
    run.err = sidecar.stderrText();
    return run;
}

// A final chunk of each speaker has arrived.
bool bothSpoke(const Events& events) {
    return !chunksOf(events, 1, true).empty() && !chunksOf(events, 2, true).empty();
}

// Stops the capture, waits for "stopped", then ends the sidecar.
Finished stopAndFinish(SidecarProcess& sidecar) {
    sidecar.send(kStop);
    // The wait has to come before finish() closes the input: end of input also ends a capture, but
    // without a "stopped" event, as the end-of-input test checks.
    const bool stopped = sidecar.waitForEvent("stopped");
    Finished run = finish(sidecar);
    // The outcome is handed back rather than asserted, because a fatal GoogleTest assertion needs
    // a function that returns void. Callers assert `stopped` themselves, after adding the whole
    // record to the failure trace.
    run.stopped = stopped;
    return run;
}

// Looks at the newest chunk alone, final or not, so it turns true while the word is still being
// spoken. That is what lets a test stop the capture in the middle of an utterance.
bool lastChunkOfSpeakerHas(const Events& events, int speaker, const std::string& part) {
    const auto chunks = chunksOf(events, speaker);
    return !chunks.empty() && contains(chunks.back()["text"], part);
}

// GoogleTest builds a new fixture object for each test, so each test has its own harness.
// Protected inheritance lets the test bodies, which are derived classes, call launch(), text() and
// home() directly.
class CaptureRow : public ::testing::Test, protected CaptureHarness {
protected:
    // The parameter hides std::chrono::seconds inside this function. It sets the length of both
    // tracks, so a test that waits longer for events passes a larger value.
    static Scenario speech(double seconds = 4.0) {
        Scenario s;
        s.mic = ScenarioTrack{kMicSpeech, seconds};
        s.system = ScenarioTrack{kSystemSpeech, seconds, 48000, 2};
        return s;
    }
    // The microphone hears the system audio (broadband noise and speech) at half its level, 50 ms
    // later, and its own speaker at 3.52 s.
    static Scenario bleeding(double seconds = 5.0) {
        Scenario s;
        // The own speaker begins at 3.52 s, long after the system's last piece at 0.96 s. With
        // evaluations from about 1 s and two a second, the gate has engaged on the second one by
        // then, so these words reach a microphone that is already gated.
        s.mic = ScenarioTrack{{{4, 3.52}}, seconds};
        s.system = ScenarioTrack{{{2, 0.48}, {3, 0.96}}, seconds, 48000, 2, 0.05};
        s.extra["bleed"] = {{"gain", 0.5}, {"delay_ms", 50}};
        return s;
    }
};

TEST_F(CaptureRow, IndependentSourcesAreTranscribedApartAndStopFinishesTheirLastWords) {
    Scenario scenario;
    scenario.mic = ScenarioTrack{{{0, 0.48}, {1, 0.96}, {4, 5.04}}, 7.0};
    scenario.system = ScenarioTrack{{{2, 1.60}, {3, 2.08}, {5, 5.36}}, 7.0, 48000, 2};
    auto sidecar = launch(scenario);
    const double launchedMs = nowMs();  // the process was spawned just now
    sidecar->send(kStart);              // before ready: handled after it
    // Stop while both sources are speaking their last words.
    ASSERT_TRUE(waitUntil(
        *sidecar,
        [&](const Events& events) {
            // A partial chunk with the last word is enough. Waiting for final chunks instead would
            // mean the words had ended before the stop, and the test would no longer show that
            // stopping finishes them.
            return lastChunkOfSpeakerHas(events, 1, word(*this, 4)) && lastChunkOfSpeakerHas(events, 2, word(*this, 5));
        },
        seconds(60)))
        << dump(sidecar->events()) << sidecar->stderrText();
    // Taken before the stop is sent, so all that the stop causes lies at or after this index in
    // the complete list read later. A few events from just before the stop may lie there too.
    const std::size_t beforeStop = sidecar->events().size();
    sidecar->send(kStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped", seconds(60)));
    const Finished run = finish(*sidecar);
    ASSERT_EQ(run.status, 0);
    const Events& events = run.events;
    // The checks below use event indices to look up arrival times, which is valid only if both
    // lists have the same length.
    ASSERT_EQ(run.at.size(), events.size());
    SCOPED_TRACE(dump(events) + run.err);

    const auto ready = indexOf(events, "ready");
    const auto started = indexOf(events, "audio_started");
    ASSERT_TRUE(ready && started);
    EXPECT_LT(*ready, *started);
    Strings sources;
    for (const auto& e : eventsNamed(events, "audio_started")) sources.push_back(e["source"]);
    // Sorted because this check is about both sources being announced once, not about which came
    // first.
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (Strings{"microphone", "system"}));
    const auto devices = eventsNamed(events, "audio_devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["output_changed"], false);
    EXPECT_EQ(devices[0]["mic_changed"], false);

    // Cadences: lag reports about every second, evaluations about twice a second from about 1 s.
    const double from = run.at[*started];
    const double to = run.at[*indexOf(events, "stopped")];
    const double span = to - from;
    const auto lags = countOf(events, "asr_lag");
    // For a span of 6.4 s the cast gives 6, so 4 to 7 reports are accepted. The subtraction is
    // unsigned and needs a span of at least 2 s; the last words start after 5 s, which ensures it.
    EXPECT_GE(lags, static_cast<std::size_t>(span) - 2);
    EXPECT_LE(lags, static_cast<std::size_t>(span) + 1);
    for (const auto& e : eventsNamed(events, "asr_lag")) {
        EXPECT_GE(e["mic_s"].get<double>(), 0);
        EXPECT_GE(e["system_s"].get<double>(), 0);
    }
    const auto evaluations = eventsNamed(events, "bleed_eval");
    // For a span of 6.4 s the lower bound is 2 * 5.4 = 10.8, cut to 10, less 3, so 7; the upper
    // bound is 12.8, cut to 12, plus 1, so 13. The span less one second allows for the later start
    // of the evaluations.
    EXPECT_GE(evaluations.size(), static_cast<std::size_t>(2 * (span - 1)) - 3);
    EXPECT_LE(evaluations.size(), static_cast<std::size_t>(2 * span) + 1);
    EXPECT_GE(run.at[*indexOf(events, "bleed_eval")] - from, 0.5);
    for (const auto& e : evaluations) EXPECT_EQ(e["aec"], false);

    // The known words, each source on its own, in order, with their levels and wall-clock times.
    EXPECT_EQ(textsOf(chunksOf(events, 1, true)), (Strings{text(kMicSpeech), word(*this, 4)}));
    // Two final chunks are expected for a source: the first two pieces make one utterance, and the
    // pause of more than two seconds before the last piece separates it from the word that the
    // stop cuts short.
    EXPECT_EQ(textsOf(chunksOf(events, 2, true)), (Strings{text(kSystemSpeech), word(*this, 5)}));
    const double now = nowMs();
    for (const int speaker : {1, 2}) {
        const auto chunks = chunksOf(events, speaker);
        ASSERT_FALSE(chunks.empty());
        // Starts again for each speaker, since start times must not go back within one source but
        // the two sources interleave freely.
        double previousStart = 0;
        for (const auto& c : chunks) {
            EXPECT_LE(c["ts_start"].get<double>(), c["ts_end"].get<double>());
            EXPECT_GE(c["ts_start"].get<double>(), previousStart);
            previousStart = c["ts_start"];
            const double startMs = c["speech_start_at_ms"], endMs = c["speech_end_at_ms"];
            // The same duration is given twice, in seconds of the stream and in wall-clock
            // milliseconds. The two may differ by 1 ms, so the wall-clock times must be derived
            // from the stream's position and not from when a chunk was sent.
            EXPECT_NEAR(endMs - startMs, 1000 * (c["ts_end"].get<double>() - c["ts_start"].get<double>()), 1);
            // Wall-clock milliseconds of this run: between the launch and now.
            EXPECT_GE(endMs, launchedMs - 1000);
            // `now` was read after the process had ended, so speech dated later than it would lie
            // in the future.
            EXPECT_LE(endMs, now);
            // "Own" is the level of the chunk's source and "other" that of the opposite one. The
            // sources speak at different times here, so the other level has to stay near silence.
            const double own = c[speaker == 1 ? "mic_rms" : "system_rms"],
                         other = c[speaker == 1 ? "system_rms" : "mic_rms"];
            // A tone of amplitude 0.5, when a level sample (one per 85 ms tap buffer) falls in the span.
            if (c["ts_end"].get<double>() - c["ts_start"].get<double>() >= 0.2) {
                EXPECT_GT(own, 0.3);
            }
            EXPECT_LT(other, 0.05);
            // The key itself is limited to microphone chunks; for the system speaker it must be
            // absent, not false.
            EXPECT_EQ(c.contains("bleed"), speaker == 1);
            if (speaker == 1) {
                EXPECT_EQ(c["bleed"], false);
            }
        }
        const auto firstChunk = indexOf(events, "transcript_chunk", "speaker", speaker);
        const auto vadStart = indexOf(events, "vad_start", "speaker", speaker);
        ASSERT_TRUE(firstChunk && vadStart);
        // The start of speech is announced after the first chunk of text and carries that chunk's
        // start time. A reader of the events therefore cannot count on vad_start coming before the
        // words.
        EXPECT_LT(*firstChunk, *vadStart);
        EXPECT_EQ(events[*vadStart]["ts"], chunks.front()["ts_start"]);
        // The first words end 1.5 s after their final chunk, at that chunk's end.
        std::optional<std::size_t> firstFinal;
        // Searched by hand because two fields have to match, speaker and is_final, while the
        // indexOf calls in these tests match one field at most.
        for (std::size_t i = 0; i < events.size() && !firstFinal; ++i)
            if (events[i]["event"] == "transcript_chunk" && events[i]["speaker"] == speaker &&
                events[i]["is_final"] == true)
                firstFinal = i;
        const auto vadEnd = indexOf(events, "vad_end", "speaker", speaker);
        ASSERT_TRUE(firstFinal && vadEnd);
        EXPECT_EQ(events[*vadEnd]["ts"], events[*firstFinal]["ts_end"]);
        const double delay = run.at[*vadEnd] - run.at[*firstFinal];
        // The limits are wide around the nominal 1.5 s because arrival times are noted when this
        // process reads an event, and a busy machine can delay either of the two.
        EXPECT_GT(delay, 1.0);
        EXPECT_LT(delay, 3.5);
        // At stop: the last words as a final chunk, the speech run closed with "ts" 0, then stopped.
        // A chunk of audio heard before the stop may still be on its way on a loaded machine; after
        // the final text nothing comes that is not final.
        std::optional<std::size_t> lastFinal;
        for (std::size_t i = beforeStop; i < events.size(); ++i)
            if (events[i]["event"] == "transcript_chunk" && events[i]["speaker"] == speaker) {
                // Once a final chunk has been seen after the stop, a later partial one would
                // reopen text that readers take as settled.
                if (lastFinal) {
                    EXPECT_EQ(events[i]["is_final"], true) << events[i];
                }
                if (events[i]["is_final"] == true) lastFinal = i;
            }
        ASSERT_TRUE(lastFinal);
        // The search begins at beforeStop; from the start of the list it would find the vad_end of
        // the first words, which carries a real time instead of 0.
        const auto closing = indexOf(events, "vad_end", "speaker", speaker, beforeStop);
        ASSERT_TRUE(closing);
        EXPECT_EQ(events[*closing]["ts"], 0.0);
        EXPECT_LT(*lastFinal, *closing);
    }
    EXPECT_EQ(events.back()["event"], "stopped");

    // Speech times are those of the words. The system file plays from its first frame, which was
    // taken after the launch and at least one buffer (4096 frames) before its audio_started arrived
    // (an arrival is noted when this process reads it, later on a loaded machine, never earlier); its
    // first words begin 1.60 s in. Dated by the buffer's arrival they would come at least that buffer
    // later.
    const auto wallMs = [&](std::size_t event) { return launchedMs + 1000 * run.at[event]; };
    const auto systemStarted = indexOf(events, "audio_started", "source", "system");
    ASSERT_TRUE(ready && systemStarted);
    // Copied on purpose: chunksOf returns a temporary list, and a reference obtained through at(0)
    // would dangle after this statement.
    const auto firstSystem = chunksOf(events, 2, true).at(0);
    // The first system piece starts 1.60 s into the file, so taking 1600 ms off the time of its
    // speech gives the moment when the file's first frame played.
    const double playedFrom = firstSystem["speech_start_at_ms"].get<double>() - 1600;
    EXPECT_GE(playedFrom, launchedMs - 5) << firstSystem;
    // One buffer of 4096 frames at 48000 Hz lasts 85.3 ms. If audio_started arrived 1000 ms after
    // the launch, the first frame must have played by about 920 ms, the 5 ms of tolerance
    // included. The lower limit above has the same 5 ms, because launchedMs is read just after the
    // launch.
    EXPECT_LE(playedFrom, wallMs(*systemStarted) - 1000 * 4096 / 48000.0 + 5) << firstSystem;

    // The list of parts and the expected result are the same, so this passes only if each message
    // occurs once and in this order: the system engine is started before the microphone's.
    EXPECT_EQ(linesAmong(run.err, {"Starting audio capture...", "ms mic permission resolved", "ms sys ASR ready",
                                   "ms sys engine started", "ms mic ASR ready", "ms mic engine started",
                                   "Audio capture started", "Audio capture stopped", "Exiting"}),
              (Strings{"Starting audio capture...", "ms mic permission resolved", "ms sys ASR ready",
                       "ms sys engine started", "ms mic ASR ready", "ms mic engine started", "Audio capture started",
                       "Audio capture stopped", "Exiting"}));
    long previous = 0;
    for (const auto& line : linesWith(run.err, "[sidecar] t+")) {
        long ms = -1;
        char suffix[8] = {};
        // Both fields must be read, the number and a two-character suffix. "%2s" stores at most
        // two characters and a terminator, so the buffer cannot overflow. A line such as
        // "[sidecar] t+12ms ..." gives 12 and "ms".
        ASSERT_EQ(std::sscanf(line.c_str(), "[sidecar] t+%ld%2s ", &ms, suffix), 2) << line;
        EXPECT_EQ(std::string(suffix), "ms");
        // Times may repeat but not run backwards, so these lines can be read as one timeline.
        EXPECT_GE(ms, previous);
        previous = ms;
    }
}

TEST_F(CaptureRow, BleedEngagesBothGatesAndMarksLaterMicrophoneChunks) {
    auto sidecar = launch(bleeding());
    sidecar->send(kStart);
    // Waits for the final chunk with the own speaker's word, so that the marking of that word is
    // settled before the stop and falls in the range checked below.
    ASSERT_TRUE(waitUntil(*sidecar,
                          [&](const Events& events) {
                              const auto mic = chunksOf(events, 1, true);
                              return std::any_of(mic.begin(), mic.end(),
                                                 [&](const json& c) { return contains(c["text"], word(*this, 4)); });
                          }))
        << dump(sidecar->events()) << sidecar->stderrText();
    const std::size_t beforeStop = sidecar->events().size();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);

    const auto evaluations = eventsNamed(run.events, "bleed_eval");
    ASSERT_GE(evaluations.size(), 4u);
    for (std::size_t i = 0; i < evaluations.size(); ++i) {
        const auto& e = evaluations[i];
        EXPECT_GE(e["peak"].get<double>(), 0.22) << i;
        // The measured lag has to match the scenario's delay_ms of 50 to within 1 ms.
        EXPECT_NEAR(e["lag_ms"].get<double>(), 50, 1) << i;
        EXPECT_EQ(e["aligned"], true) << i;
        // The first evaluation already sees the bleed but does not engage the gate; the second
        // does, and it stays engaged. Both gates, "aec" and "suppress", switch together.
        EXPECT_EQ(e["aec"], i >= 1) << i;
        EXPECT_EQ(e["suppress"], i >= 1) << i;
    }
    // The line marks the change of state, so it must appear once however many evaluations follow
    // while the gate is engaged.
    EXPECT_EQ(linesWith(run.err, "[bleed-gate] engaged \u2192 AEC-cleaned mic").size(), 1u);
    // Every verdict after the first is "suppressed", so microphone speech that began after the first
    // verdict counts as bleed once confirmed (confirmations at stop may come before an evaluation
    // covers their end); the own speaker's words among it: the echo canceller leaves nothing of the
    // bleed, so the utterance the bleed began is not confirmed with the own speaker's words.
    const auto engaged = indexOf(run.events, "bleed_eval", "suppress", true);
    ASSERT_TRUE(engaged);
    const double firstVerdictAt = evaluations.front()["at_ms"];
    Strings marked;
    // Runs from just after the first suppressing evaluation to the stop. Skipped are partial
    // chunks, the system's chunks, and speech that began before the first verdict, which may
    // rightly be unmarked.
    for (std::size_t i = *engaged + 1; i < beforeStop; ++i) {
        const auto& e = run.events[i];
        if (e["event"] != "transcript_chunk" || e["speaker"] != 1 || e["is_final"] != true ||
            e["speech_start_at_ms"].get<double>() < firstVerdictAt)
            continue;
        EXPECT_EQ(e["bleed"], true) << e;
        marked.push_back(e["text"]);
    }
    const auto own = std::find_if(marked.begin(), marked.end(),
                                  [&](const std::string& text) { return contains(text, word(*this, 4)); });
    // Without this check the test would also pass with an empty list, that is, if no microphone
    // chunk had been examined at all.
    EXPECT_NE(own, marked.end());
}

// A microphone at 44.1 kHz hears the system audio 50 ms later: its buffers (93 ms) and the system's
// (85 ms) arrive in every order, and the echo canceller removes the echo whatever the order, from
// its second reading on. (The system audio is mono: the microphone hears all of what plays.)
TEST_F(CaptureRow, EchoIsCancelledWhicheverSourceArrivesFirst) {
    Scenario scenario;
    scenario.mic = ScenarioTrack{{}, 12.0, 44100};
    scenario.system = ScenarioTrack{{{2, 0.48}, {3, 0.96}}, 12.0, 48000, 1, 0.05};
    scenario.extra["bleed"] = {{"gain", 0.5}, {"delay_ms", 50}};
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    // At about two evaluations a second from 1 s on, the sixteenth comes after roughly 8.5 s, well
    // inside the 12 s of audio. A higher number needs longer tracks.
    ASSERT_TRUE(waitForNth(*sidecar, "bleed_eval", 16)) << dump(sidecar->events()) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    std::size_t readings = 0, weak = 0;
    std::string removed;  // dB, as the report of the row; 33 for a share that rounds to 0
    for (const auto& e : eventsNamed(run.events, "bleed_eval")) {
        // Evaluations without a reading are left out; of the sixteen or more awaited, at least
        // twelve must have one.
        if (!e.contains("aec_kept")) continue;
        ++readings;
        const double kept = e["aec_kept"].get<double>();
        // The kept share becomes decibels removed: 0.01 gives 20, and 0.001 gives 30. The floor of
        // 5e-4 gives 33 and keeps the logarithm away from zero, which would be infinite.
        removed += (removed.empty() ? "" : " ") + std::to_string(std::lround(-10 * std::log10(std::max(kept, 5e-4))));
        // Less than 20 dB removed.
        weak += kept > 0.01;
    }
    RecordProperty("removed_db", removed);
    EXPECT_GE(readings, 12u);
    // One weak reading is tolerated, which leaves room for the first, before the canceller has
    // taken effect.
    EXPECT_LE(weak, 1u);
}

// Outside gated mode nothing is evaluated and no microphone chunk counts as bleed.
class FixedEchoMode : public CaptureRow, public ::testing::WithParamInterface<std::string> {};

TEST_P(FixedEchoMode, NeverEvaluatesNorMarksBleed) {
    auto sidecar = launch(bleeding(), {{"TANDU_AEC", GetParam()}});
    sidecar->send(kStart);
    // Four lag reports take about four seconds. In gated mode several evaluations would have come
    // by then, so finding none below means that they are off and not merely late.
    ASSERT_TRUE(waitForNth(*sidecar, "asr_lag", 4)) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(countOf(run.events, "bleed_eval"), 0u);
    for (const auto& c : chunksOf(run.events, 1)) EXPECT_EQ(c["bleed"], false) << c;
    // Raw, the microphone carries the system's words.
    if (GetParam() == "off") {
        EXPECT_FALSE(chunksOf(run.events, 1).empty());
    }
    EXPECT_TRUE(contains(run.err, "[sidecar] AEC ready (engine=tevrin-aec3, mode=" + GetParam() + ")\n"));
    EXPECT_FALSE(contains(run.err, "[bleed-gate]"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FixedEchoMode, ::testing::Values("off", "on"),
                         [](const auto& info) { return info.param; });

// set_config while capturing in gated mode.
struct ConfigRow {
    std::string name;
    std::string command;
    std::string line;  // on standard error
    bool evaluating;   // bleed evaluations go on
};
// GoogleTest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const ConfigRow& row, std::ostream* out) { *out << row.name; }

class SetConfig : public CaptureRow, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(SetConfig, AppliesWhileCapturing) {
    const ConfigRow& row = GetParam();
    auto sidecar = launch(speech(5.0));
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "bleed_eval", 2)) << sidecar->stderrText();
    sidecar->send(row.command);
    ASSERT_TRUE(sidecar->waitForStderr(row.line + "\n", seconds(30))) << sidecar->stderrText();
    // Noted after the confirming line has arrived, so nearly all events from this index on were
    // produced under the new setting.
    const std::size_t applied = sidecar->events().size();
    const std::size_t lags = countOf(sidecar->events(), "asr_lag");
    // Three more lag reports give about three seconds, time for some six evaluations. The limits
    // below, at least 4 or at most 1, therefore tell running from stopped with room for a slow
    // machine.
    ASSERT_TRUE(waitForNth(*sidecar, "asr_lag", lags + 3));
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    const auto later = countOf(run.events, "bleed_eval", applied);
    if (row.evaluating)
        EXPECT_GE(later, 4u);
    else
        EXPECT_LE(later, 1u);  // one may have begun before the switch
    EXPECT_EQ(linesWith(run.err, row.line).size(), 1u);
}

// The rows fix these rules: mode names are case-sensitive, and "Gated" changes nothing; another
// recognition backend is refused without disturbing the capture; and when one command holds both
// "aec_enabled" and "aec_mode", the mode decides.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetConfig,
    ::testing::Values(
        ConfigRow{"ModeOff", R"({"cmd":"set_config","aec_mode":"off"})", "[sidecar] set_config aec_mode=off", false},
        ConfigRow{"ModeInCapitals", R"({"cmd":"set_config","aec_mode":"Gated"})",
                  "[sidecar] set_config aec_mode=Gated ignored (expected off|on|gated)", true},
        ConfigRow{"Backend", R"({"cmd":"set_config","asr_backend":"cloud"})",
                  "[sidecar] set_config asr_backend=cloud (ignored \u2014 only local ASR supported)", true},
        ConfigRow{"EnabledFalseThenGated", R"({"cmd":"set_config","aec_enabled":false,"aec_mode":"gated"})",
                  "[sidecar] set_config aec_mode=gated", true}),
    [](const auto& info) { return info.param.name; });

// Leaving gated mode and coming back while the microphone hears the loudspeakers: "aec_mode" "on"
// releases the gate and resets the keeper, "aec_enabled" false touches neither.
struct ReturnRow {
    std::string name;
    std::string leave;  // the command that leaves gated mode
    std::string line;   // its standard-error line
    bool stillEngaged;  // the first evaluation back in gated mode
};

void PrintTo(const ReturnRow& row, std::ostream* out) { *out << row.name; }

class ReturnToGated : public CaptureRow, public ::testing::WithParamInterface<ReturnRow> {};

TEST_P(ReturnToGated, FindsTheGateAsTheSwitchLeftIt) {
    const ReturnRow& row = GetParam();
    auto sidecar = launch(bleeding(7.0));
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, [](const Events& e) { return indexOf(e, "bleed_eval", "aec", true).has_value(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    sidecar->send(row.leave);
    ASSERT_TRUE(sidecar->waitForStderr(row.line + "\n", seconds(30))) << sidecar->stderrText();
    // An evaluation already under way when the mode changed may still report. The pause lets it
    // come in before `away` is noted, so that it is not taken for the first one after the return.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t away = sidecar->events().size();
    sidecar->send(R"({"cmd":"set_config","aec_mode":"gated"})");
    ASSERT_TRUE(sidecar->waitForStderr("[sidecar] set_config aec_mode=gated\n", seconds(30)));
    ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return countOf(e, "bleed_eval", away) >= 2; }));
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    // Evaluations come back with gated mode.
    std::vector<json> back;
    // Collected from `away` on, so that back[0] is the first evaluation after the return and shows
    // the state of the gate that the switch left behind.
    for (std::size_t i = away; i < run.events.size(); ++i)
        if (run.events[i]["event"] == "bleed_eval") back.push_back(run.events[i]);
    ASSERT_GE(back.size(), 2u);
    EXPECT_EQ(back[0]["aec"], row.stillEngaged) << back[0];
    EXPECT_EQ(back[1]["aec"], true) << back[1];  // the loudspeakers are still heard
    // After "on" the gate was released and has to engage again, which writes a second line; after
    // "aec_enabled" false it was still engaged and nothing new is written.
    EXPECT_EQ(linesWith(run.err, "[bleed-gate] engaged").size(), row.stillEngaged ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReturnToGated,
                         ::testing::Values(ReturnRow{"ModeOn", R"({"cmd":"set_config","aec_mode":"on"})",
                                                     "[sidecar] set_config aec_mode=on", false},
                                           ReturnRow{"EnabledFalse", R"({"cmd":"set_config","aec_enabled":false})",
                                                     "[sidecar] set_config aec_enabled=false (mode=off)", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CaptureRow, StartTwiceStopIdleAndTwiceThenASecondCaptureWithAFreshGate) {
    auto sidecar = launch(bleeding(8.0));
    sidecar->send(kStop);                                       // idle
    sidecar->send(R"({"cmd":"set_config","aec_mode":"off"})");  // idle: the start decides again
    // A stop without a capture is still answered with "stopped". This one is the first of four,
    // which shifts the counts awaited below: 3 after the double stop and 4 at the end.
    ASSERT_TRUE(waitForNth(*sidecar, "stopped", 1));
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, [](const Events& e) { return indexOf(e, "bleed_eval", "aec", true).has_value(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "error", 1));
    // The count is read first and one more is awaited, which shows that the refused second start
    // did not end the running capture's evaluations.
    ASSERT_TRUE(waitForNth(*sidecar, "bleed_eval", countOf(sidecar->events(), "bleed_eval") + 1));
    sidecar->send(kStop);
    sidecar->send(kStop);
    ASSERT_TRUE(waitForNth(*sidecar, "stopped", 3));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // an evaluation loop left running would speak now
    sidecar->send(kStart);
    // Each capture announces two sources, so the fourth audio_started means that both sources of
    // the second capture are running.
    ASSERT_TRUE(waitForNth(*sidecar, "audio_started", 4));
    const std::size_t second = sidecar->events().size();
    ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return countOf(e, "bleed_eval", second) >= 2; }));
    sidecar->send(kStop);
    ASSERT_TRUE(waitForNth(*sidecar, "stopped", 4));
    const Finished run = finish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_EQ(run.status, 0);
    const Events& events = run.events;

    std::vector<std::size_t> stops;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i]["event"] == "stopped") stops.push_back(i);
    ASSERT_EQ(stops.size(), 4u);
    EXPECT_EQ(countOf(events, "audio_started", 0, stops[0]), 0u);
    const auto errors = eventsNamed(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "Already capturing");
    const auto error = *indexOf(events, "error");
    EXPECT_GT(countOf(events, "bleed_eval", error, stops[1]), 0u);  // the capture went on
    // The second stop finds nothing to stop and is answered at once, so the two "stopped" events
    // must be neighbours.
    EXPECT_EQ(stops[2], stops[1] + 1);
    // Nothing of the first capture after its stop; the second starts with a released gate and
    // evaluates again.
    const auto restarted = *indexOf(events, "audio_started", stops[2]);
    for (std::size_t i = stops[1]; i < restarted; ++i) EXPECT_NE(events[i]["event"], "bleed_eval") << i;
    EXPECT_EQ(countOf(events, "audio_started", stops[2], stops[3]), 2u);
    const auto firstOfSecond = indexOf(events, "bleed_eval", stops[2]);
    ASSERT_TRUE(firstOfSecond);
    EXPECT_EQ(events[*firstOfSecond]["aec"], false);
    EXPECT_EQ(events[*firstOfSecond]["suppress"], false);
    EXPECT_EQ(linesWith(run.err, "[sidecar] Audio capture stopped").size(), 2u);
    EXPECT_EQ(linesWith(run.err, "[sidecar] Starting audio capture...").size(), 2u);  // not for the refused one
    // Both captures report gated mode, although "off" was set while idle before the first: a start
    // chooses the mode afresh.
    EXPECT_EQ(linesWith(run.err, "[sidecar] AEC ready (engine=tevrin-aec3, mode=gated)").size(), 2u);
}

TEST_F(CaptureRow, MalformedAndHostileCommandLinesLeaveTheCaptureRunning) {
    auto sidecar = launch(speech(5.0));
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "bleed_eval", 1)) << sidecar->stderrText();
    // The lines are an empty one, JSON that is not an object, a command that is not a string,
    // cut-off JSON, a name in the wrong case, a name of 4 MiB (4 << 20 characters), and a setting
    // with one unusable and one good value.
    for (const std::string& line :
         {std::string(), std::string("[1,2]"), std::string(R"({"cmd":5})"), std::string("{\"cmd\":\"start"),
          std::string(R"({"cmd":"START"})"), "{\"cmd\":\"" + std::string(4 << 20, 'x') + "\"}",
          std::string(R"({"cmd":"set_config","aec_enabled":"yes","aec_mode":"off"})")})
        sidecar->send(line);
    // The good value in the last line serves as a marker: commands are handled in order, so once
    // this message appears the lines before it have been dealt with too.
    ASSERT_TRUE(sidecar->waitForStderr("[sidecar] set_config aec_mode=off\n", seconds(30))) << sidecar->stderrText();
    ASSERT_TRUE(waitUntil(*sidecar, bothSpoke));
    sidecar->send(kStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped"));
    const Finished run = finish(*sidecar);
    ASSERT_EQ(run.status, 0) << run.err;
    SCOPED_TRACE(dump(run.events));
    // Of the bad lines just this one is reported as an unknown command, so the 4 MiB name is not
    // echoed to standard error.
    EXPECT_EQ(linesWith(run.err, "[sidecar] Unknown command:"), Strings{"[sidecar] Unknown command: START"});
    // "yes" is not a boolean, so it is passed over without a message, and the "aec_mode" beside it
    // still applies.
    EXPECT_FALSE(contains(run.err, "aec_enabled"));
    EXPECT_EQ(countOf(run.events, "error"), 0u);
    EXPECT_EQ(textsOf(chunksOf(run.events, 1, true)), Strings{text(kMicSpeech)});
    EXPECT_EQ(textsOf(chunksOf(run.events, 2, true)), Strings{text(kSystemSpeech)});
}

// Microphone authorisation answered by the system.
struct PermissionRow {
    std::string name;
    json scenario;
    Strings permissionEvents;  // "event:permission[:granted]" in order
    bool micCaptured;
};
void PrintTo(const PermissionRow& row, std::ostream* out) { *out << row.name; }

class MicrophonePermission : public CaptureRow, public ::testing::WithParamInterface<PermissionRow> {};

TEST_P(MicrophonePermission, DecidesWhetherTheMicrophoneIsCaptured) {
    const PermissionRow& row = GetParam();
    Scenario scenario = speech();
    // Replaces the whole of `extra`, which speech() leaves unset.
    scenario.extra = row.scenario;
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return !chunksOf(e, 2, true).empty(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    // The wait depends on the row: without a captured microphone no such chunk will come, and
    // waiting for it would fail the test.
    if (row.micCaptured) {
        ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return !chunksOf(e, 1, true).empty(); }));
    }
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    Strings permissions;
    for (const auto& e : run.events) {
        const std::string name = e["event"];
        if (!name.starts_with("permission_")) continue;
        // Gives for example "permission_result:microphone:true"; events without "granted" end
        // after the permission's name.
        permissions.push_back(name + ":" + e["permission"].get<std::string>() +
                              (e.contains("granted") ? (e["granted"] == true ? ":true" : ":false") : ""));
    }
    EXPECT_EQ(permissions, row.permissionEvents);
    const auto micStarted = indexOf(run.events, "audio_started", "source", "microphone");
    EXPECT_EQ(micStarted.has_value(), row.micCaptured);
    if (micStarted) {
        // Dereferences the position of permission_result without checking it. That holds because
        // the one row that captures the microphone is also asked for permission; a row with
        // permission already given would need another check here.
        EXPECT_GT(*micStarted, *indexOf(run.events, "permission_result"));
    }
    EXPECT_EQ(textsOf(chunksOf(run.events, 2, true)), Strings{text(kSystemSpeech)});
    EXPECT_EQ(textsOf(chunksOf(run.events, 1, true)), row.micCaptured ? Strings{text(kMicSpeech)} : Strings{});
    if (!row.micCaptured) {
        for (const auto& e : eventsNamed(run.events, "asr_lag")) EXPECT_EQ(e["mic_s"], 0.0);
        EXPECT_TRUE(
            contains(run.err, "[sidecar] Microphone permission denied \u2014 continuing without mic capture\n"));
        EXPECT_FALSE(contains(run.err, "ms mic engine started"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MicrophonePermission,
    ::testing::Values(PermissionRow{"Denied", {{"authorisation", "denied"}}, {"permission_denied:microphone"}, false},
                      PermissionRow{
                          "Restricted", {{"authorisation", "restricted"}}, {"permission_denied:microphone"}, false},
                      PermissionRow{"AskedAndGranted",
                                    {{"authorisation", "not_determined"}, {"answer", true}},
                                    {"permission_request:microphone", "permission_result:microphone:true"},
                                    true},
                      PermissionRow{"AskedAndRefused",
                                    {{"authorisation", "not_determined"}, {"answer", false}},
                                    {"permission_request:microphone", "permission_result:microphone:false"},
                                    false}),
    [](const auto& info) { return info.param.name; });

TEST_F(CaptureRow, ARefusedTapLeavesTheMicrophoneTranscribedAndNothingToDestroy) {
    Scenario scenario = speech();
    // The same number is expected back in the error line below, so both have to change together.
    scenario.extra["tap_status"] = 560947818;
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return !chunksOf(e, 1, true).empty(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    const auto denied = eventsNamed(run.events, "permission_denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0]["permission"], "system_audio");
    EXPECT_FALSE(indexOf(run.events, "audio_started", "source", "system").has_value());
    EXPECT_TRUE(indexOf(run.events, "audio_started", "source", "microphone").has_value());
    EXPECT_EQ(textsOf(chunksOf(run.events, 1, true)), Strings{text(kMicSpeech)});
    EXPECT_TRUE(chunksOf(run.events, 2).empty());
    EXPECT_TRUE(contains(run.err, "[sidecar] AudioHardwareCreateProcessTap failed (560947818)"));
    // With the tap refused, no aggregate device may be created on top of it, and the stop must not
    // destroy what was never made.
    for (const auto& call : backendLog()) {
        EXPECT_FALSE(contains(call, "destroyAggregateDevice")) << call;
        EXPECT_FALSE(contains(call, "destroyProcessTap")) << call;
        EXPECT_FALSE(contains(call, "createAggregateDevice")) << call;
    }
}

TEST_F(CaptureRow, WithNeitherSourceTheCaptureStillRunsAndStops) {
    Scenario scenario = speech(3.0);
    scenario.extra = {{"authorisation", "denied"}, {"tap_status", 560947818}};
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "asr_lag", 2)) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    Strings names;
    // Lag reports, model progress and status events vary in number from run to run, so they are
    // dropped before the exact sequence is compared.
    for (const auto& e : run.events)
        if (e["event"] != "asr_lag" && e["event"] != "model_progress" && e["event"] != "status")
            names.push_back(e["event"]);
    // There is one refusal for the microphone and one for the system audio, yet "audio_devices"
    // still comes and the stop is answered as usual.
    EXPECT_EQ(names,
              (Strings{"starting", "ready", "permission_denied", "permission_denied", "audio_devices", "stopped"}));
    for (const auto& e : eventsNamed(run.events, "asr_lag")) {
        EXPECT_EQ(e["mic_s"], 0.0);
        EXPECT_EQ(e["system_s"], 0.0);
    }
    EXPECT_TRUE(contains(run.err, "[sidecar] Audio capture started\n"));
    EXPECT_TRUE(contains(run.err, "[sidecar] Audio capture stopped\n"));
    for (const auto& call : backendLog()) EXPECT_FALSE(contains(call, "destroy")) << call;
}

// An engine that does not start fails the start, which undoes what it built.
class FailingEngine : public CaptureRow, public ::testing::WithParamInterface<std::string> {};

TEST_P(FailingEngine, UndoesTheCaptureAndTheNextStartWorks) {
    Scenario scenario = speech(6.0);
    // Fails the first start of the chosen engine and no later one, which is why the second "start"
    // command can succeed.
    scenario.extra["engine_start_failures"] = json::array({{{"engine", GetParam()}, {"attempt", 1}}});
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "error", 1)) << sidecar->stderrText();
    const std::size_t failed = sidecar->events().size();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what the failed capture left running would speak now
    const Events quiet = sidecar->events();
    // Copied before the retry. The second capture destroys its own tap and device when it stops,
    // and those calls would otherwise hide a missing clean-up after the failure.
    const auto callsAfterFailure = backendLog();
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, bothSpoke)) << dump(sidecar->events()) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);

    EXPECT_EQ(quiet.size(), failed);
    const auto errors = eventsNamed(run.events, "error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string message = errors[0]["message"];
    EXPECT_TRUE(message.starts_with("Failed to start: ")) << message;
    EXPECT_GT(message.size(), std::string("Failed to start: ").size());
    // The error must be the last event of the failed start: together with the unchanged count
    // above, it shows that nothing was sent during the two seconds after it.
    EXPECT_EQ(run.events[failed - 1]["event"], "error");
    // The failed capture's tap and aggregate device are gone, the device first, before the retry.
    const auto position = [&](const std::string& part) {
        // Gives the index of the first matching call, or the size of the log if there is none. The
        // comparisons with `end` therefore test that the call exists; without them a missing
        // destroyProcessTap would still pass the order check.
        const auto it = std::find_if(callsAfterFailure.begin(), callsAfterFailure.end(),
                                     [&](const std::string& call) { return contains(call, part); });
        return it - callsAfterFailure.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(callsAfterFailure.size());
    EXPECT_LT(position("destroyAggregateDevice"), end);
    EXPECT_LT(position("destroyProcessTap"), end);
    EXPECT_LT(position("destroyAggregateDevice"), position("destroyProcessTap"));
    // The second start captures both sources from the start of the scenario.
    EXPECT_EQ(textsOf(chunksOf(run.events, 1, true)), Strings{text(kMicSpeech)});
    EXPECT_EQ(textsOf(chunksOf(run.events, 2, true)), Strings{text(kSystemSpeech)});
    EXPECT_EQ(linesWith(run.err, "[sidecar] Audio capture started").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, FailingEngine, ::testing::Values("mic", "system"),
                         [](const auto& info) { return info.param; });

// An engine reconfigured by the system (with a device change before it) while capturing.
struct RestartRow {
    std::string name;
    std::string engine;  // "system" or "mic"
    bool failing;        // the restart's start fails
};
void PrintTo(const RestartRow& row, std::ostream* out) { *out << row.name; }

class EngineRestart : public CaptureRow, public ::testing::WithParamInterface<RestartRow> {};

TEST_P(EngineRestart, RestartsTheEngineInPlace) {
    const RestartRow& row = GetParam();
    const bool system = row.engine == "system";
    const std::string source = system ? "system" : "microphone";
    const std::string label = system ? "System audio" : "Mic audio";
    Scenario scenario = speech(7.0);
    scenario.extra["devices"] = {{"output", {{"id", 2}, {"transport", "bltn"}, {"data_source", "ispk"}}},
                                 {"input", {{"id", 3}, {"transport", "bltn"}, {"data_source", "imic"}}}};
    // The output device changes at 3 s and the engine is reconfigured to 44100 Hz at 4 s, so the
    // device event comes before the restart. The input stays the same, which is why "mic_changed"
    // is expected to be false.
    scenario.extra["changes"] =
        json::array({{{"at_ms", 3000},
                      {"devices",
                       {{"output", {{"id", 4}, {"transport", "blue"}}},
                        {"input", {{"id", 3}, {"transport", "bltn"}, {"data_source", "imic"}}}}}},
                     {{"at_ms", 4000}, {"engine", row.engine}, {"sample_rate", 44100}}});
    // Attempt 1 is the start of the capture and has to succeed; attempt 2 is the restart after the
    // reconfiguration.
    if (row.failing) scenario.extra["engine_start_failures"] = json::array({{{"engine", row.engine}, {"attempt", 2}}});
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "audio_devices", 2, seconds(60))) << sidecar->stderrText();
    const std::string outcome = row.failing ? "[sidecar] " + label + " engine restart failed: "
                                            : "[sidecar] " + label + " engine restarted successfully";
    ASSERT_TRUE(sidecar->waitForStderr(outcome, seconds(30))) << sidecar->stderrText();
    if (!row.failing) {
        // Two events come from the start of both sources and the third from the restarted engine.
        ASSERT_TRUE(waitForNth(*sidecar, "audio_started", 3));
    }
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);

    const auto devices = eventsNamed(run.events, "audio_devices");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (json{{"event", "audio_devices"},
                                {"output", "builtin_speakers"},
                                {"mic", "builtin_mic"},
                                {"output_changed", false},
                                {"mic_changed", false}}));
    EXPECT_EQ(devices[1], (json{{"event", "audio_devices"},
                                {"output", "bluetooth"},
                                {"mic", "builtin_mic"},
                                {"output_changed", true},
                                {"mic_changed", false}}));

    const std::string changed = "[sidecar] " + label + " engine configuration changed \u2014 restarting engine";
    const std::string format = system ? "[sidecar] System audio new format: 2 ch, 44100.0 Hz, Float32, deinterleaved"
                                      : "[sidecar] Mic new format: 1 ch, 44100.0 Hz, Float32, deinterleaved";
    EXPECT_EQ(linesAmong(run.err, {changed, format, outcome}), (Strings{changed, format, outcome}));
    const auto started = eventsNamed(run.events, "audio_started");
    // Compares whole objects, so an audio_started with an additional field would not be counted.
    const auto again = std::count(started.begin(), started.end(), json{{"event", "audio_started"}, {"source", source}});
    EXPECT_EQ(again, row.failing ? 1 : 2);
    const auto errors = eventsNamed(run.events, "error");
    if (row.failing) {
        ASSERT_EQ(errors.size(), 1u);
        const std::string message = errors[0]["message"];
        EXPECT_TRUE(message.starts_with(label + " engine restart failed: ")) << message;
    } else {
        EXPECT_TRUE(errors.empty());
        // A restarted stream counts its buffers from 1 again, without a startup gap.
        const auto firsts = linesWith(run.err, std::string("[sidecar] ") + (system ? "sys" : "mic") + " buf #1 ");
        // The first buffer is reported once for the original stream and once for the restarted
        // one, which shows that the count began again.
        ASSERT_EQ(firsts.size(), 2u);
        EXPECT_TRUE(contains(firsts[0], "startup_gap_ms="));
        EXPECT_FALSE(contains(firsts[1], "startup_gap_ms="));
    }
    // The tap and the aggregate device are kept; the system tap follows the start, the microphone's precedes it.
    Strings calls;
    // The call's name is the text up to the first space. One creation and one destruction of each
    // means that the restart reused the tap and the device, and that the stop released the device
    // first.
    for (const auto& call : backendLog())
        if (contains(call, "createProcessTap") || contains(call, "createAggregateDevice") || contains(call, "destroy"))
            calls.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(calls,
              (Strings{"createProcessTap", "createAggregateDevice", "destroyAggregateDevice", "destroyProcessTap"}));
    if (!row.failing) {
        const auto log = backendLog();
        // Engine 1 is the system's and engine 2 the microphone's. The space at the end keeps
        // "engine 1 " from matching a number such as 10.
        const std::string engine = system ? "engine 1 " : "engine 2 ";
        Strings restart;
        bool afterChange = false;
        for (const auto& call : log) {
            // The engine's first removeTap marks the beginning of the restart, so the start and
            // installTap of the original setup are not counted. The loop ends after two calls,
            // before anything from the stop can be added.
            if (contains(call, engine + "removeTap")) afterChange = true;
            if (afterChange && (contains(call, engine + "start") || contains(call, engine + "installTap")))
                restart.push_back(contains(call, "start") ? "start" : "installTap");
            if (restart.size() == 2) break;
        }
        EXPECT_EQ(restart, system ? (Strings{"start", "installTap"}) : (Strings{"installTap", "start"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineRestart,
                         ::testing::Values(RestartRow{"System", "system", false}, RestartRow{"Mic", "mic", false},
                                           RestartRow{"SystemFailing", "system", true},
                                           RestartRow{"MicFailing", "mic", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CaptureRow, EndOfInputWhileSpeakingFinishesTheCaptureAndExits) {
    // The microphone speaks a word every 0.32 s until 5 s: still speaking when the input ends.
    std::vector<TonePiece> talk;
    // The fourteen words start at 0.48 s, 0.80 s and so on up to 0.48 + 0.32 * 13 = 4.64 s. The
    // index wraps at 13, so the last word repeats the first.
    for (int k = 0; k < 14; ++k) talk.push_back({k % 13, 0.48 + 0.32 * k});
    Scenario scenario;
    scenario.mic = ScenarioTrack{talk, 6.0};
    scenario.system = ScenarioTrack{kSystemSpeech, 6.0, 48000, 2};
    auto sidecar = launch(scenario);
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return !chunksOf(e, 2, true).empty(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    const std::size_t before = sidecar->events().size();
    // No stop command has been sent: closing the input is what ends this capture, so no "stopped"
    // event may follow, though standard error still reports an orderly stop.
    const Finished run = finish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(countOf(run.events, "stopped"), 0u);
    EXPECT_TRUE(run.err.ends_with("[sidecar] Audio capture stopped\n[sidecar] Exiting\n")) << run.err;
    // The speaking microphone gets its last words as a final chunk, then its speech run closes
    // with "ts" 0.
    const auto mic = chunksOf(run.events, 1);
    ASSERT_FALSE(mic.empty());
    EXPECT_EQ(mic.back()["is_final"], true);
    // The words follow one another without a pause and form one utterance, so its final text has
    // to begin with the very first words. How far it runs depends on when the input ended and is
    // left open.
    EXPECT_TRUE(mic.back()["text"].get<std::string>().starts_with(text({{0, 0.48}, {1, 0.80}, {2, 1.12}})))
        << mic.back();
    std::optional<std::size_t> lastMicChunk;
    for (std::size_t i = before; i < run.events.size(); ++i)
        if (run.events[i]["event"] == "transcript_chunk" && run.events[i]["speaker"] == 1) lastMicChunk = i;
    const auto closing = indexOf(run.events, "vad_end", "speaker", 1, before);
    ASSERT_TRUE(lastMicChunk && closing);
    EXPECT_LT(*lastMicChunk, *closing);
    EXPECT_EQ(run.events[*closing]["ts"], 0.0);
}

TEST_F(CaptureRow, AParentThatClosesItsReadingEndWhileCapturingEndsTheSidecarWithStatusZero) {
    auto sidecar = launch(speech(6.0));
    sidecar->send(kStart);
    ASSERT_TRUE(waitForNth(*sidecar, "audio_started", 2)) << sidecar->stderrText();
    sidecar->closeOutput();  // events keep coming: the next write finds no reader
    const auto status = sidecar->wait(seconds(60));
    // Writing to a pipe without a reader raises SIGPIPE on POSIX systems, which by default kills
    // the process. Status 0 shows that the sidecar instead takes it as a reason to finish
    // normally.
    EXPECT_EQ(status, 0) << sidecar->stderrText();
    EXPECT_TRUE(sidecar->stderrText().ends_with("[sidecar] Audio capture stopped\n[sidecar] Exiting\n"))
        << sidecar->stderrText();
}

TEST_F(CaptureRow, DebugCapturesRecordTheDeviceFormatsAndReplayThroughTheEchoCanceller) {
    Scenario scenario = speech(3.0);
    // Gives the two sources different rates, so the files show that each is recorded in its own
    // device format and not after conversion to a common one. speech() has filled `mic`, so the
    // access is valid.
    scenario.mic->sampleRate = 44100;
    const fs::path folder = home() / "captures" / "nested";
    auto sidecar = launch(scenario, {{"TANDU_AEC_CAPTURE_DIR", folder.string()}});
    sidecar->send(kStart);
    // Three lag reports mean about three seconds of capture, which the minimum file length below
    // relies on.
    ASSERT_TRUE(waitForNth(*sidecar, "asr_lag", 3)) << sidecar->stderrText();
    sidecar->send(kStop);
    ASSERT_TRUE(sidecar->waitForEvent("stopped"));
    const Finished run = finish(*sidecar);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(
        contains(run.err, "[aec-capture] recording \u2192 " + (folder / "mic.wav").string() + " (44100.0 Hz, 1 ch)\n"))
        << run.err;
    EXPECT_TRUE(contains(
        run.err, "[aec-capture] recording \u2192 " + (folder / "system.wav").string() + " (48000.0 Hz, 2 ch)\n"))
        << run.err;
    const struct {
        std::string file;
        double rate;
        std::uint32_t channels;
    } expected[] = {{"mic.wav", 44100, 1}, {"system.wav", 48000, 2}};
    for (const auto& e : expected) {
        platform::AudioFile file(folder / e.file);
        EXPECT_EQ(file.sampleRate(), e.rate) << e.file;
        EXPECT_EQ(file.channelCount(), e.channels) << e.file;
        // The minimum is two seconds of audio: 88200 frames for mic.wav and 96000 for system.wav.
        EXPECT_GT(file.length(), static_cast<std::int64_t>(2 * e.rate)) << e.file;  // about 3 s captured
    }
    // Feeds the two recordings to a second process that does not capture but reads the files,
    // writes out.wav and prints its path. This proves that the recordings can be used again, not
    // just that their headers are right.
    SidecarProcess replay({{"--aec-process", (folder / "mic.wav").string(), (folder / "system.wav").string(),
                            (home() / "out.wav").string()},
                           environment(),
                           false,
                           sidecartest::kShippedSidecar});
    EXPECT_EQ(replay.wait(seconds(60)), 0) << replay.stderrText();
    EXPECT_TRUE(contains(replay.stderrText(), "[aec-process] mic 44100.0Hz/1ch, system 48000.0Hz/2ch\n"))
        << replay.stderrText();
    EXPECT_EQ(replay.stdoutLines(), Strings{(home() / "out.wav").string()});
    EXPECT_GT(platform::AudioFile(home() / "out.wav").length(), 16000);
}

TEST_F(CaptureRow, AnUnwritableCaptureFolderIsReportedOncePerSourceAndTheCaptureGoesOn) {
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the user running the tests has; a folder without write permission would not stop an
    // administrator.
    const fs::path blocker = home().write("blocker", "a file where a folder should be");
    auto sidecar = launch(speech(), {{"TANDU_AEC_CAPTURE_DIR", (blocker / "captures").string()}});
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, bothSpoke)) << dump(sidecar->events()) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    const auto failures = linesWith(run.err, "[aec-capture] failed to open ");
    ASSERT_EQ(failures.size(), 2u);
    // A position of 0 means that the line begins with this text, folder path included.
    EXPECT_EQ(failures[0].find("[aec-capture] failed to open " + (blocker / "captures").string()), 0u);
    EXPECT_EQ(textsOf(chunksOf(run.events, 1, true)), Strings{text(kMicSpeech)});
    EXPECT_EQ(textsOf(chunksOf(run.events, 2, true)), Strings{text(kSystemSpeech)});
}

// Number words through the text normaliser, on for one row.
struct NormaliserRow {
    std::string itn;
    std::string finalText;
};
void PrintTo(const NormaliserRow& row, std::ostream* out) { *out << row.itn; }

class NumberWords : public ::testing::TestWithParam<NormaliserRow> {};

TEST_P(NumberWords, AreWrittenAsDigitsOnlyWithTheNormaliserOn) {
    // Builds its own harness because the words that the tones stand for are chosen when it is
    // made; this is also why the class does not derive from CaptureRow.
    CaptureHarness harness({.words = {{0, "twenty"}, {1, "one"}, {2, "chairs"}}});
    Scenario scenario;
    scenario.mic = ScenarioTrack{{{0, 0.48}, {1, 0.80}, {2, 1.12}}, 3.5};
    auto sidecar = harness.launch(scenario, {{"TANDU_ITN", GetParam().itn}});
    sidecar->send(kStart);
    ASSERT_TRUE(waitUntil(*sidecar, [&](const Events& e) { return !chunksOf(e, 1, true).empty(); }))
        << dump(sidecar->events()) << sidecar->stderrText();
    const Finished run = stopAndFinish(*sidecar);
    SCOPED_TRACE(dump(run.events) + run.err);
    ASSERT_TRUE(run.stopped);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(textsOf(chunksOf(run.events, 1, true)), Strings{GetParam().finalText});
    // Partial chunks stay as recognised.
    for (const auto& c : chunksOf(run.events, 1))
        if (c["is_final"] == false && !c.contains("paused")) {
            // "21" would mean that the normaliser had worked on a partial chunk. Chunks with
            // "paused" are exempt from the check.
            EXPECT_FALSE(contains(c["text"], "21")) << c;
        }
}

// A scenario the audio backend cannot read fails each start on its own; the sidecar stays ready.
TEST_F(CaptureRow, AnUnreadableScenarioFailsEachStartAndTheSidecarStaysReady) {
    const fs::path garbled = home().write("garbled.json", "{\"mic\": ");
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"missing", home() / "absent.json"}, {"not JSON", garbled}, {"a folder", home().path()}};
    for (const auto& [name, file] : cases) {
        SCOPED_TRACE(name);
        // Puts a different scenario file in the sidecar's environment; the speech() scenario
        // passed beside it is not the one expected to be read.
        auto sidecar = launch(speech(), {{"PLATFORM_AUDIO_SCENARIO", file.string()}});
        sidecar->send(kStart);
        sidecar->send(kStart);
        sidecar->send(kStop);
        ASSERT_TRUE(sidecar->waitForEvent("stopped")) << sidecar->stderrText();
        const Finished run = finish(*sidecar);
        SCOPED_TRACE(dump(run.events) + run.err);
        ASSERT_EQ(run.status, 0);
        const auto errors = eventsNamed(run.events, "error");
        // Two starts give two errors with the same beginning. Had the first failure left the
        // sidecar capturing, the second start would have been refused with "Already capturing"
        // instead.
        ASSERT_EQ(errors.size(), 2u);
        for (const auto& error : errors)
            EXPECT_TRUE(
                error["message"].get<std::string>().starts_with("Failed to start: Audio scenario " + file.string()));
        EXPECT_EQ(countOf(run.events, "audio_started"), 0u);
        // The stop is answered with "stopped", but since no capture ever ran, the message about a
        // capture ending must be absent.
        EXPECT_FALSE(contains(run.err, "[sidecar] Audio capture stopped"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NumberWords,
                         ::testing::Values(NormaliserRow{"1", "21 chairs"}, NormaliserRow{"0", "twenty one chairs"}),
                         [](const auto& info) { return "ITN" + info.param.itn; });

}  // namespace

// The default recogniser's repository served as ML programs of random weights (the small size):
// the real sidecar downloads it, loads it through the model runtime and transcribes a capture with
// it, and the diagnostic modes run on the folder it left. Random weights give arbitrary words, so
// the rows check what holds whatever the weights are: the protocol's form of every event, the
// order of the capture's life, the timings, a clean end.
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/e2e/CaptureHarness.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace sidecartest;
using nlohmann::json;
using Events = std::vector<json>;
using Strings = std::vector<std::string>;
using std::chrono::seconds;

enum class Kind { string, integer, number, boolean };
struct Member {
    const char* name;
    Kind kind;
    bool optional = false;
};

// Every event of the protocol with its members.
const std::map<std::string, std::vector<Member>>& protocolEvents() {
    using enum Kind;
    static const std::map<std::string, std::vector<Member>> events = {
        {"starting", {}},
        {"status", {{"state", string}}},
        {"model_progress", {{"percent", integer}, {"bytes_downloaded", integer}, {"bytes_total", integer}}},
        {"ready", {}},
        {"error", {{"message", string}, {"code", string, true}}},
        {"stopped", {}},
        {"permission_request", {{"permission", string}}},
        {"permission_result", {{"permission", string}, {"granted", boolean}}},
        {"permission_denied", {{"permission", string}}},
        {"audio_started", {{"source", string}}},
        {"transcript_chunk",
         {{"text", string},
          {"speaker", integer},
          {"ts_start", number},
          {"ts_end", number},
          {"is_final", boolean},
          {"mic_rms", number},
          {"system_rms", number},
          {"speech_start_at_ms", number, true},
          {"speech_end_at_ms", number, true},
          {"paused", boolean, true},
          {"bleed", boolean, true}}},
        {"vad_start", {{"ts", number}, {"speaker", integer}}},
        {"vad_end", {{"ts", number}, {"speaker", integer}}},
        {"asr_lag", {{"mic_s", number}, {"system_s", number}}},
        {"audio_devices", {{"output", string}, {"mic", string}, {"output_changed", boolean}, {"mic_changed", boolean}}},
        {"bleed_eval",
         {{"at_ms", number},
          {"peak", number},
          {"lag_ms", number},
          {"vote", string},
          {"suppress", boolean},
          {"sys_rms", number},
          {"engage", number},
          {"release", number},
          {"aec", boolean},
          {"aligned", boolean},
          {"breaks", integer},
          {"skipped", integer},
          {"since", number},
          {"aec_kept", number, true}}},
    };
    return events;
}

bool ofKind(const json& value, Kind kind) {
    switch (kind) {
        case Kind::string: return value.is_string();
        case Kind::integer: return value.is_number_integer();
        case Kind::number: return value.is_number() && std::isfinite(value.get<double>());
        case Kind::boolean: return value.is_boolean();
    }
    return false;
}

// What is wrong with an event by the protocol's table of events and its rules on values; empty
// when nothing is.
std::string protocolFault(const json& e) {
    if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) return "no event name";
    const auto known = protocolEvents().find(e["event"].get<std::string>());
    if (known == protocolEvents().end()) return "an event the protocol does not have";
    std::set<std::string> allowed{"event"};
    for (const auto& m : known->second) {
        allowed.insert(m.name);
        if (!e.contains(m.name)) {
            if (!m.optional) return std::string("no \"") + m.name + "\"";
        } else if (!ofKind(e[m.name], m.kind)) {
            return std::string("\"") + m.name + "\" of another type";
        }
    }
    for (const auto& [key, value] : e.items())
        if (!allowed.contains(key)) return "the member \"" + key + "\" the protocol does not have";
    const std::string name = e["event"];
    const auto oneOf = [&](const char* member, std::set<json> values) { return values.contains(e[member]); };
    if (name == "status" && !oneOf("state", {"downloading_model", "compiling_model", "loading_model"}))
        return "an unknown state";
    if (name == "model_progress" && (e["percent"] < 0 || e["percent"] > 100 || e["bytes_total"] != 564000000 ||
                                     e["bytes_downloaded"] < 0 || e["bytes_downloaded"] > e["bytes_total"]))
        return "progress out of range";
    if (name == "audio_started" && !oneOf("source", {"system", "microphone"})) return "an unknown source";
    if ((name == "transcript_chunk" || name == "vad_start" || name == "vad_end") && !oneOf("speaker", {1, 2}))
        return "an unknown speaker";
    if (name == "transcript_chunk") {
        if (e["text"].get<std::string>().find_first_not_of(" \t") == std::string::npos) return "blank text";
        if (e["ts_start"] < 0 || e["ts_end"] < e["ts_start"]) return "a span that runs backwards";
        if (e["mic_rms"] < 0 || e["system_rms"] < 0) return "a negative level";
        if (e.contains("speech_start_at_ms") != e.contains("speech_end_at_ms")) return "half a wall-clock span";
        if (e.contains("paused") && e["paused"] != true) return "\"paused\" present but false";
        if (e.contains("bleed") && e["speaker"] != 1) return "a bleed mark off the microphone";
    }
    if (name == "asr_lag" && (e["mic_s"] < 0 || e["system_s"] < 0)) return "a negative lag";
    if (name == "bleed_eval" && !oneOf("vote", {"engage", "vetoed", "release", "hold"})) return "an unknown vote";
    return "";
}

// Token times are whole encoder frames of 0.08 s.
bool onFrames(double seconds) {
    const double frames = seconds / 0.08;
    return std::abs(frames - std::round(frames)) < 1e-6;
}

Events speakerChunks(const Events& events, int speaker, std::size_t from = 0) {
    Events out;
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i]["event"] == "transcript_chunk" && events[i]["speaker"] == speaker) out.push_back(events[i]);
    return out;
}

double wallClockMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the capture left.
struct ProgramCaptureRun {
    Events events;
    std::vector<double> at;              // when each event arrived, in seconds since the launch
    double launchedMs = 0, endedMs = 0;  // wall-clock time around the run, in ms since 1970
    std::size_t stopAt = 0;              // the number of events before "stop" was sent
    bool spoke = false;  // both sources had a transcript chunk, and two lag reports came, before the stop
    bool stopped = false;
    std::optional<int> status;
    std::string err;
};

// One user whose hub serves the programs. The capture runs once for the executable: it downloads
// the folder that the diagnostic rows then run on.
class ProgramCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness_ =
            std::make_unique<CaptureHarness>(testsupport::NemotronStandInOptions{.programs = smallNemotronPrograms()});
        Scenario scenario;
        scenario.mic = ScenarioTrack{{{0, 0.48}, {1, 0.96}}, 3.0};
        scenario.system = ScenarioTrack{{{2, 0.64}, {3, 1.28}}, 3.0, 48000, 2};
        run_.launchedMs = wallClockMs();
        auto sidecar = harness_->launch(scenario);
        sidecar->send(R"({"cmd":"start"})");
        // Stop once both sources have spoken and two lag reports (one a second) say that the
        // capture has run for a few chunks.
        run_.spoke = waitUntil(
            *sidecar,
            [](const Events& e) {
                return !speakerChunks(e, 1).empty() && !speakerChunks(e, 2).empty() &&
                       eventsNamed(e, "asr_lag").size() >= 2;
            },
            seconds(120));
        run_.stopAt = sidecar->events().size();
        sidecar->send(R"({"cmd":"stop"})");
        run_.stopped = sidecar->waitForEvent("stopped", seconds(120));
        sidecar->closeInput();
        run_.status = sidecar->wait(seconds(60));
        run_.endedMs = wallClockMs();
        run_.events = sidecar->events();
        run_.at = sidecar->eventArrivals();
        run_.err = sidecar->stderrText();
    }
    static void TearDownTestSuite() { harness_.reset(); }

    static inline std::unique_ptr<CaptureHarness> harness_;
    static inline ProgramCaptureRun run_;
};

TEST_F(ProgramCapture, DownloadsTheProgramsTranscribesACaptureAndEndsCleanlyAfterStop) {
    const Events& events = run_.events;
    SCOPED_TRACE(dump(events) + run_.err);
    ASSERT_TRUE(run_.spoke);
    ASSERT_TRUE(run_.stopped);
    EXPECT_EQ(run_.status, 0);
    for (const auto& e : events) EXPECT_EQ(protocolFault(e), "") << e;
    EXPECT_FALSE(indexOf(events, "error"));

    // The life of the capture, in order: models fetched and loaded, capture, stop last.
    const auto downloading = indexOf(events, "status", "state", "downloading_model");
    const auto loading = indexOf(events, "status", "state", "loading_model");
    const auto ready = indexOf(events, "ready");
    const auto started = indexOf(events, "audio_started");
    ASSERT_TRUE(downloading && loading && ready && started);
    EXPECT_EQ(events.front()["event"], "starting");
    EXPECT_LT(*downloading, *loading);
    EXPECT_LT(*loading, *ready);
    EXPECT_LT(*ready, *started);
    EXPECT_EQ(events.back()["event"], "stopped");
    ASSERT_EQ(run_.at.size(), events.size());
    // No source can have streamed for longer than from the launch to the stop's answer.
    const double captured = run_.at.back();
    EXPECT_FALSE(contains(run_.err, "process error")) << "a chunk failed in the recogniser";
    EXPECT_FALSE(contains(run_.err, "finish error"));

    for (const int speaker : {1, 2}) {
        SCOPED_TRACE(speaker);
        const auto chunks = speakerChunks(events, speaker);
        ASSERT_FALSE(chunks.empty());
        double previousStart = 0;
        for (const auto& c : chunks) {
            // Token times on whole encoder frames, forward in time, within the audio captured until
            // the stop (the last chunk padded to 0.56 s, one device buffer early at most); their
            // wall-clock times within the run.
            EXPECT_TRUE(onFrames(c["ts_start"]) && onFrames(c["ts_end"])) << c;
            EXPECT_LE(c["ts_end"].get<double>(), captured + 0.56 + 0.1) << c;
            EXPECT_GE(c["ts_start"].get<double>(), previousStart) << c;
            previousStart = c["ts_start"];
            ASSERT_TRUE(c.contains("speech_start_at_ms")) << c;
            const double startMs = c["speech_start_at_ms"], endMs = c["speech_end_at_ms"];
            EXPECT_NEAR(endMs - startMs, 1000 * (c["ts_end"].get<double>() - c["ts_start"].get<double>()), 1) << c;
            EXPECT_GE(startMs, run_.launchedMs) << c;
            EXPECT_LE(endMs, run_.endedMs + 1000) << c;
        }
        const auto vadStart = indexOf(events, "vad_start", "speaker", speaker);
        ASSERT_TRUE(vadStart);
        EXPECT_EQ(events[*vadStart]["ts"], chunks.front()["ts_start"]);
        // The stop finishes the recogniser: what it held comes as final text, and the open speech run
        // closes with "ts" 0. Chunks of audio heard before the stop may still be on their way (the
        // programs lag the capture on a loaded machine); once the final text has come, nothing follows
        // that is not final.
        const auto afterStop = speakerChunks(events, speaker, run_.stopAt);
        ASSERT_FALSE(afterStop.empty());
        EXPECT_EQ(afterStop.back()["is_final"], true) << afterStop.back();
        bool finished = false;
        for (const auto& c : afterStop) {
            if (finished) {
                EXPECT_EQ(c["is_final"], true) << c;
            }
            finished = finished || c["is_final"] == true;
        }
        const auto closing = indexOf(events, "vad_end", "speaker", speaker, run_.stopAt);
        ASSERT_TRUE(closing);
        EXPECT_EQ(events[*closing]["ts"], 0.0);
    }

    // The download is the programs as served: every bundle a program, no stand-in description.
    const fs::path folder = harness_->data(kNemotronFolder);
    EXPECT_TRUE(fs::exists(folder / std::string(tandu::kCompletionMarkerName)));
    for (const char* bundle : {"encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                               "decoder_joint.mlmodelc", "preprocessor.mlmodelc"})
        EXPECT_TRUE(fs::exists(folder / bundle / "model.mil")) << bundle;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();
        files += entry.is_regular_file();
    }
    EXPECT_GT(files, 0);
}

// Both modes that read a recording run on the folder the capture downloaded, with no hub to reach,
// and print what they print with any model; the same recording gives both the same transcript.
TEST_F(ProgramCapture, ValidationAndTheBenchmarkRunOnTheDownloadedPrograms) {
    ASSERT_TRUE(fs::exists(harness_->data(kNemotronFolder) / std::string(tandu::kCompletionMarkerName)));
    const fs::path file = harness_->home() / "speech.wav";
    harness_->kit().writeWav(file, {{1, 0.16}, {2, 0.64}}, 2.0);
    const Environment offline = {{"TANDU_MODEL_MIRROR", "http://127.0.0.1:9"}, {"TANDU_ITN", "0"}};

    std::string validated;
    // Validation: every transcript line, then the final text made of the confirmed ones.
    {
        SidecarProcess validate(
            {{"--validate", file.string()}, harness_->environment(offline), false, kShippedSidecar});
        ASSERT_EQ(validate.wait(), 0) << validate.stderrText();
        EXPECT_EQ(validate.stderrText(), "[validate] engine=nemotron tier=560ms file=" + file.string() +
                                             "\n"
                                             "[validate] Loaded 32000 frames at 16000.0 Hz\n"
                                             "[validate] Loading Nemotron model (downloads ~564MB on first run)...\n");
        const Strings out = validate.stdoutLines();
        ASSERT_GE(out.size(), 5u);
        const std::regex line("\\[(CONFIRMED|partial  )\\] \\[\\d+\\.\\d\\ds\u2013\\d+\\.\\d\\ds\\] (.+)");
        Strings confirmed;
        for (std::size_t i = 0; i + 4 < out.size(); ++i) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(out[i], match, line)) << out[i];
            if (match[1] == "CONFIRMED") confirmed.push_back(match[2]);
        }
        ASSERT_FALSE(confirmed.empty());
        std::string joined;
        for (const auto& text : confirmed) joined += (joined.empty() ? "" : " ") + text;
        EXPECT_EQ(Strings(out.end() - 4, out.end()),
                  (Strings{"", "=== FINAL TRANSCRIPT ===", joined, "========================"}));
        validated = joined;
    }

    // The benchmark: its statistics line for the one instance, then the transcripts.
    {
        SidecarProcess bench(
            {{"--nemotron-bench", file.string(), "560"}, harness_->environment(offline), false, kShippedSidecar});
        ASSERT_EQ(bench.wait(), 0) << bench.stderrText();
        const std::string err = bench.stderrText();
        EXPECT_FALSE(contains(err, "ERROR")) << err;
        EXPECT_TRUE(contains(err, "[bench] tier=560ms instances=1 file=" + file.string() + "\n")) << err;
        EXPECT_TRUE(contains(err, "[bench] 2.0s of audio at 16000 Hz\n")) << err;
        const std::regex loadLine("\\[bench\\] model load: \\d+\\.\\ds");
        EXPECT_EQ(linesWith(err, "[bench] model load: ").size(), 1u) << err;
        for (const auto& l : linesWith(err, "[bench] model load: ")) EXPECT_TRUE(std::regex_match(l, loadLine)) << l;
        const auto emissions = linesWith(err, "[bench:a] ");
        ASSERT_EQ(emissions.size(), 1u) << err;
        const Strings out = bench.stdoutLines();
        ASSERT_EQ(out.size(), 11u) << bench.stderrText();
        const std::regex summary(
            "tier=560ms single  emissions=(\\d+)  mean=-?\\d+\\.\\d\\ds  p50=-?\\d+\\.\\d\\ds  p90=-?\\d+\\.\\d\\ds  "
            "max=-?\\d+\\.\\d\\ds  first=-?\\d+\\.\\d\\ds");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(out[1], match, summary)) << out[1];
        EXPECT_EQ(emissions[0], "[bench:a] " + match[1].str() + " emissions");
        EXPECT_GT(std::stoi(match[1]), 0);
        EXPECT_EQ(Strings(out.begin(), out.begin() + 1), Strings{""});
        EXPECT_EQ(Strings(out.begin() + 2, out.begin() + 5),
                  (Strings{"(sliding window baseline: mean first-emit wait ~4.5s)", "", "=== FINAL TRANSCRIPT ==="}));
        EXPECT_EQ(out[5], validated) << "the same models on the same recording";
        EXPECT_EQ(Strings(out.begin() + 6, out.begin() + 9),
                  (Strings{"========================", "", "=== ITN TRANSCRIPT ==="}));
        EXPECT_FALSE(out[9].empty());
        EXPECT_EQ(out[10], "======================");
    }
}

}  // namespace

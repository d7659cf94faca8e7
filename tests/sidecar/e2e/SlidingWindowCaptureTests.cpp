#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/e2e/CaptureHarness.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tests/support/NemotronStandInRepository.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"
#include "tests/support/parakeet/ParakeetStandInRepository.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sidecartest::contains;
using sidecartest::Environment;
using sidecartest::SidecarProcess;
using testsupport::LoopbackHub;
using harness::TempFolder;
using Strings = std::vector<std::string>;

const fs::path kModels = "Vocalith/Models";
namespace kit = programkit::parakeet;

// A user of the sidecar with its own home and a hub on loopback.
class SlidingWindowSidecar : public ::testing::Test {
protected:
    sidecartest::SidecarHome home_{"sidecar-sliding"};
    LoopbackHub& hub_ = home_.hub();

    // The mirror serves only the default recogniser: the sliding-window models come through the
    // registry.
    Environment slidingWindow(Environment extra = {}) const {
        extra["TANDU_ASR_ENGINE"] = "sliding-window";
        extra["TANDU_MODEL_MIRROR"] = "http://127.0.0.1:9";
        extra["REGISTRY_URL"] = hub_.baseURL();
        extra.try_emplace("TANDU_ITN", "0");
        return home_.environment(extra);
    }
    fs::path data(const fs::path& relative) const { return home_.data(relative); }
    static Strings withoutProgress(Strings names) {
        std::erase(names, "model_progress");
        return names;
    }
};

TEST_F(SlidingWindowSidecar, ColdStartDownloadsTheV3ModelsAndAWarmStartFetchesNothing) {
    const auto version = vocalith::AsrModelVersion::v3;
    testsupport::parakeet::publishParakeetStandInRepository(hub_);
    const fs::path folder = data(kModels / std::string(vocalith::folderName(vocalith::repo(version))));
    {
        SidecarProcess sidecar({{}, slidingWindow()});
        ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
        EXPECT_EQ(withoutProgress(sidecar.eventNames()),
                  (Strings{"starting", "status:downloading_model", "status:loading_model", "status:compiling_model",
                           "ready"}));
        int progress = 0;
        for (auto e : sidecar.events())  // a missing member reads as null
            if (e["event"] == "model_progress") {
                ++progress;
                EXPECT_EQ(e["bytes_total"], 500000000);
                EXPECT_GE(e["percent"], 0);
                EXPECT_LE(e["percent"], 100);
                const int64_t percent = e["percent"], bytes = e["bytes_downloaded"];
                EXPECT_GE(bytes, percent * 5000000) << e.dump();
                EXPECT_LT(bytes, (percent + 1) * 5000000) << e.dump();
            }
        EXPECT_GT(progress, 0);
        const std::string err = sidecar.stderrText();
        for (const char* line : {"[sidecar] ASR engine: sliding-window\n",
                                 "[sidecar] Checking Vocalith v3 model (downloads ~500MB on first run)...\n",
                                 "[sidecar] Loading model weights...\n", "[sidecar] Models loaded, sidecar ready\n"})
            EXPECT_TRUE(contains(err, line)) << line << err;
        EXPECT_FALSE(contains(err, "nemotron")) << err;
        const auto names = vocalith::fileNames(version, vocalith::ParakeetEncoderPrecision::int8);
        for (const std::string& file : {names.encoder, names.decoder, names.joint, names.vocabulary})
            EXPECT_TRUE(fs::exists(folder / file)) << file;
        EXPECT_TRUE(vocalith::ModelCache::isRevisionCurrent(
            folder, testsupport::parakeet::parakeetRepositoryRevision(version)));
    }
    const size_t coldRequests = hub_.requests().size();
    EXPECT_GT(coldRequests, 0u);
    {
        SidecarProcess sidecar({{}, slidingWindow()});
        ASSERT_TRUE(sidecar.waitForEvent("ready")) << sidecar.stderrText();
        sidecar.closeInput();
        EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();
        EXPECT_EQ(sidecar.eventNames(),
                  (Strings{"starting", "status:loading_model", "status:compiling_model", "ready"}));
    }
    EXPECT_EQ(hub_.requests().size(), coldRequests);
}

TEST_F(SlidingWindowSidecar, ABrokenV3RepositoryEndsTheSidecarAsItsFailureIs) {
    const auto version = vocalith::AsrModelVersion::v3;
    const std::string remote(vocalith::remotePath(vocalith::repo(version)));
    const std::string vocabulary = vocalith::fileNames(version, vocalith::ParakeetEncoderPrecision::int8).vocabulary;
    const struct {
        const char* name;
        bool withVocabulary;
        std::optional<std::string> replacedVocabulary;
        int status;
    } cases[] = {
        {"no vocabulary on the hub", false, std::nullopt, 1},
        {"a vocabulary that is not JSON", true, "[\"\u2581the\", ", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sidecartest::SidecarHome home("sidecar-broken-v3");
        testsupport::parakeet::ParakeetFolderOptions options;
        options.writeVocabulary = c.withVocabulary;
        testsupport::parakeet::publishParakeetStandInRepository(home.hub(), options);
        if (c.replacedVocabulary)
            home.hub().addFile(remote, testsupport::parakeet::parakeetRepositoryRevision(version), vocabulary,
                               *c.replacedVocabulary);
        const Environment env = home.environment({{"TANDU_ASR_ENGINE", "sliding-window"},
                                                  {"TANDU_MODEL_MIRROR", "http://127.0.0.1:9"},
                                                  {"REGISTRY_URL", home.hub().baseURL()}});
        const fs::path marker = home.data(kModels / ".tandu-model-load-failed");
        {
            SidecarProcess sidecar({{}, env});
            sidecar.closeInput();  // a sidecar that did start ends at once
            EXPECT_EQ(sidecar.wait(), c.status) << sidecar.stderrText();
            auto error = sidecar.events().back();  // a missing member reads as null
            EXPECT_EQ(error["event"], "error");
            EXPECT_FALSE(error.value("message", "").empty());
            EXPECT_EQ(error.contains("code"), c.status == 3) << error.dump();
            if (c.status == 3) {
                EXPECT_EQ(error["code"], "model_load_failed");
            }
            EXPECT_EQ(fs::exists(marker), c.status == 3);
            EXPECT_FALSE(contains(sidecar.stderrText(), "[sidecar] Models loaded")) << sidecar.stderrText();
        }
        if (c.status != 3) continue;
        // While the marker is fresh the cached files are loaded offline and fail again.
        const size_t requests = home.hub().requests().size();
        SidecarProcess again({{}, env});
        again.closeInput();
        EXPECT_EQ(again.wait(), 3) << again.stderrText();
        EXPECT_TRUE(contains(again.stderrText(), "[sidecar] Model failed to load recently")) << again.stderrText();
        EXPECT_EQ(again.events().back().value("code", ""), "model_load_failed");
        EXPECT_EQ(home.hub().requests().size(), requests);
    }
}

TEST_F(SlidingWindowSidecar, RealBundlesAreDownloadedAndCachedThenTheirLoadFailureEndsTheSidecar) {
    testsupport::NemotronStandInOptions compiled;
    compiled.compiledBundles = true;
    const int files = testsupport::publishNemotronStandInRepository(hub_, sidecartest::kNemotronRemote,
                                                                    sidecartest::kNemotronRevision, compiled);
    SidecarProcess sidecar({{}, home_.environment()});
    sidecar.closeInput();  // a sidecar that did start ends at once
    EXPECT_EQ(sidecar.wait(), 3) << sidecar.stderrText();
    EXPECT_EQ(withoutProgress(sidecar.eventNames()),
              (Strings{"starting", "status:downloading_model", "status:loading_model", "error"}));
    auto error = sidecar.events().back();  // a missing member reads as null
    EXPECT_EQ(error["code"], "model_load_failed");
    EXPECT_TRUE(contains(error.value("message", ""), "it is no ML program")) << error.dump();
    const std::string err = sidecar.stderrText();
    EXPECT_TRUE(contains(err, "[sidecar] FATAL: ")) << err;
    EXPECT_FALSE(contains(err, "[sidecar] Exiting")) << err;
    // Every file reached the cache, and the download counts as complete.
    const fs::path cached = data(sidecartest::kNemotronFolder);
    int cachedFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cached))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) ++cachedFiles;
    EXPECT_EQ(cachedFiles, files);
    EXPECT_EQ(TempFolder::read(cached / std::string(tandu::kCompletionMarkerName)), sidecartest::kNemotronRevision);
    EXPECT_TRUE(fs::exists(data(kModels / ".tandu-model-load-failed")));
}

// Three codes heard as "hello", "the" and "cat". The stand-in reads one hop per 80 ms frame, and a
// capture engine starts at any sample of its file: a hop across the edge of two levels reads as any
// level between them. So every phrase is a staircase through all codes, between silence (below
// code 0) and a loud level above the top code, which the stand-in also hears as silence: an edge
// then only moves a word's start.
constexpr int kLoud = 10;
const std::vector<std::pair<int, int>> kUp = {{0, 3}, {1, 3}, {2, 3}};
const std::vector<std::pair<int, int>> kDown = {{2, 3}, {1, 3}, {0, 3}};
constexpr int kPhraseFrames = 9;
constexpr double kFrameSeconds = 0.08;

testsupport::parakeet::ParakeetFolderOptions staircaseModels() {
    testsupport::parakeet::ParakeetFolderOptions options;
    options.codes = {{kit::hello, 0.9}, {kit::the, 0.9}, {kit::cat, 0.9}};
    return options;
}

// 80 ms frames: the staircase at frame `first` (up from silence when `up`, else down from loud),
// `total` frames. The files end after the first window (7 s), where the last edge cannot be heard.
std::vector<float> staircaseTrack(bool up, int first, int total) {
    std::vector<std::pair<int, int>> runs = {{up ? kit::kSilence : kLoud, first}};
    for (const auto& run : up ? kUp : kDown) runs.push_back(run);
    runs.push_back({up ? kLoud : kit::kSilence, total - first - kPhraseFrames});
    return kit::renderFrames(kit::frameCodes(runs));
}

size_t slidingCountOf(const std::vector<json>& events, const std::string& name) {
    return sidecartest::eventsNamed(events, name).size();
}

double wallClockMilliseconds() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SlidingWindowCapture : public SlidingWindowSidecar {
protected:
    // Speaker 1 speaks from 1.68 s into its file, speaker 2 from 3.68 s: apart, so that the bleed
    // gate finds nothing to correlate. The microphone's lead-in is longer than its engine's late
    // start on a loaded host (over 0.5 s seen with two cores shared four ways).
    static constexpr int kMicFirst = 21, kSystemFirst = 46;
    static constexpr double kMicLateness = 1.2;
    static constexpr int kFrames = 125;
    void SetUp() override {
        testsupport::parakeet::publishParakeetStandInRepository(hub_, staircaseModels());
        const TempFolder& home = home_.home();
        testsupport::writeFloatWav(home / "mic.wav", 16000, {staircaseTrack(true, kMicFirst, kFrames)});
        testsupport::writeFloatWav(home / "system.wav", 16000, {staircaseTrack(false, kSystemFirst, kFrames)});
        home.write("scenario.json", R"({"mic": "mic.wav", "system": "system.wav"})");
    }
    Environment captureEnvironment() const {
        return slidingWindow({{"PLATFORM_AUDIO_SCENARIO", (home_.home() / "scenario.json").string()}});
    }

    // The names of one speaker's events.
    static Strings speakerEvents(const std::vector<json>& events, int speaker) {
        Strings names;
        for (const auto& e : events)
            if (e.value("speaker", 0) == speaker) names.push_back(e.value("event", ""));
        return names;
    }
    static json only(const std::vector<json>& events, const std::string& name, int speaker) {
        for (const auto& e : events)
            if (e.value("event", "") == name && e.value("speaker", 0) == speaker) return e;
        return {};
    }
    // One capture's chunk of a speaker: its text, final, stream times of the phrase, wall-clock
    // times in the capture, levels of both sources; "bleed" only on the microphone's.
    static void expectChunk(json chunk, const std::string& text, double phraseStart, double sent) {
        SCOPED_TRACE(chunk.dump());
        ASSERT_TRUE(chunk.is_object());
        EXPECT_EQ(chunk["text"], text);
        EXPECT_EQ(chunk["is_final"], true);
        const double start = chunk["ts_start"], end = chunk["ts_end"];
        // Tokens are stamped from the frame before their run to the end of the last one's first
        // frame. The system engine starts its file's timeline; the microphone's engine starts after
        // it, a frame later on a quiet host and over half a second on a busy one, which moves the
        // phrase's stream times earlier but not its length.
        const bool system = chunk["speaker"] == 2;
        const double tolerance = system ? 1e-6 : kFrameSeconds + 0.01;
        if (system) {
            EXPECT_NEAR(start, phraseStart - kFrameSeconds, 1e-6);
        } else {
            EXPECT_LE(start, phraseStart - kFrameSeconds + 0.01);
            EXPECT_GE(start, phraseStart - kFrameSeconds - kMicLateness);
        }
        EXPECT_NEAR(end - start, (kPhraseFrames - 2) * kFrameSeconds, 2 * tolerance);
        const double speechStart = chunk["speech_start_at_ms"], speechEnd = chunk["speech_end_at_ms"];
        EXPECT_NEAR(speechEnd - speechStart, (end - start) * 1000, 1);
        EXPECT_GT(speechStart, sent);
        EXPECT_LT(speechEnd, wallClockMilliseconds());
        EXPECT_GT(chunk["mic_rms"].get<double>(), 0.05);
        EXPECT_GT(chunk["system_rms"].get<double>(), 0.05);
        if (chunk["speaker"] == 1)
            EXPECT_EQ(chunk["bleed"], false);
        else
            EXPECT_FALSE(chunk.contains("bleed"));
        EXPECT_FALSE(chunk.contains("paused"));
    }
};

TEST_F(SlidingWindowCapture, BothSpeakersAreTranscribedAndASecondCaptureStartsFreshRecognisers) {
    SidecarProcess sidecar({{}, captureEnvironment()});
    ASSERT_TRUE(sidecar.waitForEvent("ready", std::chrono::seconds(60))) << sidecar.stderrText();
    const double firstSentWall = wallClockMilliseconds();
    sidecar.send(R"({"cmd":"start"})");
    // The first window closes after 7 s of audio; the voice-activity ends 1.5 s after its chunk.
    ASSERT_TRUE(sidecartest::waitForNth(sidecar, "vad_end", 2)) << sidecar.stderrText();
    sidecar.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(sidecar.waitForEvent("stopped", std::chrono::seconds(30))) << sidecar.stderrText();

    // Without a running engine the scenario's files play again from their start.
    const double secondSentWall = wallClockMilliseconds();
    sidecar.send(R"({"cmd":"start"})");
    ASSERT_TRUE(sidecartest::waitForNth(sidecar, "transcript_chunk", 4)) << sidecar.stderrText();
    sidecar.send(R"({"cmd":"stop"})");
    ASSERT_TRUE(sidecartest::waitForNth(sidecar, "stopped", 2)) << sidecar.stderrText();
    sidecar.closeInput();
    EXPECT_EQ(sidecar.wait(), 0) << sidecar.stderrText();

    const auto events = sidecar.events();
    const auto firstStop =
        std::find_if(events.begin(), events.end(), [](const json& e) { return e.value("event", "") == "stopped"; });
    ASSERT_NE(firstStop, events.end());
    const std::vector<json> first(events.begin(), firstStop + 1), second(firstStop + 1, events.end());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back()["event"], "stopped");
    for (const auto* capture : {&first, &second}) {
        SCOPED_TRACE(capture == &first ? "first capture" : "second capture");
        EXPECT_EQ(slidingCountOf(*capture, "audio_started"), 2u);
        EXPECT_EQ(slidingCountOf(*capture, "error"), 0u);
        // Each speaker's chunk, then its voice-activity start; the end after 1.5 s of quiet in the
        // first capture, at the stop in the second.
        for (int speaker : {1, 2})
            EXPECT_EQ(speakerEvents(*capture, speaker), (Strings{"transcript_chunk", "vad_start", "vad_end"}))
                << speaker;
    }
    const double micFirst = kMicFirst * kFrameSeconds, systemFirst = kSystemFirst * kFrameSeconds;
    expectChunk(only(first, "transcript_chunk", 1), "hello the cat", micFirst, firstSentWall);
    expectChunk(only(first, "transcript_chunk", 2), "cat the hello", systemFirst, firstSentWall);
    for (int speaker : {1, 2}) {
        const json chunk = only(first, "transcript_chunk", speaker);
        EXPECT_EQ(only(first, "vad_start", speaker)["ts"], chunk["ts_start"]);
        EXPECT_EQ(only(first, "vad_end", speaker)["ts"], chunk["ts_end"]);
    }
    // Fresh recognisers: the second capture's times count from its own start.
    expectChunk(only(second, "transcript_chunk", 1), "hello the cat", micFirst, secondSentWall);
    expectChunk(only(second, "transcript_chunk", 2), "cat the hello", systemFirst, secondSentWall);
    for (int speaker : {1, 2}) {
        EXPECT_EQ(only(second, "vad_start", speaker)["ts"], only(second, "transcript_chunk", speaker)["ts_start"]);
        EXPECT_EQ(only(second, "vad_end", speaker)["ts"], 0);
    }
    const std::string err = sidecar.stderrText();
    for (const char* line : {"[sidecar] Audio capture started\n", "[sidecar] Audio capture stopped\n"}) {
        size_t count = 0;
        for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 2u) << line << err;
    }
    EXPECT_FALSE(contains(err, "[bleed-gate] engaged")) << err;
}

}  // namespace

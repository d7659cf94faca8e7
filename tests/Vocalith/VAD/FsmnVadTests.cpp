/*
 * Runs the FSMN voice detector over scripted models and compares its segments, in milliseconds,
 * with worked values. Audio passes through the preprocessor, which gives a feature row for every
 * 160 samples, then, padded to a bucket, through the scorer, which gives each frame a silence
 * probability, and last through decide, which forms the segments. Long signals are scored in
 * overlapping chunks by concatenateChunks. Those last two functions are also tested directly,
 * without models; other tests cover unfit outputs, a missing model and the download.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/VAD/FsmnVadManager.hpp"
#include "tests/Vocalith/Shared/Audio/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/VoiceActivityStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;
using testsupport::Stretch;

// The amplitude at which the scripted scorer switches between its two probabilities; kLoud and
// kQuiet lie on either side of it.
constexpr double kLevel = 0.5;
constexpr float kLoud = 0.9f;   // silence probability 0.1
constexpr float kQuiet = 0.1f;  // silence probability 0.9

// Both bundles must be on disk under the detector's own file names before load looks for them.
FsmnVadModels modelsIn(const harness::TempFolder& folder, const nlohmann::json& preprocessor,
                       const nlohmann::json& scorer) {
    coreml::testing::writeBundle(folder / std::string(ModelNames::FsmnVad::preprocessorFile), preprocessor);
    coreml::testing::writeBundle(folder / std::string(ModelNames::FsmnVad::scorerFile), scorer);
    return FsmnVadModels::load(folder.path());
}

// The hop is the number of samples behind one feature row, and the buckets are the frame counts
// the scorer accepts. Tests change one or the other to make the two models disagree with the
// detector.
FsmnVadModels standInModels(const harness::TempFolder& folder, int64_t hop = 160,
                            const std::vector<int64_t>& buckets = {512, 1024, 2048, 3072}) {
    return modelsIn(folder, testsupport::fsmnFeaturesBundle(hop), testsupport::fsmnScoresBundle(kLevel, buckets));
}

// Builds audio from runs of an amplitude and a frame count. A frame is 160 samples, 10 ms at 16
// kHz, so {kLoud, 200} lasts two seconds.
std::vector<float> frames(std::initializer_list<std::pair<float, int64_t>> runs) {
    std::vector<Stretch> script;
    for (const auto& [amplitude, count] : runs) script.push_back({amplitude, count * 160});
    return testsupport::stretches(script);
}

// A segment opens once 15 frames of a window of 20 are speech. The loud run begins at frame 100,
// so its fifteenth frame is 114, at 1140 ms, and the start is dated back 350 ms to 790. The loud
// run ends at 3000 ms and the segment 130 ms later, at 3130.
TEST(FsmnVadTest, SilenceSpeechSilenceGivesOneSegment) {
    const harness::TempFolder folder("fsmn");
    auto models = standInModels(folder);
    // The compute units are read here because the models are moved into the manager two lines on.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.scorer->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    FsmnVadManager manager(std::move(models));
    EXPECT_EQ(manager.detect(frames({{kQuiet, 100}, {kLoud, 200}, {kQuiet, 300}})),
              (std::vector<FsmnVadSegment>{{790, 3130}}));
}

TEST(FsmnVadTest, FilesAreConvertedFirst) {
    const harness::TempFolder folder("fsmn");
    FsmnVadManager manager(standInModels(folder));
    // At 8 kHz: the converter brings the script to 16 kHz before the models see it.
    std::vector<float> script = frames({{kQuiet, 50}, {kLoud, 100}, {kQuiet, 150}});
    std::vector<float> halfRate;
    // Every second sample at half the rate keeps the duration: 300 frames are 48000 samples at 16
    // kHz and 24000 at 8 kHz, three seconds each. The absolute value turns each run into a steady
    // level, which survives resampling where fast sign changes might not.
    for (size_t i = 0; i < script.size(); i += 2) halfRate.push_back(std::fabs(script[i]));
    fixtures::writeFile(folder / "script.wav", fixtures::pcm16Wav(8000, 1, fixtures::toPcm16(halfRate)));
    EXPECT_EQ(manager.detect(std::span<const float>(script)), (std::vector<FsmnVadSegment>{{290, 1630}}));
    EXPECT_EQ(manager.detect(folder / "script.wav"), (std::vector<FsmnVadSegment>{{290, 1630}}));
}

// 7000 frames are 1,120,000 samples, more than one chunk, so joining the chunks must not leave a
// gap that ends the segment. The second start, 59660, is 350 ms before 60010, which makes the
// segments overlap by 340 ms.
TEST(FsmnVadTest, NeverPausingSpeechIsCutEverySixtySecondsThroughTheChunkWalk) {
    const harness::TempFolder folder("fsmn");
    FsmnVadManager manager(standInModels(folder));
    EXPECT_EQ(manager.detect(frames({{kLoud, 7000}})), (std::vector<FsmnVadSegment>{{0, 60000}, {59660, 70000}}));
}

// Gives decide one silence probability per frame, so the segment rules are tested apart from
// models and audio.
TEST(FsmnVadTest, Decision) {
    struct Case {
        std::string name;
        std::vector<float> silence;
        std::vector<FsmnVadSegment> expected;
    };
    const auto runs = [](std::initializer_list<std::pair<float, int>> parts) {
        std::vector<float> out;
        for (const auto& [p, n] : parts) out.insert(out.end(), static_cast<size_t>(n), p);
        return out;
    };
    // The rows fix the limits of the rules. A silence probability of 0.2 still counts as speech
    // and 0.21 does not. In the row of fourteens the pattern repeats every 20 frames, so no window
    // holds more than 14 speech frames. Speech still open at the end is closed at the length of
    // the recording: 110 frames give 1100.
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"the script of the window rule", runs({{0.9f, 100}, {0.1f, 200}, {0.9f, 300}}), {{790, 3130}}},
        {"0.2 is speech", runs({{0.2f, 100}}), {{0, 1000}}},
        {"0.21 is not", runs({{0.21f, 100}}), {}},
        {"fourteen of twenty never start", runs({{0.1f, 14}, {0.9f, 6}, {0.1f, 14}, {0.9f, 6}}), {}},
        {"a recording ending in speech", runs({{0.9f, 50}, {0.1f, 60}}), {{290, 1100}}},
        {"a pause shorter than the run stays inside", runs({{0.1f, 100}, {0.9f, 60}, {0.1f, 100}}), {{0, 2600}}},
        {"7,000 speech frames", runs({{0.1f, 7000}}), {{0, 60000}, {59660, 70000}}},
    };
    for (const auto& c : cases) EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected) << c.name;
}

// The bucket is the smallest one that holds the frames: 512 frames fit 512, and 513 need 1024.
// With a scorer that accepts a single bucket, a wrong choice shows as an exception.
TEST(FsmnVadTest, ScorerInputIsPaddedToItsBucket) {
    struct Case {
        int64_t frames;
        int64_t bucket;
    };
    for (const auto& c : std::vector<Case>{{1, 512}, {512, 512}, {513, 1024}, {1500, 2048}, {3052, 3072}}) {
        const harness::TempFolder folder("fsmn");
        // A scorer that accepts only this bucket, and one that accepts only another.
        FsmnVadManager exact(standInModels(folder, 160, {c.bucket}));
        EXPECT_NO_THROW(exact.detect(frames({{kLoud, c.frames}}))) << c.frames;
        const harness::TempFolder other("fsmn");
        FsmnVadManager wrong(standInModels(other, 160, {c.bucket == 512 ? 1024 : 512}));
        EXPECT_THROW(wrong.detect(frames({{kLoud, c.frames}})), std::exception) << c.frames;
    }
}

TEST(FsmnVadTest, ChunkedSignalGivesTheFramesOfOnePass) {
    // The values repeat only after 9973 frames, and the longest signal here has 8125, so a lost,
    // doubled or swapped frame at a seam changes the result.
    const auto frameValue = [](int64_t frame) { return static_cast<float>(frame % 9973) / 9973.0f; };
    // The counts lie around the edges of the walk. 1 and 159 samples hold no whole frame, 488320
    // are exactly 3052 frames, 488481 are one frame and one sample more, and 976000 are 6100
    // frames, twice the step of 3050.
    for (int64_t sampleCount : {int64_t{1}, int64_t{159}, int64_t{160}, int64_t{488320}, int64_t{488481},
                                int64_t{1'300'123}, int64_t{976'000}}) {
        std::vector<std::pair<int64_t, int64_t>> calls;
        const auto silence = FsmnVadManager::concatenateChunks(sampleCount, [&](int64_t start, int64_t end) {
            calls.emplace_back(start, end);
            std::vector<float> out;
            for (int64_t f = start / 160; f < start / 160 + (end - start) / 160; ++f) out.push_back(frameValue(f));
            return out;
        });
        // The reference drops the samples after the last whole frame: 1,300,123 samples give 8125
        // frames and leave 123 over.
        std::vector<float> onePass;
        for (int64_t f = 0; f < sampleCount / 160; ++f) onePass.push_back(frameValue(f));
        EXPECT_EQ(silence, onePass) << sampleCount;
        for (const auto& [start, end] : calls) EXPECT_LE(end - start, FsmnVadManager::chunkSamples);
        if (sampleCount == 1'300'123) {
            ASSERT_EQ(calls.size(), 3u);
            // A chunk has 3052 frames and the next one starts two frames before its end, at frame
            // 3050.
            EXPECT_EQ(calls[1].first, (3052 - 2) * 160);
        }
    }
    EXPECT_TRUE(FsmnVadManager::concatenateChunks(0, [](int64_t, int64_t) -> std::vector<float> {
                    ADD_FAILURE() << "scored an empty signal";
                    return {};
                }).empty());
}

// As the next chunk starts two frames before the end of the last, a chunk of one or two frames
// gives a step of zero or less. That must end in an error, not in an endless loop.
TEST(FsmnVadTest, AWalkThatWouldNotAdvanceFails) {
    for (size_t perChunk : {size_t{0}, size_t{1}, size_t{2}}) {
        int calls = 0;
        const auto body = [&] {
            return FsmnVadManager::concatenateChunks(2'000'000, [&](int64_t, int64_t) {
                ++calls;
                return std::vector<float>(perChunk, 0.5f);
            });
        };
        // A chunk with no frames at all is no error: the walk ends with an empty result.
        if (perChunk == 0) {
            EXPECT_TRUE(body().empty());
            continue;
        }
        const auto error = caught<ASRError>(body);
        ASSERT_TRUE(error) << perChunk;
        EXPECT_EQ(error->errorCase(), ASRError::Case::processingFailed);
        EXPECT_NE(std::string(error->what()).find(" frames"), std::string::npos) << error->what();
        // The error has to come by the second call, before the walk can repeat itself.
        EXPECT_LE(calls, 2);
    }
}

TEST(FsmnVadTest, EmptyAudioCallsNoModel) {
    const harness::TempFolder folder("fsmn");
    auto preprocessor = testsupport::fsmnFeaturesBundle();
    // The preprocessor is set to fail when it predicts, so a call made for empty audio would
    // surface as an exception.
    preprocessor["failures"] = {{"prediction", 1}};
    FsmnVadManager manager(modelsIn(folder, preprocessor, testsupport::fsmnScoresBundle(kLevel)));
    EXPECT_TRUE(manager.detect(std::span<const float>{}).empty());
    // Ten real frames do throw, which shows that the failure was still armed during the empty
    // call.
    EXPECT_THROW(manager.detect(frames({{kLoud, 10}})), std::exception);
}

// Describes a model with one input and one output whose values are all 0.05. The output shape is
// fixed whatever the input is, so a test can give it a wrong name, too few rows or a missing
// dimension.
nlohmann::json constantBundle(const std::string& input, nlohmann::json inputShape, const std::string& output,
                              std::vector<int64_t> outputShape) {
    const std::vector<int64_t> defaultShape =
        input == "feats" ? std::vector<int64_t>{1, 512, 400} : std::vector<int64_t>{1, 160};
    nlohmann::json in = {{"name", input}, {"dataType", "float32"}, {"shape", defaultShape}};
    // A lower and an upper bound for each dimension, so that the input is accepted and only the
    // output is at fault.
    in["shapeRange"] = std::move(inputShape);
    return {{"functions",
             {{{"name", "main"},
               {"inputs", {in}},
               {"outputs", {{{"name", output}, {"dataType", "float32"}, {"shape", outputShape}}}},
               {"executor", {{"kind", "constant"}, {"params", {{"values", {{output, 0.05}}}}}}}}}}};
}

TEST(FsmnVadTest, OutputsThatDoNotFitFail) {
    const nlohmann::json anyWaveform = {{1, 1}, {1, -1}};
    const nlohmann::json anyFeats = {{1, 1}, {1, 4096}, {400, 400}};
    struct Case {
        std::string name;
        nlohmann::json preprocessor;
        nlohmann::json scorer;
        int64_t frameCount;
        std::string message;
    };
    // Each row breaks one agreement between the models. 99 score rows cannot cover 100 frames, and
    // {1, 512} has no dimension for the classes. With a hop of 100, the 488320 samples of 3052
    // frames give 4883 rows, more than the largest bucket takes.
    const std::vector<Case> cases = {
        {"no features", constantBundle("waveform", anyWaveform, "feature", {1, 1, 400}),
         testsupport::fsmnScoresBundle(kLevel), 10,
         "ASR processing failed: FSMN-VAD preprocessor produced no `features`"},
        {"no scores", testsupport::fsmnFeaturesBundle(), constantBundle("feats", anyFeats, "score", {1, 512, 2}), 10,
         "ASR processing failed: FSMN-VAD scorer produced no `scores`"},
        {"fewer rows than frames", testsupport::fsmnFeaturesBundle(),
         constantBundle("feats", anyFeats, "scores", {1, 99, 2}), 100,
         "ASR processing failed: FSMN-VAD scorer produced scores that do not cover 100 frames"},
        {"no class column", testsupport::fsmnFeaturesBundle(), constantBundle("feats", anyFeats, "scores", {1, 512}),
         100, "ASR processing failed: FSMN-VAD scorer produced scores that do not cover 100 frames"},
        {"more frames than the largest bucket", testsupport::fsmnFeaturesBundle(100),
         testsupport::fsmnScoresBundle(kLevel), 3052,
         "ASR processing failed: FSMN-VAD preprocessor produced 4883 frames; the scorer takes at most 3072"},
        {"narrow features", constantBundle("waveform", anyWaveform, "features", {1, 3, 2}),
         testsupport::fsmnScoresBundle(kLevel), 10, ""},
    };
    for (const auto& c : cases) {
        const harness::TempFolder folder("fsmn");
        FsmnVadManager manager(modelsIn(folder, c.preprocessor, c.scorer));
        const auto body = [&] { return manager.detect(frames({{kLoud, c.frameCount}})); };
        // An empty message marks the row that must succeed. Its three frames are too few to open a
        // segment, which takes 15, so the result is empty.
        if (c.message.empty()) {
            // Three frames of two values: only what the preprocessor gave is copied.
            EXPECT_TRUE(body().empty()) << c.name;
            continue;
        }
        const auto error = caught<ASRError>(body);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->what(), c.message) << c.name;
    }
}

class FsmnVadModelsTest : public ::testing::Test {
protected:
    harness::TempFolder folder_{"fsmn-models"};
    testsupport::LogCapture log_;
};

// With only the preprocessor on disk the folder does not count as complete, and load names the
// absent scorer without its file extension.
TEST_F(FsmnVadModelsTest, MissingModelIsNamed) {
    coreml::testing::writeBundle(folder_ / std::string(ModelNames::FsmnVad::preprocessorFile),
                                 testsupport::fsmnFeaturesBundle());
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder_.path()));
    const auto error = caught<ASRError>([&] { FsmnVadModels::load(folder_.path()); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "ASR processing failed: FSMN-VAD model not found: FsmnVad");
}

TEST_F(FsmnVadModelsTest, DownloadFetchesOnceAndAgainWhenForced) {
    // The data folder is redirected before the first download, so the cache lands inside the
    // test's own folder; the staging folder lies beside it and serves as the hub's content.
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", folder_.path().string());
    testsupport::LoopbackHubSession session;
    auto& hub = session.hub();
    const auto staging = folder_ / "staging";
    coreml::testing::writeBundle(staging / std::string(ModelNames::FsmnVad::preprocessorFile),
                                 testsupport::fsmnFeaturesBundle());
    coreml::testing::writeBundle(staging / std::string(ModelNames::FsmnVad::scorerFile),
                                 testsupport::fsmnScoresBundle(kLevel));
    hub.addFolder(std::string(remotePath(Repo::fsmnVad)), "main", staging);

    const auto folder = folder_ / "Vocalith" / "Models" / "fsmn-vad";
    const auto stray = folder / "stray.txt";
    EXPECT_EQ(FsmnVadModels::download(false), folder);
    EXPECT_TRUE(log_.contains("Downloading FSMN-VAD models from HuggingFace..."));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    // The request count after the first download is the yardstick: loading from the cache must
    // leave it unchanged, and a forced download must raise it.
    const auto fetched = hub.requests().size();
    EXPECT_GT(fetched, 0u);

    // A file the hub does not have. It lies in the cache during the load and must be gone after
    // the forced download, which shows that the folder is replaced and not merely written over.
    std::ofstream(stray) << "x";
    FsmnVadManager manager = FsmnVadManager::load();
    EXPECT_EQ(hub.requests().size(), fetched);
    EXPECT_TRUE(log_.contains("FSMN-VAD models already present at: " + folder.string()));
    EXPECT_EQ(manager.detect(frames({{kQuiet, 100}, {kLoud, 200}, {kQuiet, 300}})),
              (std::vector<FsmnVadSegment>{{790, 3130}}));

    EXPECT_EQ(FsmnVadModels::download(true), folder);
    EXPECT_GT(hub.requests().size(), fetched);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
}

}  // namespace
}  // namespace vocalith

/*
 * Checks how the diarizer's two models are obtained and how audio and embeddings are judged
 * usable. The model tests cover three ways in: from models already loaded, from local bundles, and
 * by download from a loopback hub that serves bundles written by the fixture. In each of the
 * latter two, the compute units asked for must reach both models. Tests that depend on the
 * environment set the variables for a scope, since the default configuration and folder follow
 * them. The validation tests are tables of samples or vectors with the verdict expected for each.
 */
#include "Vocalith/Diarizer/AudioValidation.hpp"
#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/Diarizer/DiarizerModels.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/ThreeVoiceKit.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

// Presence of CI decides, not its value: an empty string counts as set and leaves the GPU out, and
// only an unset variable, written as nullptr here, allows all units.
TEST(DiarizerModelsTest, DefaultConfigurationFollowsTheCIVariable) {
    const struct {
        const char* value;
        coreml::MLComputeUnits units;
    } cases[] = {
        {"", coreml::MLComputeUnits::cpuAndNeuralEngine},
        {"true", coreml::MLComputeUnits::cpuAndNeuralEngine},
        {nullptr, coreml::MLComputeUnits::all},
    };
    for (const auto& c : cases) {
        // Scoped to one pass of the loop, so each row's value is gone before the next is set. The
        // configuration must be read while it is alive.
        const harness::ScopedEnvironmentVariable ci("CI", c.value);
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, c.units) << (c.value ? c.value : "unset");
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

// Models are looked up by bundle file name, so a map with one of the two fails as a whole instead
// of giving a half-filled result. With both present the very same model objects come back, and the
// 0.5 is passed on as the compilation duration.
TEST(DiarizerModelsTest, AHubResultWithoutBothModelsFails) {
    const harness::TempFolder folder("diarizer-models");
    testsupport::writeDiarizerBundles(folder.path());
    const auto embedding = coreml::MLModel::load(folder / "wespeaker_v2.mlmodelc");
    const auto segmentation = coreml::MLModel::load(folder / "pyannote_segmentation.mlmodelc");
    const auto error = caught<DiarizerError>([&] {
        DiarizerModels::fromLoadedModels({{"wespeaker_v2.mlmodelc", embedding}}, 0.5);
    });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Failed to download required models.");
    const auto models = DiarizerModels::fromLoadedModels(
        {{"wespeaker_v2.mlmodelc", embedding}, {"pyannote_segmentation.mlmodelc", segmentation}}, 0.5);
    EXPECT_EQ(models.segmentationModel, segmentation);
    EXPECT_EQ(models.embeddingModel, embedding);
    EXPECT_EQ(models.compilationDuration, 0.5);
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST(DiarizerModelsTest, LocalBundlesLoadWithTheConfiguration) {
    const harness::TempFolder folder("diarizer-models");
    testsupport::writeDiarizerBundles(folder.path());
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const auto models =
        DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc", cpu);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_GE(models.compilationDuration, 0.0);
    EXPECT_TRUE(models.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"));
    // A missing local bundle surfaces as the model loader's own MLModelError, not as a
    // DiarizerError, so callers of load() have two error types to expect.
    EXPECT_THROW(DiarizerModels::load(folder / "missing.mlmodelc", folder / "wespeaker_v2.mlmodelc"),
                 coreml::MLModelError);
}

// Publishes both bundles on a loopback hub under the repository's own remote path and revision,
// where the download code asks for them. The staging folder is kept apart from the download
// targets, so files found in a target must have been fetched.
class DiarizerModelsDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto staging = folder_ / "staging";
        testsupport::writeDiarizerBundles(staging);
        hub_.addFolder(std::string(remotePath(Repo::diarizer)), std::string(revision(Repo::diarizer)), staging);
    }

    harness::TempFolder folder_{"diarizer-download"};
    testsupport::LoopbackHubSession session_;
    // Bound to the session's hub, so it must stay declared after session_, which members
    // initialize in order.
    testsupport::LoopbackHub& hub_ = session_.hub();
};

TEST_F(DiarizerModelsDownloadTest, TheHubFetchesIntoTheRepositoryFolder) {
    // Installed before the download starts, or the message looked for below would be missed.
    const auto sink = platform::MemoryLogSink::install();
    coreml::MLModelConfiguration gpu;
    gpu.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    const auto folder = folder_ / "models" / "speaker-diarization";
    const auto models = DiarizerModels::download(folder, gpu);
    EXPECT_TRUE(fs::exists(folder / "pyannote_segmentation.mlmodelc" / "standin.json"));
    EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc" / "standin.json"));
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    bool logged = false;
    for (const auto& record : sink->records()) logged = logged || record.message == "Checking for diarizer models...";
    EXPECT_TRUE(logged);
}

// Pointing XDG_DATA_HOME into the test folder keeps the default directory away from the user's
// real data. CI is unset as well, because the last check expects the default of all compute units,
// which a build server's CI variable would change.
TEST_F(DiarizerModelsDownloadTest, NoFolderMeansTheDefaultOne) {
    const harness::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder_ / "data").string());
    const harness::ScopedEnvironmentVariable ci("CI", nullptr);
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(),
              folder_ / "data" / "Vocalith" / "Models" / "speaker-diarization");
    const auto models = DiarizerModels::load();
    EXPECT_TRUE(fs::exists(DiarizerModels::defaultModelsDirectory() / "wespeaker_v2.mlmodelc" / "standin.json"));
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::all);
    // Runs with the bundles already in the default folder and must still return a usable model.
    const auto again = DiarizerModels::downloadIfNeeded();
    EXPECT_TRUE(again.segmentationModel);
}

// Durations count at 16 kHz: 8,000 samples are 0.5 s, and exactly 16,000 are long enough. Issues
// are compared as a list, so their order matters, and one recording can collect several, as the
// empty one does. The constant -0.5 passes, so loudness goes by magnitude and not by sign.
TEST(AudioValidationTest, DurationAndLoudness) {
    std::vector<float> tone(8000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * static_cast<float>(std::sin(0.1 * i));
    const struct {
        const char* name;
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    } cases[] = {
        {"short loud tone", tone, 0.5f, {"Audio too short (minimum 1 second)"}},
        {"nothing", {}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {"quiet", std::vector<float>(32000, 0.005f), 2.0f, {"Audio too quiet or silent"}},
        {"0.01 sums just below", std::vector<float>(32000, 0.01f), 2.0f, {"Audio too quiet or silent"}},
        {"loud enough", std::vector<float>(32000, 0.02f), 2.0f, {}},
        {"one second", std::vector<float>(16000, -0.5f), 1.0f, {}},
    };
    for (const auto& c : cases) {
        const auto result = AudioValidation::validateAudio(c.samples);
        EXPECT_EQ(result.durationSeconds, c.duration) << c.name;
        EXPECT_EQ(result.issues, c.issues) << c.name;
        EXPECT_EQ(result.isValid, c.issues.empty()) << c.name;
    }
}

// The finite vectors have lengths of about 0.071, 0.141 and 0.11, and the first alone is too weak.
// A NaN or an infinity rejects a vector however large its other values are, and an empty one is
// rejected too.
TEST(AudioValidationTest, Embeddings) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<float> embedding;
        bool valid;
    } cases[] = {
        {{0.05f, 0.05f}, false}, {{0.1f, 0.1f}, true},        {{1.0f, nan}, false}, {{}, false},
        {{inf, 0.0f}, false},    {{0.0f, 0.0f, 0.11f}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioValidation::validateEmbedding(c.embedding), c.valid);
}

}  // namespace
}  // namespace vocalith

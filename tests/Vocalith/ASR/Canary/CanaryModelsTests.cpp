#include "Vocalith/ASR/Canary/CanaryModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Vocalith/ASR/Canary/CanaryKit.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using testsupport::caught;

class CanaryModelsTest : public ::testing::Test {
protected:
    // Every precision's files on the hub.
    void serveAllPrecisions() {
        // Staging sits beside folder_, not in it, so what the hub offers never makes the local
        // folder look complete.
        const fs::path staging = temp_ / "staging";
        // All precisions share one staging folder, so a download has to pick out the files of the
        // precision it was asked for.
        for (CanaryPrecision precision : allCases<CanaryPrecision>()) canary_kit::writeModelFolder(staging, precision);
        hub_.addFolder(std::string(remotePath(Repo::canary1bV2)), "main", staging);
    }

    // Declared first because dataHome_ and folder_ are initialised from it; members are destroyed
    // in reverse order, so it also outlives them.
    harness::TempFolder temp_{"canary-models"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", temp_.path().string()};
    const fs::path folder_ = temp_ / "Vocalith" / "Models" / "canary-1b-v2";
    testsupport::LoopbackHubSession session_;
    // A reference into session_, which must therefore be declared before it.
    testsupport::LoopbackHub& hub_ = session_.hub();
    testsupport::LogCapture log_;
};

TEST_F(CanaryModelsTest, CompleteFolderIsUsedWithoutTheHub) {
    canary_kit::writeModelFolder(folder_, CanaryPrecision::fp16);
    EXPECT_EQ(CanaryModels::canaryDirectory(), folder_);
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), folder_);
    EXPECT_TRUE(log_.contains("Canary models already present at: " + folder_.string()));
    // Nothing was published in this test, so any request would mean the completeness check had
    // been bypassed.
    EXPECT_TRUE(hub_.requests().empty());
    const CanaryModels models = CanaryModels::downloadAndLoad(CanaryPrecision::fp16);
    EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder && models.projection);
    EXPECT_TRUE(log_.contains("Loaded Canary (encoder/decoder: fp16)"));
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CanaryModelsTest, MissingOrInterruptedFilesAreFetched) {
    serveAllPrecisions();
    struct Case {
        const char* name;
        void (*damage)(const fs::path& folder);
    };
    const Case cases[] = {
        {"missing bundle", [](const fs::path& f) { fs::remove_all(f / "Projection.mlmodelc"); }},
        {"missing vocabulary", [](const fs::path& f) { fs::remove(f / "vocab.json"); }},
        {"interrupted transfer",
         [](const fs::path& f) {
             // The bundle folder stays in place and only one file in it carries the unfinished
             // name, so checking that the bundle exists would not be enough.
             fs::rename(f / "Decoder.mlmodelc" / "standin.json", f / "Decoder.mlmodelc" / "standin.json.partial");
         }},
        {"bundle without its data", [](const fs::path& f) { fs::remove(f / "Encoder.mlmodelc" / "coremldata.bin"); }},
    };
    for (const Case& c : cases) {
        // Starts each case from a full folder with a single defect, whatever the previous download
        // left behind.
        fs::remove_all(folder_);
        canary_kit::writeModelFolder(folder_, CanaryPrecision::fp16);
        c.damage(folder_);
        EXPECT_FALSE(CanaryModels::modelsExist(folder_, CanaryPrecision::fp16)) << c.name;
        // The hub's request list grows across the cases, so only an increase over this count shows
        // that this case fetched something.
        const auto before = hub_.requests().size();
        EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), folder_) << c.name;
        EXPECT_GT(hub_.requests().size(), before) << c.name;
        EXPECT_TRUE(log_.contains("Downloading Canary models (fp16) from HuggingFace...")) << c.name;
        EXPECT_TRUE(log_.contains("Successfully downloaded Canary models")) << c.name;
        EXPECT_TRUE(CanaryModels::modelsExist(folder_, CanaryPrecision::fp16)) << c.name;
        EXPECT_NO_THROW(CanaryModels::load(folder_, CanaryPrecision::fp16)) << c.name;
    }
    // Only the precision asked for comes down.
    EXPECT_FALSE(fs::exists(folder_ / "EncoderInt8.mlmodelc"));
}

TEST_F(CanaryModelsTest, ForcedDownloadReplacesTheFolder) {
    serveAllPrecisions();
    canary_kit::writeModelFolder(folder_, CanaryPrecision::int8);
    // The folder is complete, so an unforced call would return early. The extra file is on no hub,
    // and its disappearance shows that the folder was replaced, not topped up.
    std::ofstream(folder_ / "stray.txt") << "x";
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8, true), folder_);
    EXPECT_FALSE(fs::exists(folder_ / "stray.txt"));
    EXPECT_TRUE(CanaryModels::modelsExist(folder_, CanaryPrecision::int8));
    EXPECT_FALSE(log_.contains("Canary models already present at: " + folder_.string()));
}

TEST_F(CanaryModelsTest, FilesOfAnotherPrecisionDoNotCount) {
    canary_kit::writeModelFolder(folder_, CanaryPrecision::int4);
    EXPECT_TRUE(CanaryModels::modelsExist(folder_, CanaryPrecision::int4));
    EXPECT_FALSE(CanaryModels::modelsExist(folder_, CanaryPrecision::int8));
    EXPECT_FALSE(CanaryModels::modelsExist(folder_, CanaryPrecision::fp16));
    // A folder that does not exist counts as incomplete and is not an error.
    EXPECT_FALSE(CanaryModels::modelsExist(temp_ / "nowhere", CanaryPrecision::int4));
}

TEST_F(CanaryModelsTest, ComputeUnitsPerPrecision) {
    using coreml::MLComputeUnits;
    // Only the encoder and decoder vary with the precision. For int8 both run on cpuOnly, while
    // the projection stays on cpuAndNeuralEngine and the preprocessor on cpuOnly in every round.
    const std::pair<CanaryPrecision, MLComputeUnits> cases[] = {
        {CanaryPrecision::int4, MLComputeUnits::cpuAndNeuralEngine},
        {CanaryPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
        {CanaryPrecision::int8, MLComputeUnits::cpuOnly},
    };
    for (const auto& [precision, units] : cases) {
        canary_kit::writeModelFolder(folder_, precision);
        const CanaryModels models = CanaryModels::load(folder_, precision);
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, units) << rawValue(precision);
        EXPECT_EQ(models.decoder->configuration().computeUnits, units) << rawValue(precision);
        EXPECT_EQ(models.projection->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(log_.contains("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")"));
    }
}

TEST_F(CanaryModelsTest, PackageIsCompiledAtLoad) {
    canary_kit::writeModelFolder(folder_, CanaryPrecision::fp16);
    // With the compiled bundle gone, load can only get the projection from the package written
    // next.
    fs::remove_all(folder_ / "Projection.mlmodelc");
    coreml::testing::writeBundle(folder_ / "Projection.mlpackage", canary_kit::projectionDescription());
    const CanaryModels models = CanaryModels::load(folder_, CanaryPrecision::fp16);
    ASSERT_TRUE(models.projection);
    EXPECT_TRUE(models.projection->modelDescription().outputDescriptionsByName.contains("logits"));
    EXPECT_FALSE(fs::exists(folder_ / "Projection.mlmodelc")) << "the compiled copy stays out of the folder";
}

TEST_F(CanaryModelsTest, LoadingStopsAtTheFirstMissingModel) {
    canary_kit::writeModelFolder(folder_, CanaryPrecision::fp16);
    fs::remove_all(folder_ / "Decoder.mlmodelc");
    // Two models are missing, yet the error names Decoder, which fixes the order: the decoder is
    // tried before the projection.
    fs::remove_all(folder_ / "Projection.mlmodelc");
    const auto error = caught<ASRError>([&] { CanaryModels::load(folder_, CanaryPrecision::fp16); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "ASR processing failed: Canary model not found: Decoder");

    // The encoder is loaded, not only looked for, before the decoder is.
    nlohmann::json failing = canary_kit::encoderDescription();
    failing["failures"] = {{"load", "broken encoder"}};
    coreml::testing::writeBundle(folder_ / "Encoder.mlmodelc", failing);
    EXPECT_THROW(CanaryModels::load(folder_, CanaryPrecision::fp16), coreml::MLModelError);

    canary_kit::writeModelFolder(folder_, CanaryPrecision::int8);
    // The int8 encoder has its own bundle name, and the error must give that name, not plain
    // Encoder.
    fs::remove_all(folder_ / "EncoderInt8.mlmodelc");
    const auto int8 = caught<ASRError>([&] { CanaryModels::load(folder_, CanaryPrecision::int8); });
    ASSERT_TRUE(int8);
    EXPECT_STREQ(int8->what(), "ASR processing failed: Canary model not found: EncoderInt8");
    // The summary line belongs to a finished load, so a load that threw must not have written it.
    EXPECT_FALSE(log_.contains("Loaded Canary (encoder/decoder: int8)"));
}

}  // namespace
}  // namespace vocalith

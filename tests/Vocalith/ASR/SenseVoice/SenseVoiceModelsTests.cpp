/*
 * Covers what happens before any audio is recognised: choosing an input length, naming the files
 * of each precision, loading them and downloading them. The precision decides which encoder file
 * is needed and on which compute units it runs, while preprocessor and vocabulary are shared. The
 * download test publishes all encoders on a local hub and counts requests to see what was fetched,
 * then repeats the download with the folder complete and with another precision.
 */
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Vocalith/Repo.hpp"
#include "tests/Vocalith/ASR/Shared/BatchHub.hpp"
#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using coreml::MLComputeUnits;
using Precision = SenseVoiceEncoderPrecision;

// The smallest bucket that holds the frames wins, and an exact fit counts: 128 stays at 128, 600
// passes 512 and takes 1024. Beyond the largest bucket the largest is returned, so 4000 gives 1800
// and the caller has to shorten its input. An empty list falls back to 1800 instead of failing.
TEST(SenseVoiceConfiguration, BucketsAndPrecisions) {
    const struct {
        int64_t frames;
        int bucket;
    } cases[] = {{100, 128}, {128, 128}, {600, 1024}, {1024, 1024}, {4000, 1800}};
    for (const auto& c : cases) EXPECT_EQ(SenseVoiceConfig::pickBucket(c.frames), c.bucket) << c.frames;
    EXPECT_EQ(SenseVoiceConfig::pickBucket(5, {}), 1800);
    EXPECT_EQ(SenseVoiceConfig::pickBucket(500, {100, 300}), 300);
    EXPECT_EQ(SenseVoiceConfig::maxFrames(), 1800);
    EXPECT_EQ(SenseVoiceConfig::maxFrames({}), 1800);

    EXPECT_EQ(senseVoiceEncoderPrecision("fp32"), Precision::fp32);
    // Precision names are matched with their case, and an unknown one gives nullopt, not a
    // default.
    EXPECT_EQ(senseVoiceEncoderPrecision("FP32"), std::nullopt);
    EXPECT_EQ(senseVoiceEncoderPrecision("int8"), Precision::int8);
    EXPECT_EQ(senseVoiceEncoderPrecision("fp16"), Precision::fp16);

    const struct {
        Precision precision;
        std::string encoder;
    } sets[] = {{Precision::fp16, "SenseVoiceSmall.mlmodelc"},
                {Precision::int8, "SenseVoiceSmall_int8.mlmodelc"},
                {Precision::fp32, "SenseVoiceSmall_fp32.mlmodelc"}};
    // Exactly one encoder is listed for each precision, so a folder counts as complete without the
    // other two.
    for (const auto& s : sets)
        EXPECT_EQ(SenseVoiceModels::requiredFiles(s.precision),
                  (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", s.encoder, "vocab.json"}));
}

TEST(SenseVoiceModelSet, LoadsEachPrecisionWithItsComputeUnits) {
    harness::TempFolder folder("sensevoice-models");
    const struct {
        Precision precision;
        std::string name;
        MLComputeUnits units;
    } cases[] = {{Precision::fp16, "fp16", MLComputeUnits::cpuAndNeuralEngine},
                 {Precision::int8, "int8", MLComputeUnits::cpuAndNeuralEngine},
                 {Precision::fp32, "fp32", MLComputeUnits::all}};
    // Each precision is written to a folder of its own, which makes the checks for the other two
    // meaningful. The preprocessor stays on the CPU throughout; only the encoder's units vary.
    for (const auto& c : cases) {
        batch_kit::writeSenseVoiceFolder(folder / c.name, {.precision = c.name});
        EXPECT_TRUE(SenseVoiceModels::modelsExist(folder / c.name, c.precision));
        // Created anew in each round, so exactly one load message is expected every time.
        const testsupport::LogCapture log;
        const auto models = SenseVoiceModels::load(folder / c.name, c.precision);
        EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits, c.units) << c.name;
        EXPECT_EQ(log.messages("Loaded SenseVoice"),
                  (std::vector<std::string>{"Loaded SenseVoice (encoder: " + c.name + ", vocab: 19)"}));
        for (const auto& other : cases)
            if (other.precision != c.precision) {
                EXPECT_FALSE(SenseVoiceModels::modelsExist(folder / c.name, other.precision));
                const auto error =
                    testsupport::caught<ASRError>([&] { SenseVoiceModels::load(folder / c.name, other.precision); });
                ASSERT_TRUE(error);
                // rfind with position 0 matches only at the start, so this is a prefix test. It
                // stops before the suffix, which differs between the encoders.
                EXPECT_EQ(std::string(error->what())
                              .rfind("ASR processing failed: SenseVoice model not found: SenseVoiceSmall", 0),
                          0u);
            }
    }
    // Keys that are not decimal numbers give an empty vocabulary, not an error.
    folder.write("fp16/vocab.json", R"({"<|en|>": "1", "x": "y"})");
    EXPECT_TRUE(SenseVoiceModels::load(folder / "fp16", Precision::fp16).vocabulary.empty());
}

TEST(SenseVoiceDownload, FetchesOnlyTheChosenEncoderAndNothingForACompleteFolder) {
    batch_kit::HubScope scope;
    // All three encoders are available on the hub, so one that is absent from the target folder
    // was not requested, rather than not found.
    const fs::path staging = scope.folder() / "staging";
    for (const char* precision : {"fp16", "int8", "fp32"})
        batch_kit::writeSenseVoiceFolder(staging, {.precision = precision});
    batch_kit::publish(scope.hub(), std::string(remotePath(Repo::senseVoiceSmall)), staging);

    const fs::path folder = scope.modelsRoot() / "sensevoice-small";
    const testsupport::LogCapture log;
    auto manager = SenseVoiceManager::load(Precision::int8);
    // The default selectors: language 0, text normalisation 15.
    const auto result = manager->transcribeDetailed(programkit::batch_kit::render({{0, 2}, {1, 2}}));
    EXPECT_EQ(result.text, "hello world");
    EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "NEUTRAL", "Speech", "withitn"}));
    EXPECT_TRUE(fs::exists(folder / "SenseVoiceSmall_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall_fp32.mlmodelc"));
    // The count after the first download is the baseline for both checks below.
    const auto fetched = scope.hub().requests().size();

    // With the int8 set complete, the call returns the folder without a single request.
    EXPECT_EQ(SenseVoiceModels::download(Precision::int8), folder);
    EXPECT_EQ(scope.hub().requests().size(), fetched);
    EXPECT_EQ(log.messages("SenseVoice models already present"),
              (std::vector<std::string>{"SenseVoice models already present at: " + folder.string()}));

    // Another precision fetches its own encoder only.
    EXPECT_EQ(SenseVoiceModels::download(Precision::fp32), folder);
    // The folder now exists but lacks the fp32 encoder, so the check has to look at the files of
    // the precision asked for, not at the folder alone.
    EXPECT_GT(scope.hub().requests().size(), fetched);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, Precision::fp32));
    EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall.mlmodelc"));
    EXPECT_EQ(log.messages("Successfully downloaded SenseVoice").size(), 1u);
}

}  // namespace

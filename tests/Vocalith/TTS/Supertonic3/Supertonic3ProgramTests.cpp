// The Supertonic-3 engine over its models written as ML programs (SupertonicProgramWriter.hpp): they
// declare what the stand-ins declare, the engine fetches them from the hub and speaks through the
// runtime what it speaks through the stand-ins, dynamic and bucketed, and one call of two programs
// matches a float64 reference of the same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/SpokenWav.hpp"
#include "tests/Vocalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/supertonic/SupertonicProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef VOCALITH_SUPERTONIC3_FIXTURES
#error "VOCALITH_SUPERTONIC3_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using vocalith::Supertonic3Manager;
using VE = vocalith::Supertonic3VectorEstimator;
using Q = vocalith::Supertonic3Quantization;

class Supertonic3ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("supertonic-program-twin");
        supertonic_tests::RepoScript script;
        script.record = false;
        supertonic_tests::writeRepo(standIns(), script);
        programkit::writeSupertonicPrograms(programs());
        for (const char* file : {"tts.json", "unicode_indexer.json"})
            fs::copy_file(standIns() / file, programs() / file);
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path standIns() { return folder_->path() / "standins" / "supertonic-3"; }
    static fs::path programs() { return folder_->path() / "programs"; }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    const vocalith::Supertonic3VoiceStyle voice_ = supertonic_tests::testVoice();
};

TEST_F(Supertonic3ProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(), programs()), "");
}

// One latent element when both of its draws are `u`, as the engine draws it.
float supertonicProgramNoiseOf(float u) {
    return std::sqrt(-2.0f * std::log(std::max(u, 0.0001f))) * std::cos(6.283185f * u);
}

// Fetched from the hub, the dynamic and the bucketed estimators speak, through the runtime, what the
// stand-ins speak on the same draws: every sample the noise plus the steps, chunks joined by
// silence, for a latent of each bucket's length. Without an injected source every synthesis draws
// fresh noise. Each model file is fetched once, and each bucket's loaded on its first use only.
TEST_F(Supertonic3ProgramTest, TheHubServesProgramsThatSpeakWhatTheStandInsSpeak) {
    const auto half = [] { return vocalith::Supertonic3LatentSampler::UniformSource([] { return 0.5f; }); };
    // "Hi" 12 scalars (15 frames of 8 samples at 1000 Hz: bucket 128); a paragraph of 70 characters
    // at half speed, 79 scalars of 20 ms (198 frames: bucket 256); two chunks.
    const std::string paragraph(70, 'a');
    struct Row {
        std::string text;
        float speed;
    };
    const std::vector<Row> rows{{"Hi", 1.0f}, {paragraph, 0.5f}, {"Hi. Bye.\n\nAgain", 1.0f}, {"Hi", 1.0f}};
    for (const VE option : {VE::dynamic(Q::int8), VE::aneBucketed(Q::int6)}) {
        SCOPED_TRACE(option.downloadVariant().value_or("fp16"));
        testsupport::LoopbackHubSession session;
        session.publish(vocalith::Repo::supertonic3, programs());
        const harness::TempFolder root("supertonic-program-hub");
        testsupport::LogCapture log;
        Supertonic3Manager runtime(root.path(), MLComputeUnits::cpuOnly, option);
        runtime.setUniformSource(half);
        runtime.initialize();
        Supertonic3Manager standIn(standIns().parent_path(), MLComputeUnits::cpuOnly, option);
        standIn.setUniformSource(half);
        standIn.initialize();
        for (const auto& entry : fs::recursive_directory_iterator(root.path()))
            EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

        for (const auto& row : rows) {
            SCOPED_TRACE(row.text);
            const auto spoken = runtime.synthesize(row.text, "en", voice_, 3, row.speed, 0.05f);
            const auto expected = standIn.synthesize(row.text, "en", voice_, 3, row.speed, 0.05f);
            EXPECT_EQ(spoken.samples, expected.samples);
            EXPECT_EQ(spoken.duration, expected.duration);
            ASSERT_FALSE(spoken.samples.empty());
            const auto voiced = std::count(spoken.samples.begin(), spoken.samples.end(), spoken.samples.front());
            EXPECT_EQ(spoken.samples.front(), supertonicProgramNoiseOf(0.5f) + 3.0f);
            EXPECT_EQ(static_cast<std::size_t>(voiced) +
                          static_cast<std::size_t>(std::count(spoken.samples.begin(), spoken.samples.end(), 0.0f)),
                      spoken.samples.size());
            // The test repository's 1000 Hz: the WAV holds every sample at that rate.
            ASSERT_NO_FATAL_FAILURE(vocalith::spokenwav::expectSixteenBitWav(spoken.samples, 1000));
            // Each chunk cut to its duration's whole samples.
            EXPECT_NEAR(static_cast<double>(spoken.samples.size()), spoken.duration * 1000.0, 3.0);
        }
        const auto lines = log.lines("Supertonic3ModelStore", platform::LogType::info);
        const auto loaded = [&](const std::string& file) {
            return std::count(lines.begin(), lines.end(), "Loaded " + file);
        };
        if (option.kind == VE::Kind::aneBucketed) {
            // Once by each manager.
            EXPECT_EQ(loaded("VectorEstimatorVariants/VectorEstimator_v2_L128_int6.mlmodelc"), 2);
            EXPECT_EQ(loaded("VectorEstimatorVariants/VectorEstimator_v2_L256_int6.mlmodelc"), 2);
            EXPECT_EQ(loaded("VectorEstimatorVariants/VectorEstimator_v2_L512_int6.mlmodelc"), 0);
        } else {
            EXPECT_EQ(loaded("VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"), 2);
        }
        for (const char* file : {"TextEncoder_v2.mlmodelc", "Vocoder.mlmodelc"}) {
            EXPECT_EQ(loaded(file), 2) << file;
            const std::string program = testsupport::LoopbackHub::resolvePath(
                std::string(vocalith::remotePath(vocalith::Repo::supertonic3)),
                std::string(vocalith::revision(vocalith::Repo::supertonic3)), std::string(file) + "/model.mil");
            EXPECT_EQ(session.hub().requestCount(program), 1) << program;
        }
    }

    testsupport::LoopbackHubSession session;
    session.publish(vocalith::Repo::supertonic3, programs());
    const harness::TempFolder root("supertonic-program-fresh");
    Supertonic3Manager fresh(root.path(), MLComputeUnits::cpuOnly, VE::dynamic(Q::int4));
    fresh.initialize();
    const auto first = fresh.synthesize("Hi", "en", voice_, 2, 1.0f, 0.0f);
    const auto second = fresh.synthesize("Hi", "en", voice_, 2, 1.0f, 0.0f);
    ASSERT_EQ(first.samples.size(), second.samples.size());
    EXPECT_NE(first.samples, second.samples);
}

// The formula inputs of fixtures/make_supertonic3_reference.py, fed as float32: the duration of a
// mask of 37 ones (0.37 s, 1e-2 per one) and one step of the 128 bucket's estimator on noise of
// sines under a mask of 100 frames are within fp32 rounding of float64.
TEST_F(Supertonic3ProgramTest, OneCallOfTwoProgramsMatchesTheFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_SUPERTONIC3_FIXTURES) / "supertonic3_reference.json"));
    const auto f32 = MLMultiArrayDataType::float32;
    const auto textIds =
        testsupport::formulaArray({1, 128}, MLMultiArrayDataType::int32, [](int64_t i) { return i < 37 ? 60 + i : 0; });
    const auto textMask = testsupport::formulaArray({1, 1, 128}, f32, [](int64_t i) { return i < 37 ? 1.0 : 0.0; });
    const auto duration = coreml::MLModel::load(programs() / "DurationPredictor_v2.mlmodelc")
                              ->prediction(MLDictionaryFeatureProvider(
                                  {{"text_ids", testsupport::arrayFeatureValue(textIds)},
                                   {"text_mask", testsupport::arrayFeatureValue(textMask)},
                                   {"style_dp", testsupport::arrayFeatureValue(testsupport::formulaArray(
                                                    {1, 8, 16}, f32, [](int64_t) { return 0.25; }))}}))
                              ->featureValue("duration")
                              ->multiArrayValue();
    ASSERT_EQ(duration->shape(), std::vector<int64_t>{1});
    EXPECT_NEAR(duration->valueAt(0), reference.at("duration").get<double>(), 1e-7);

    const auto noisy =
        testsupport::formulaArray({1, 4, 128}, f32, [](int64_t i) { return std::sin(0.37 * static_cast<double>(i)); });
    const auto mask = testsupport::formulaArray({1, 1, 128}, f32, [](int64_t t) { return t < 100 ? 1.0 : 0.0; });
    const auto estimator =
        coreml::MLModel::load(programs() / "VectorEstimatorVariants" / "VectorEstimator_v2_L128_int8.mlmodelc");
    const auto out = estimator->prediction(MLDictionaryFeatureProvider(
        {{"noisy_latent", testsupport::arrayFeatureValue(noisy)},
         {"text_emb",
          testsupport::arrayFeatureValue(testsupport::formulaArray({1, 256, 128}, f32, [](int64_t) { return 0.0; }))},
         {"style_ttl",
          testsupport::arrayFeatureValue(testsupport::formulaArray({1, 50, 256}, f32, [](int64_t) { return 0.5; }))},
         {"latent_mask", testsupport::arrayFeatureValue(mask)},
         {"text_mask", testsupport::arrayFeatureValue(textMask)},
         {"current_step",
          testsupport::arrayFeatureValue(testsupport::formulaArray({1}, f32, [](int64_t) { return 0.0; }))},
         {"total_step",
          testsupport::arrayFeatureValue(testsupport::formulaArray({1}, f32, [](int64_t) { return 1.0; }))}}));
    const auto denoised = out->featureValue("denoised_latent")->multiArrayValue();
    const auto expected = reference.at("denoised_latent").get<std::vector<double>>();
    ASSERT_EQ(denoised->shape(), (std::vector<int64_t>{1, 4, 128}));
    ASSERT_EQ(expected.size(), 512u);
    for (int64_t i = 0; i < 512; ++i)
        ASSERT_NEAR(denoised->valueAt(i), expected[static_cast<std::size_t>(i)], 1e-7) << "element " << i;
}

}  // namespace

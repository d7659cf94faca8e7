// The Verdane engine over its models written as ML programs (VerdaneProgramWriter.hpp): they declare
// what the stand-ins declare, the engine fetches them from the hub and speaks through the runtime
// what it speaks through the stand-ins, through every frame bucket, and one encoder call matches a
// float64 reference of the same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/Verdane/Assets/VerdaneModelStore.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSynthesizer.hpp"
#include "Vocalith/TTS/Verdane/VerdaneManager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/SpokenWav.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/programkit/compact/VerdaneProgramWriter.hpp"
#include "tests/support/compact/VerdaneStandIns.hpp"
#include "tests/support/g2p/G2PFiles.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef VOCALITH_VERDANE_FIXTURES
#error "VOCALITH_VERDANE_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using vocalith::VerdaneManager;
using vocalith::VerdaneVariant;

constexpr const char* kVerdaneProgramLexicon =
    R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "o", "ʊ"]}, "caseSensitive": {}})";

class VerdaneProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("verdane-program-twin");
        for (const auto variant : {VerdaneVariant::micro, VerdaneVariant::nano}) {
            programkit::writeVerdanePrograms(programs(variant), variant);
            testsupport::writeVerdaneModels(standIns(variant), variant);
        }
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path programs(VerdaneVariant variant) {
        return folder_->path() / "programs" / std::string(vocalith::VerdaneVariants::rawValue(variant));
    }
    static fs::path standIns(VerdaneVariant variant) {
        return folder_->path() / "standins" / std::string(vocalith::VerdaneVariants::rawValue(variant));
    }
    // A models root with the English front end and, with `models`, that folder as the variant's.
    static fs::path modelsRoot(const harness::TempFolder& root, VerdaneVariant variant,
                               const std::optional<fs::path>& models) {
        const fs::path folder = root / "Models";
        testsupport::writeEnglishG2PFiles(folder);
        std::ofstream(folder / "kokoro" / "us_lexicon_cache.json") << kVerdaneProgramLexicon;
        if (models) {
            const fs::path variantFolder =
                folder / "verdane-v2-coreml" / std::string(vocalith::VerdaneVariants::rawValue(variant));
            fs::create_directories(variantFolder.parent_path());
            fs::copy(*models, variantFolder, fs::copy_options::recursive);
        }
        return folder;
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    harness::ScopedEnvironmentVariable home_{"HOME", nullptr};
};

TEST_F(VerdaneProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    for (const auto variant : {VerdaneVariant::micro, VerdaneVariant::nano}) {
        SCOPED_TRACE(std::string(vocalith::VerdaneVariants::rawValue(variant)));
        EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(variant), programs(variant)), "");
    }
}

// Fetched from the hub, the micro programs speak text and long IPA (two chunks) exactly as the
// stand-ins do with the same seed and noise; another seed moves the noise; the encoder and each
// bucket are fetched and loaded once.
TEST_F(VerdaneProgramTest, TheHubServesProgramsThatSpeakWhatTheStandInsSpeak) {
    testsupport::LoopbackHubSession session;
    session.publish(vocalith::Repo::verdaneMicro, programs(VerdaneVariant::micro),
                    std::string(*vocalith::subPath(vocalith::Repo::verdaneMicro)));
    const harness::TempFolder runtimeRoot("verdane-program-hub"), standInRoot("verdane-program-standins");
    testsupport::LogCapture log;
    VerdaneManager runtime(VerdaneVariant::micro, modelsRoot(runtimeRoot, VerdaneVariant::micro, std::nullopt),
                           MLComputeUnits::cpuOnly, 0.667f, 1.0f);
    VerdaneManager standIn(VerdaneVariant::micro,
                           modelsRoot(standInRoot, VerdaneVariant::micro, standIns(VerdaneVariant::micro)),
                           MLComputeUnits::cpuOnly, 0.667f, 1.0f);
    runtime.initialize();
    standIn.initialize();
    for (const auto& entry : fs::recursive_directory_iterator(runtimeRoot.path() / "Models" / "verdane-v2-coreml"))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    std::string longIpa;
    for (int i = 0; i < 90; ++i) longIpa += "b\u0259 ";
    for (int pass = 0; pass < 2; ++pass) {
        const auto hello = runtime.synthesizeText("hello", 7);
        EXPECT_EQ(hello, standIn.synthesizeText("hello", 7));
        const auto chunks = runtime.synthesizeIpa(longIpa, 7);
        EXPECT_EQ(chunks, standIn.synthesizeIpa(longIpa, 7));
        ASSERT_FALSE(hello.empty());
        ASSERT_NO_FATAL_FAILURE(vocalith::spokenwav::expectSixteenBitWav(hello, VerdaneManager::sampleRate));
        // Whole frames of 256 samples.
        EXPECT_EQ(hello.size() % 256, 0u);
    }
    EXPECT_NE(runtime.synthesizeText("hello", 8), runtime.synthesizeText("hello", 7));

    const auto lines = log.lines("VerdaneModelStore", platform::LogType::info);
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("Verdane micro synthesizer bucket f256 loaded"), 2);  // once by each manager
    const std::string encoder = testsupport::LoopbackHub::resolvePath(
        std::string(vocalith::remotePath(vocalith::Repo::verdaneMicro)),
        std::string(vocalith::revision(vocalith::Repo::verdaneMicro)), "micro/encoder.mlmodelc/model.mil");
    EXPECT_EQ(session.hub().requestCount(encoder), 1);
}

// Token runs of every bucket's length, through the nano programs and the nano stand-ins: the same
// samples, as many as the frames' (3 per token here), each bucket loaded once.
TEST_F(VerdaneProgramTest, EveryFrameBucketSpeaksWhatItsStandInSpeaks) {
    const harness::TempFolder runtimeRoot("verdane-program-buckets"), standInRoot("verdane-standin-buckets");
    const auto storeOver = [](const fs::path& models) {
        auto store =
            std::make_shared<vocalith::VerdaneModelStore>(VerdaneVariant::nano, models, MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return store;
    };
    const vocalith::VerdaneSynthesizer runtime(
        storeOver(modelsRoot(runtimeRoot, VerdaneVariant::nano, programs(VerdaneVariant::nano))), VerdaneVariant::nano);
    const vocalith::VerdaneSynthesizer standIn(
        storeOver(modelsRoot(standInRoot, VerdaneVariant::nano, standIns(VerdaneVariant::nano))), VerdaneVariant::nano);
    testsupport::LogCapture log;
    // Id 44 lasts 3 frames: 80 tokens are 240 frames (bucket 256), … 400 are 1200 (bucket 2048).
    for (const int tokens : {80, 120, 160, 200, 250, 290, 330, 400, 85}) {
        SCOPED_TRACE(tokens);
        const std::vector<std::int32_t> ids(static_cast<std::size_t>(tokens), 44);
        const auto spoken = runtime.synthesize(ids, 0.5f, 1.0f, 3);
        EXPECT_EQ(spoken, standIn.synthesize(ids, 0.5f, 1.0f, 3));
        EXPECT_EQ(spoken.size(), static_cast<std::size_t>(3 * tokens * 256));
    }
    const auto lines = log.lines("VerdaneModelStore", platform::LogType::info);
    for (const int bucket : vocalith::VerdaneConstants::frameBuckets)
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Verdane nano synthesizer bucket f" + std::to_string(bucket) + " loaded"),
                  2)
            << bucket;
}

// The formula ids of fixtures/make_verdane_reference.py: the encoder's prior means and log-durations
// are within fp32 rounding of float64 (a duration one frame off moves a log-duration by 0.4 or more).
TEST_F(VerdaneProgramTest, OneEncoderCallMatchesTheFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_VERDANE_FIXTURES) / "verdane_reference.json"));
    auto tokens = coreml::MLMultiArray::make({1, 512}, coreml::MLMultiArrayDataType::int32);
    auto mask = coreml::MLMultiArray::make({1, 1, 512}, coreml::MLMultiArrayDataType::float32);
    for (int64_t j = 0; j < 512; ++j) {
        tokens->setValue(j, j < 300 ? static_cast<double>((j * 37) % 178) : 0.0);
        mask->setValue(j, j < 300 ? 1.0 : 0.0);
    }
    const auto encoder = coreml::MLModel::load(programs(VerdaneVariant::nano) / "encoder.mlmodelc");
    const auto out = encoder->prediction(
        coreml::MLDictionaryFeatureProvider({{"tokens", coreml::MLFeatureValue::featureValueWithMultiArray(tokens)},
                                             {"x_mask", coreml::MLFeatureValue::featureValueWithMultiArray(mask)}}));
    const auto means = out->featureValue("m_p")->multiArrayValue();
    const auto logw = out->featureValue("logw")->multiArrayValue();
    const auto expectedMeans = reference.at("m_p").get<std::vector<double>>();
    const auto expectedLogw = reference.at("logw").get<std::vector<double>>();
    ASSERT_EQ(means->shape(), (std::vector<int64_t>{1, 128, 512}));
    ASSERT_EQ(logw->shape(), (std::vector<int64_t>{1, 512}));
    ASSERT_EQ(expectedMeans.size(), 512u);
    ASSERT_EQ(expectedLogw.size(), 512u);
    for (int64_t c = 0; c < 128; c += 31)
        for (int64_t j = 0; j < 512; ++j)
            ASSERT_NEAR(means->valueAt(c * 512 + j), expectedMeans[static_cast<std::size_t>(j)], 1e-7) << c << " " << j;
    for (int64_t j = 0; j < 512; ++j)
        ASSERT_NEAR(logw->valueAt(j), expectedLogw[static_cast<std::size_t>(j)], 1e-6) << j;
}

}  // namespace

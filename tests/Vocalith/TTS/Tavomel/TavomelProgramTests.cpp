// The Tavomel engine (versions 1.2 and 1.0) over its models written as ML programs (TavomelProgramWriter.hpp):
// they declare what the stand-ins declare, the engine fetches them from the hub and speaks through
// the runtime what it speaks through the stand-ins, and one acoustic call matches a float64
// reference of the same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/Tavomel/TavomelManager.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/SpokenWav.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/PredictionSeam.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/compact/TavomelStandIns.hpp"
#include "tests/support/g2p/G2PFiles.hpp"
#include "tests/support/kokoro/KokoroKit.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/compact/TavomelProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#ifndef VOCALITH_TAVOMEL_FIXTURES
#error "VOCALITH_TAVOMEL_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using vocalith::TavomelManager;
using vocalith::TavomelVariant;
using vocalith::TavomelVersion;
using vocalith::TavomelVoice;

class TavomelProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("tavomel-program-twin");
        testsupport::TavomelKitScript script;
        script.noiseGain = 1.0;  // seeds show in the audio
        for (const auto version : {TavomelVersion::v12, TavomelVersion::v10}) {
            testsupport::writeTavomelModels(standIns(version), version, script);
            programkit::writeTavomelPrograms(programs(version), version, script.noiseGain);
            for (const auto& folder : {standIns(version), programs(version)})
                testsupport::writeKokoroVocab(folder / "vocab.json", testsupport::kokoroLetterVocab());
        }
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static std::string pairFolder(TavomelVersion version) {
        return std::string(*vocalith::subPath(vocalith::TavomelVariants::repo(TavomelVariant::int8, version)));
    }
    static fs::path programs(TavomelVersion version) { return folder_->path() / "programs" / pairFolder(version); }
    static fs::path standIns(TavomelVersion version) { return folder_->path() / "standins" / pairFolder(version); }
    // A models root with the English front end and, with `models`, that folder as the pair's.
    static fs::path modelsRoot(const harness::TempFolder& root, TavomelVersion version,
                               const std::optional<fs::path>& models) {
        const fs::path folder = root / "Models";
        testsupport::writeEnglishG2PFiles(folder);
        for (const char* lexicon : {"us_lexicon_cache.json", "gb_lexicon_cache.json"})
            std::ofstream(folder / "kokoro" / lexicon)
                << R"({"lower": {"hello": ["h", "e", "l", "o"]}, "caseSensitive": {}})";
        if (models) {
            const fs::path pair = folder / "tavomel-8m-coreml" / pairFolder(version);
            fs::create_directories(pair.parent_path());
            fs::copy(*models, pair, fs::copy_options::recursive);
        }
        return folder;
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
    harness::ScopedEnvironmentVariable home_{"HOME", nullptr};
};

// Version 1.0's stand-ins declare an optional "voice" only to refuse a stray one; its programs take
// none, as its models do.
TEST_F(TavomelProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(TavomelVersion::v12), programs(TavomelVersion::v12)),
              "");
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(TavomelVersion::v10), programs(TavomelVersion::v10)),
              "TavomelAcoustic.mlmodelc: input \"voice\" is missing");
}

// Samples within fp32 rounding of the stand-in's (the kit adds the noise in float64).
void expectTavomelAlike(const std::vector<float>& runtime, const std::vector<float>& standIn) {
    ASSERT_EQ(runtime.size(), standIn.size());
    for (std::size_t i = 0; i < runtime.size(); ++i)
        ASSERT_NEAR(runtime[i], standIn[i], 1e-6 * (1.0 + std::abs(standIn[i]))) << "sample " << i;
}

// Fetched from the hub, the programs of each version speak text and long phonemes (two chunks) as
// the stand-ins do with each voice of the version and the same seed; another seed moves the noise; a stop requested
// before the call ends it without audio; the models are fetched once.
TEST_F(TavomelProgramTest, TheHubServesProgramsThatSpeakWhatTheStandInsSpeak) {
    for (const auto version : {TavomelVersion::v12, TavomelVersion::v10}) {
        SCOPED_TRACE(pairFolder(version));
        const vocalith::Repo repo = vocalith::TavomelVariants::repo(TavomelVariant::int8, version);
        testsupport::LoopbackHubSession session;
        session.publish(repo, programs(version), pairFolder(version));
        const harness::TempFolder runtimeRoot("tavomel-program-hub"), standInRoot("tavomel-program-standins");
        TavomelManager runtime(version, TavomelVariant::int8, modelsRoot(runtimeRoot, version, std::nullopt),
                               MLComputeUnits::cpuOnly);
        TavomelManager standIn(version, TavomelVariant::int8, modelsRoot(standInRoot, version, standIns(version)),
                               MLComputeUnits::cpuOnly);
        runtime.initialize();
        standIn.initialize();
        for (const auto& entry : fs::recursive_directory_iterator(runtimeRoot.path() / "Models" / "tavomel-8m-coreml"))
            EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

        const std::string longPhonemes(600, 'a');
        ASSERT_FALSE(runtime.voices().empty());
        for (const TavomelVoice voice : runtime.voices()) {
            const auto hello = runtime.synthesize("hello", voice, 1.0f, 5);
            expectTavomelAlike(hello, standIn.synthesize("hello", voice, 1.0f, 5));
            expectTavomelAlike(runtime.synthesizePhonemes(longPhonemes, voice, 1.0f, 5),
                               standIn.synthesizePhonemes(longPhonemes, voice, 1.0f, 5));
            ASSERT_FALSE(hello.empty());
            // 600 samples a frame, 2 frames an id.
            EXPECT_EQ(hello.size() % 1200, 0u);
            ASSERT_NO_FATAL_FAILURE(
                vocalith::spokenwav::expectSixteenBitWav(hello, vocalith::TavomelConstants::sampleRate));
        }
        EXPECT_NE(runtime.synthesize("hello", TavomelVoice::afHeart, 1.0f, 6),
                  runtime.synthesize("hello", TavomelVoice::afHeart, 1.0f, 5));
        std::stop_source stop;
        stop.request_stop();
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>(
            [&] { runtime.synthesizePhonemes(longPhonemes, TavomelVoice::afHeart, 1.0f, 5, stop.get_token()); }));
        for (const char* file :
             {"TavomelText.mlmodelc/model.mil", "TavomelAcoustic.mlmodelc/model.mil", "vocab.json"}) {
            const std::string path = testsupport::LoopbackHub::resolvePath(std::string(vocalith::remotePath(repo)),
                                                                           std::string(vocalith::revision(repo)),
                                                                           pairFolder(version) + "/" + file);
            EXPECT_EQ(session.hub().requestCount(path), 1) << path;
        }
    }
}

// The formula inputs of fixtures/make_tavomel_reference.py, fed as float32: one acoustic call of 7
// frames is within fp32 rounding of float64 (a sample of another frame is off by 1e-3 or more).
// A stop asked from inside the acoustic model's prediction ends it (it would run for hours else) and
// the call with a cancellation; the engine then speaks as one never stopped.
TEST_F(TavomelProgramTest, AStopInsideTheAcousticPredictionEndsTheCall) {
    const auto version = TavomelVersion::v12;
    const harness::TempFolder root("tavomel-program-seam");
    const fs::path models = modelsRoot(root, version, programs(version));
    testsupport::markForPredictionSeam(models / "tavomel-8m-coreml" / pairFolder(version) / "TavomelAcoustic.mlmodelc");
    TavomelManager runtime(version, TavomelVariant::int8, models, MLComputeUnits::cpuOnly);
    runtime.initialize();
    const TavomelVoice voice = runtime.voices().front();
    {
        std::stop_source stop;
        const testsupport::ArmedPredictionSeam seam(1, [&stop] { stop.request_stop(); });
        EXPECT_TRUE(testsupport::caught<platform::CancellationError>(
            [&] { runtime.synthesize("hello", voice, 1.0f, 5, stop.get_token()); }));
        EXPECT_TRUE(seam.record().stoppedInside);
        EXPECT_FALSE(seam.record().ranUnstopped);
    }
    const auto after = runtime.synthesize("hello", voice, 1.0f, 5);
    TavomelManager fresh(version, TavomelVariant::int8, models, MLComputeUnits::cpuOnly);
    fresh.initialize();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after, fresh.synthesize("hello", voice, 1.0f, 5));
}

TEST_F(TavomelProgramTest, OneAcousticCallMatchesTheFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_TAVOMEL_FIXTURES) / "tavomel_reference.json"));
    constexpr int64_t frames = 7;
    const auto filled = [](std::vector<int64_t> shape, const std::function<double(int64_t)>& value) {
        auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    };
    auto voice = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    voice->setValue(0, 2);
    const auto acoustic = coreml::MLModel::load(programs(TavomelVersion::v12) / "TavomelAcoustic.mlmodelc");
    const auto out = acoustic->prediction(coreml::MLDictionaryFeatureProvider({
        {"en", filled({1, 224, frames}, [](int64_t i) { return static_cast<double>((i * 53) % 178); })},
        {"asr", filled({1, 512, frames}, [](int64_t) { return 0.0; })},
        {"noise", filled({1, 1, 600 * frames}, [](int64_t i) { return std::sin(0.01 * static_cast<double>(i)); })},
        {"voice", coreml::MLFeatureValue::featureValueWithMultiArray(voice)},
    }));
    const auto audio = out->featureValue("audio")->multiArrayValue();
    const auto expected = reference.at("audio").get<std::vector<double>>();
    ASSERT_EQ(audio->shape(), (std::vector<int64_t>{1, 1, 600 * frames}));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(600 * frames));
    for (int64_t i = 0; i < 600 * frames; ++i)
        ASSERT_NEAR(audio->valueAt(i), expected[static_cast<std::size_t>(i)], 1e-6) << "sample " << i;
}

}  // namespace

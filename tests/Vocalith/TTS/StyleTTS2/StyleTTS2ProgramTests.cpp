// The StyleTTS2 engine over its fourteen models written as ML programs (StyleTTS2ProgramWriter.hpp):
// they declare what the stand-ins declare, the engine fetches them from the hub and speaks through
// the runtime what it speaks through the stand-ins, and one call of two programs matches a float64
// reference of the same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/SpokenWav.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/g2p/G2PFiles.hpp"
#include "tests/support/style/StyleTTS2StandIns.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/style/StyleTTS2ProgramWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef VOCALITH_STYLETTS2_FIXTURES
#error "VOCALITH_STYLETTS2_FIXTURES names the folder of the committed float64 reference"
#endif

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using vocalith::StyleTTS2Manager;

const char* const kStyleProgramLexicon = R"({"lower": {"ab": ["a", "b"], "abc": ["a", "b", "c"]},
                                             "caseSensitive": {}})";

std::string styleProgramWords(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += i == 0 ? "ab" : " ab";
    return text;
}

class StyleProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("style-program-twin");
        programkit::writeStyleTTS2Programs(programs());
        testsupport::writeStyleTTS2Models(standIns());
        std::vector<float> tone(4800);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        const auto bytes = vocalith::AudioWAV::data(tone, 24000, false);
        std::ofstream(reference(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path programs() { return folder_->path() / "programs"; }
    static fs::path standIns() { return folder_->path() / "standins"; }
    static fs::path reference() { return folder_->path() / "reference.wav"; }

    // A models root holding the English front end, the StyleTTS2 models left to the hub (or, with
    // `local`, the stand-ins in place).
    static fs::path modelsRoot(const harness::TempFolder& root, bool local) {
        const fs::path models = root / "Models";
        testsupport::writeEnglishG2PFiles(models);
        fs::create_directories(models / "kokoro");
        std::ofstream(models / "kokoro" / "us_lexicon_cache.json") << kStyleProgramLexicon;
        if (local) fs::copy(standIns(), models / "styletts2", fs::copy_options::recursive);
        return models;
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
};

TEST_F(StyleProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(), programs()), "");
}

// Equal lengths and every sample within fp32 rounding of the stand-in's (the kit sums in float64).
void expectStyleSpokenAlike(const std::vector<float>& runtime, const std::vector<float>& standIn) {
    ASSERT_EQ(runtime.size(), standIn.size());
    for (std::size_t i = 0; i < runtime.size(); ++i)
        ASSERT_NEAR(runtime[i], standIn[i], 1e-6 * (1.0 + std::abs(standIn[i]))) << "sample " << i;
}

// Fetched from the hub, the programs speak short text in one pass, text of a bucket's length through
// that bucket's models and long text in chunks, each as the stand-ins speak it; the seed moves the
// style; the default models are fetched and loaded once, each bucket's on its first use only.
TEST_F(StyleProgramTest, TheHubServesProgramsThatSpeakWhatTheStandInsSpeak) {
    testsupport::LoopbackHubSession session;
    session.publish(vocalith::Repo::styletts2, programs(), std::string(*vocalith::subPath(vocalith::Repo::styletts2)));
    const harness::TempFolder runtimeRoot("style-program-hub"), standInRoot("style-program-standins");
    StyleTTS2Manager runtime(modelsRoot(runtimeRoot, false), MLComputeUnits::cpuOnly);
    StyleTTS2Manager standIn(modelsRoot(standInRoot, true), MLComputeUnits::cpuOnly);
    testsupport::LogCapture log;
    runtime.initialize();
    standIn.initialize();
    const fs::path folder = runtimeRoot / "Models" / "styletts2";
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();
    EXPECT_TRUE(fs::exists(folder / "decoder_upsample_fp16.mlmodelc" / "model.mil"));

    // One "ab" (the default models), 20 (60 ids: bucket 64), 30 (90 ids: bucket 128), 100 (two chunks
    // of at most 255 characters: bucket 256 and the default models) and 30 again.
    for (const int words : {1, 20, 30, 100, 30}) {
        SCOPED_TRACE(words);
        const std::string text = styleProgramWords(words);
        const auto samples = runtime.synthesizeText(text, reference(), 0.3f, 0.7f, 11);
        expectStyleSpokenAlike(samples, standIn.synthesizeText(text, reference(), 0.3f, 0.7f, 11));
        ASSERT_FALSE(samples.empty());
        ASSERT_NO_FATAL_FAILURE(
            vocalith::spokenwav::expectSixteenBitWav(samples, vocalith::StyleTTS2Constants::sampleRate));
        // Whole frames of 300 samples less the 50 trimmed from each chunk.
        EXPECT_EQ(samples.size() % 300, words < 100 ? 250u : 200u);
    }
    EXPECT_NE(runtime.synthesizeText("ab", reference(), 0.3f, 0.7f, 12),
              runtime.synthesizeText("ab", reference(), 0.3f, 0.7f, 11));
    for (const char* file : {"text_encoder_fp16.mlmodelc", "bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc",
                             "fused_diffusion_sampler_fp16_t256.mlmodelc"}) {
        const auto loaded = log.lines("StyleTTS2ModelStore", platform::LogType::info);
        // Loaded once by each manager.
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), std::string("Loaded ") + file), 2) << file;
        const std::string program = testsupport::LoopbackHub::resolvePath(
            std::string(vocalith::remotePath(vocalith::Repo::styletts2)),
            std::string(vocalith::revision(vocalith::Repo::styletts2)),
            std::string(*vocalith::subPath(vocalith::Repo::styletts2)) + "/" + file + "/model.mil");
        EXPECT_EQ(session.hub().requestCount(program), 1) << program;
    }
}

// Float32 arrays of a formula.
std::shared_ptr<MLMultiArray> styleProgramFilled(std::vector<int64_t> shape,
                                                 const std::function<double(int64_t)>& value) {
    return testsupport::formulaArray(std::move(shape), MLMultiArrayDataType::float32, value);
}

// The formula inputs of fixtures/make_styletts2_reference.py, fed as float32. The reference
// encoder's mean and the upsampling decoder's samples are within fp32 rounding of float64 (a mean
// over one frame fewer is off by 3e-4, a sample of another frame by 7e-3 or more).
TEST_F(StyleProgramTest, OneCallOfTwoProgramsMatchesTheFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_STYLETTS2_FIXTURES) / "styletts2_reference.json"));
    constexpr int64_t melFrames = 37, frames = 5;
    const auto mel = styleProgramFilled({1, 1, 80, melFrames}, [](int64_t i) {
        const int64_t band = i / melFrames, frame = i % melFrames;
        return static_cast<double>((band * 37 + frame * 101 + band * frame * 7) % 61 - 30) / 8.0;
    });
    const auto encoder = coreml::MLModel::load(programs() / "ref_encoder_fp16.mlmodelc");
    const auto style = encoder->prediction(MLDictionaryFeatureProvider({{"mel", testsupport::arrayFeatureValue(mel)}}))
                           ->featureValue("ref_s");
    const auto refS = style->multiArrayValue();
    ASSERT_EQ(refS->shape(), (std::vector<int64_t>{1, 256}));
    const double mean = reference.at("ref_s").get<double>();
    for (int64_t i = 0; i < 256; ++i) ASSERT_NEAR(refS->valueAt(i), mean, 1e-6) << i;

    const auto xPre = styleProgramFilled({1, 512, 2 * frames}, [](int64_t i) {
        const int64_t channel = i / (2 * frames), column = i % (2 * frames);
        return static_cast<double>((channel * 13 + column * 29) % 41 - 20) * 7.25;
    });
    const auto decoder = coreml::MLModel::load(programs() / "decoder_upsample_fp16.mlmodelc");
    const auto out = decoder->prediction(MLDictionaryFeatureProvider(
        {{"x_pre", testsupport::arrayFeatureValue(xPre)},
         {"ref", testsupport::arrayFeatureValue(styleProgramFilled({1, 128}, [](int64_t) { return 0.0; }))},
         {"har_source",
          testsupport::arrayFeatureValue(styleProgramFilled({1, 1, 300 * frames}, [](int64_t) { return 0.0; }))}}));
    const auto wav = out->featureValue("wav")->multiArrayValue();
    const auto expected = reference.at("wav").get<std::vector<double>>();
    ASSERT_EQ(wav->shape(), (std::vector<int64_t>{1, 300 * frames}));
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(300 * frames));
    for (int64_t i = 0; i < 300 * frames; ++i)
        ASSERT_NEAR(wav->valueAt(i), expected[static_cast<std::size_t>(i)], 1e-5) << "sample " << i;
}

}  // namespace

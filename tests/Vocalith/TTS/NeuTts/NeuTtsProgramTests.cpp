// NeuTTS over its models written as ML programs (tools/programkit/token_tts/NeuTtsProgramWriter.hpp):
// fetched from the hub once and run by the runtime, the manager speaks the codes the prompt's hash
// scripts, step by step through the decode state; and one call of each program against a float64
// reference of the same program.
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsManager.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/TTS/NeuTts/NeuTtsTestSupport.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/standin/NeuTtsKit.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef VOCALITH_NEUTTS_FIXTURES
#error "VOCALITH_NEUTTS_FIXTURES names the folder of the committed float64 reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

class NeuTtsProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<harness::TempFolder>("neutts-program-twin");
        neutts_tests::KitOptions options;
        options.programs = true;
        neutts_tests::writeRepository(programs(), options);
        neutts_tests::writeRepository(standIns());
    }
    static void TearDownTestSuite() { folder_.reset(); }
    static fs::path programs() { return folder_->path() / "programs"; }
    static fs::path standIns() { return folder_->path() / "standins"; }

    // The samples the script gives `text` spoken by speaker `speaker` with `emotion`: its first 60
    // codes, each held for one hop.
    static std::vector<float> scriptedAudio(const std::string& text, int speaker, const std::string& emotion) {
        const NeuTtsBpeTokenizer tokenizer(programs() / "tokenizer.json");
        const SpeakerReference reference{{1, 2, 3, speaker}, neutts_tests::referenceText(speaker)};
        const auto ids = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
        const std::vector<std::int32_t> prompt(ids.begin(), ids.end());
        const auto hash = coreml::standin::neuTtsPromptHash(prompt);
        std::vector<float> samples;
        for (std::int64_t j = 0; j < 60; ++j)
            samples.insert(samples.end(), NeuTtsConstants::hopLength,
                           float(double(coreml::standin::neuTtsScriptCode(hash, j)) / 65536.0));
        return samples;
    }

    static inline std::unique_ptr<harness::TempFolder> folder_;
};

TEST_F(NeuTtsProgramTest, TheProgramsDeclareWhatTheStandInsDeclare) {
    EXPECT_EQ(testsupport::folderDescriptionDifference(standIns(), programs()), "");
}

// Fetched through the hub into the default cache root, the programs speak the text's scripted codes,
// which come out in order only while every decode call finds the positions of the calls before it
// in its state; the manager neither fetches nor loads again. One request only: each decode step
// through the runtime converts all 56 caches of the state.
TEST_F(NeuTtsProgramTest, TheManagerFetchesTheProgramsOnceAndSpeaksTheScriptedCodes) {
    testsupport::LoopbackHubSession session;
    session.publish(Repo::neuTts, programs());
    const harness::TempFolder home("neutts-program-home");
    const harness::ScopedEnvironmentVariable homeVariable("HOME", home.path().string());
    testsupport::LogCapture log;
    NeuTtsManager manager;

    const auto first = manager.synthesize("Hello there", "paul", "sad", 0.7f, 1, 99);
    EXPECT_EQ(first.sampleRate, 24000);
    EXPECT_EQ(first.samples, scriptedAudio("Hello there", 1, "sad"));
    const auto fetched = session.hub().requests().size();
    const fs::path repoDir = home / ".cache/vocalith/Models/neutts-2e";
    EXPECT_TRUE(fs::exists(repoDir / "LM-Decode-M2048-fp16-stateful.mlmodelc" / "model.mil"));
    for (const auto& entry : fs::recursive_directory_iterator(repoDir))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();

    // The set stays loaded: a request that fails before any model runs fetches and loads nothing.
    EXPECT_THROW(manager.synthesize("Hello there", "bob", "sad", 0.7f, 1, 99), PromptError);
    EXPECT_EQ(session.hub().requests().size(), fetched);
    const auto lines = log.lines("NeuTtsManager", platform::LogType::info);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "NeuTTS-2E models ready");
    EXPECT_TRUE(lines[1].starts_with("Synthesized 1.20s (60 codes): prefill ")) << lines[2];
}

std::shared_ptr<MLMultiArray> neuProgramInts(std::vector<std::int64_t> shape, const std::vector<std::int64_t>& values) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    for (std::size_t i = 0; i < values.size(); ++i) array->dataAs<std::int32_t>()[i] = std::int32_t(values[i]);
    return array;
}

// The one index holding 10 in `logits`; every other value must be 0.
std::int64_t neuProgramPeak(const MLMultiArray& logits) {
    std::int64_t peak = -1;
    for (std::int64_t i = 0; i < logits.count(); ++i) {
        const double v = logits.valueAt(i);
        if (v == 10.0 && peak < 0)
            peak = i;
        else
            EXPECT_EQ(v, 0.0) << "logit " << i;
    }
    return peak;
}

// One prefill over a prompt of 700 ids (ids past it must not count), decode calls on the state
// seeded from it (its first position, the same position again, the next one, positions beyond
// either end of the context, which a decoder must not write past, and one more) and one codec call:
// the peaks, cache stamps and samples are the reference's exactly.
TEST_F(NeuTtsProgramTest, OneCallOfEachProgramMatchesItsFloat64Reference) {
    const auto reference = nlohmann::json::parse(
        harness::TempFolder::read(fs::path(VOCALITH_NEUTTS_FIXTURES) / "neutts_reference.json"));
    constexpr std::int64_t length = 700;
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < 768; ++i) ids.push_back(i < length ? (7919 * i + 13) % 65840 : 65000 + i);
    const auto value = [](std::shared_ptr<MLMultiArray> a) {
        return MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const auto prefill = coreml::MLModel::load(programs() / "LM-Prefill-T768-M2048-fp16.mlmodelc");
    const auto out = prefill->prediction(MLDictionaryFeatureProvider(
        {{"input_ids", value(neuProgramInts({1, 768}, ids))}, {"input_len", value(neuProgramInts({1}, {length}))}}));
    EXPECT_EQ(neuProgramPeak(*out->featureValue("logits_last")->multiArrayValue()),
              reference.at("prefill_peak").get<std::int64_t>());
    const auto kvK = out->featureValue("kv_k")->multiArrayValue();
    const auto kvV = out->featureValue("kv_v")->multiArrayValue();
    const auto keyStamps = reference.at("key_stamps").get<std::vector<std::vector<double>>>();
    const auto valueStamps = reference.at("value_stamps").get<std::vector<double>>();
    constexpr std::int64_t block = NeuTtsConstants::layerElements;
    for (std::int64_t layer = 0; layer < 28; ++layer) {
        for (std::int64_t at = 0; at < 4; ++at)
            EXPECT_EQ(kvK->valueAt(layer * block + at), keyStamps[std::size_t(layer)][std::size_t(at)]) << layer;
        EXPECT_EQ(kvV->valueAt(layer * block), valueStamps[std::size_t(layer)]) << layer;
        for (const std::int64_t at : {std::int64_t{4}, std::int64_t{129}, block - 1}) {
            EXPECT_EQ(kvK->valueAt(layer * block + at), 0.0) << layer << " " << at;
            EXPECT_EQ(kvV->valueAt(layer * block + at), 0.0) << layer << " " << at;
        }
    }

    const auto decode = coreml::MLModel::load(programs() / "LM-Decode-M2048-fp16-stateful.mlmodelc");
    const auto state = decode->makeState();
    NeuTtsSynthesizer::seedState(*state, *kvK, *kvV);
    std::vector<std::int64_t> peaks;
    for (const std::int64_t position : {length, length, length + 1, std::int64_t{5000}, std::int64_t{-3}, length + 2}) {
        const auto step =
            decode->prediction(MLDictionaryFeatureProvider({{"input_ids", value(neuProgramInts({1, 1}, {400}))},
                                                            {"cur_len", value(neuProgramInts({1}, {position}))}}),
                               *state);
        peaks.push_back(neuProgramPeak(*step->featureValue("logits")->multiArrayValue()));
    }
    EXPECT_EQ(peaks, reference.at("decode_peaks").get<std::vector<std::int64_t>>());

    const auto codec = coreml::MLModel::load(programs() / "NeuCodec-Decoder-fp16.mlmodelc");
    const auto codes = reference.at("codec_codes").get<std::vector<std::int64_t>>();
    const auto samples = reference.at("codec_samples").get<std::vector<double>>();
    std::vector<float> expected;
    for (const double sample : samples) expected.insert(expected.end(), NeuTtsConstants::hopLength, float(sample));
    EXPECT_EQ(NeuTtsSynthesizer::decodeCodes(*codec, codes), expected);
}

}  // namespace
}  // namespace vocalith

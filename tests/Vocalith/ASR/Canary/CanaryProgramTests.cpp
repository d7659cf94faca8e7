// The Canary recogniser over its models written as ML programs (CanaryProgramWriter.hpp): the runtime
// runs them, and the frame-coded recordings transcribe through it exactly as through the stand-ins.
#include "Vocalith/ASR/Canary/CanaryManager.hpp"
#include "Vocalith/ASR/Canary/CanaryModels.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Vocalith/ASR/Canary/CanaryKit.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/canary/CanaryProgramWriter.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#ifndef VOCALITH_CANARY_FIXTURES
#error "VOCALITH_CANARY_FIXTURES names the folder of the committed PyTorch reference"
#endif

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArrayDataType;
using testsupport::formulaArray;

// The program folders are shared by the tests: each written at its first use.
class CanaryProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { programs_ = std::make_unique<testsupport::ProgramFolders>("canary-programs"); }
    static void TearDownTestSuite() { programs_.reset(); }
    static fs::path programs(const std::string& label, CanaryPrecision precision,
                             const canary_kit::Options& options = {}) {
        return programs_->folder(label, [&](const fs::path& folder) {
            programkit::canary_kit::writeProgramFolder(folder, precision, options);
        });
    }
    static CanaryManager manager(const fs::path& folder, CanaryPrecision precision) {
        const auto& prompt = CanaryConfig::promptEnTranscribePnc;
        return CanaryManager(CanaryModels::load(folder, precision), std::vector<int32_t>(prompt.begin(), prompt.end()));
    }

    static inline std::unique_ptr<testsupport::ProgramFolders> programs_;
};

// Every bundle of the twin is a program that declares the stand-in's features, types and shapes.
TEST_F(CanaryProgramTest, TheTwinDeclaresWhatTheStandInsDeclare) {
    struct Case {
        std::string label;
        CanaryPrecision precision;
        canary_kit::Options options;
    };
    canary_kit::Options half;
    half.encoderType = half.decoderType = half.logitsType = "float16";
    canary_kit::Options short32;
    short32.sequenceLength = 32;
    short32.encoderLength = false;
    const std::vector<Case> cases = {{"fp16", CanaryPrecision::fp16, {}},
                                     {"int8, float16 outputs", CanaryPrecision::int8, half},
                                     {"int4, 32 positions, no encoder length", CanaryPrecision::int4, short32}};
    harness::TempFolder temp("canary-twins");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto standIns = temp / (c.label + " stand-ins");
        canary_kit::writeModelFolder(standIns, c.precision, c.options);
        const auto twin = programs(c.label, c.precision, c.options);
        EXPECT_EQ(testsupport::folderDescriptionDifference(standIns, twin), "");
        EXPECT_EQ(harness::TempFolder::read(standIns / "vocab.json"),
                  harness::TempFolder::read(twin / "vocab.json"));
    }
    canary_kit::Options padded;
    padded.padding = 2;
    EXPECT_THROW(programkit::canary_kit::writeProgramFolder(temp / "padded", CanaryPrecision::fp16, padded),
                 std::invalid_argument);
    canary_kit::Options wide;
    wide.logitsType = "float64";
    EXPECT_THROW(programkit::canary_kit::writeProgramFolder(temp / "wide", CanaryPrecision::fp16, wide),
                 std::invalid_argument);
}

// The stand-in rows' scripts transcribe through the runtime to the same words: one window, long
// audio in overlapping windows, a declared sequence that caps the tokens, float16 outputs.
TEST_F(CanaryProgramTest, ScriptsTranscribeAsThroughTheStandIns) {
    canary_kit::Options half;
    half.encoderType = half.decoderType = half.logitsType = "float16";
    canary_kit::Options short32;
    short32.sequenceLength = 32;
    const auto twenty = canary_kit::wordScript(20), ninetyNine = canary_kit::wordScript(99),
               thirty = canary_kit::wordScript(30);
    struct Case {
        std::string label;
        fs::path folder;
        CanaryPrecision precision;
        std::vector<canary_kit::Word> script;
        int64_t blocks;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"one window", programs("fp16", CanaryPrecision::fp16), CanaryPrecision::fp16, twenty, 120,
         canary_kit::textOf(twenty)},
        {"40 s in overlapping windows", programs("fp16", CanaryPrecision::fp16), CanaryPrecision::fp16, ninetyNine, 500,
         canary_kit::textOf(ninetyNine)},
        {"32 positions", programs("int4, 32 positions", CanaryPrecision::int4, short32), CanaryPrecision::int4, thirty,
         160, canary_kit::textOf({thirty.begin(), thirty.begin() + 22})},
        {"float16 outputs", programs("int8, float16 outputs", CanaryPrecision::int8, half), CanaryPrecision::int8,
         twenty, 120, canary_kit::textOf(twenty)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CanaryManager canary = manager(c.folder, c.precision);
        EXPECT_EQ(canary.transcribe(canary_kit::render(c.script, c.blocks)), c.text);
    }
}

// Three decoder calls on one formula window, as make_canary_reference.py computes them: element 0
// of each frame is ((t · 7) div 9) mod 19 − 1 + ((t mod 5) − 2) / 8 (codes run over several frames,
// some out of 1 … 16, rounding both ways), the encoder mask 1 on the first 150 frames; the calls feed
// the prompt and the first four runs' tokens, then one wrong id among them, then a mask of 1 after a
// 0. Each answers exactly the positions PyTorch computed in float64, element 0 of each position
// (the rest 0), through the program and through the stand-in.
TEST_F(CanaryProgramTest, TheDecoderComputesWhatItsPyTorchPeerComputes) {
    const auto reference = testsupport::readReference(VOCALITH_CANARY_FIXTURES, "canary_reference.json");
    const int64_t frames = 188, hidden = 1024, length = 128;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto embeddings = formulaArray({1, frames, hidden}, f32, [&](int64_t i) {
        if (i % hidden != 0) return 0.0;
        const int64_t t = i / hidden;
        return static_cast<double>(((t * 7) / 9) % 19 - 1) + static_cast<double>(t % 5 - 2) / 8;
    });
    const auto encoderMask = formulaArray({1, frames}, f32, [](int64_t t) { return t < 150 ? 1.0 : 0.0; });
    harness::TempFolder temp("canary-reference");
    canary_kit::writeModelFolder(temp.path(), CanaryPrecision::fp16);
    for (const auto& [label, bundle] : std::vector<std::pair<std::string, fs::path>>{
             {"program", programs("fp16", CanaryPrecision::fp16) / "Decoder.mlmodelc"},
             {"stand-in", temp / "Decoder.mlmodelc"}}) {
        SCOPED_TRACE(label);
        const auto decoder = MLModel::load(bundle);
        for (const auto& call : reference.at("calls")) {
            SCOPED_TRACE(call.at("label").get<std::string>());
            const auto ids = call.at("input_ids").get<std::vector<double>>();
            const auto mask = call.at("decoder_mask").get<std::vector<double>>();
            const auto out = decoder->prediction(MLDictionaryFeatureProvider({
                {"input_ids",
                 MLFeatureValue::featureValueWithMultiArray(formulaArray(
                     {1, length}, MLMultiArrayDataType::int32, [&](int64_t i) { return ids.at(size_t(i)); }))},
                {"decoder_mask", MLFeatureValue::featureValueWithMultiArray(
                                     formulaArray({1, length}, f32, [&](int64_t i) { return mask.at(size_t(i)); }))},
                {"encoder_embeddings", MLFeatureValue::featureValueWithMultiArray(embeddings)},
                {"encoder_mask", MLFeatureValue::featureValueWithMultiArray(encoderMask)},
            }));
            const auto states = out->featureValue("decoder")->multiArrayValue();
            ASSERT_EQ(states->shape(), (std::vector<int64_t>{1, length, hidden}));
            const auto expected = call.at("decoder_first").get<std::vector<double>>();
            for (int64_t p = 0; p < length; ++p)
                for (int64_t h = 0; h < hidden; ++h)
                    ASSERT_EQ(states->valueAt(p * hidden + h), h == 0 ? expected.at(size_t(p)) : 0.0)
                        << "position " << p << ", element " << h;
        }
    }
}

class CanaryProgramHubTest : public CanaryProgramTest {
protected:
    harness::TempFolder temp_{"canary-program-hub"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", temp_.path().string()};
    testsupport::LoopbackHubSession session_;
};

// The int8 programs served by the hub download into the models folder, load through the runtime
// and hear all of alsa-utils' voice recordings, 20 s in overlapping windows: whatever the codes make
// of speech, the words are the vocabulary's, no step was fed ids other than the prompt and its own
// tokens (the decoder would answer its error token), and the same audio transcribes alike again.
TEST_F(CanaryProgramHubTest, DownloadedProgramsHearARealRecording) {
    const auto staging = programs("int8", CanaryPrecision::int8);
    session_.publish(Repo::canary1bV2, staging);
    const auto folder = CanaryModels::download(CanaryPrecision::int8);
    EXPECT_EQ(folder, temp_ / "Vocalith" / "Models" / "canary-1b-v2");
    EXPECT_FALSE(session_.hub().requests().empty());
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    CanaryManager canary(CanaryModels::downloadAndLoad(CanaryPrecision::int8),
                         std::vector<int32_t>(prompt.begin(), prompt.end()));

    std::vector<float> audio;
    for (const auto& file : harness::alsaVoiceFiles()) {
        const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / file);
        audio.insert(audio.end(), voice.begin(), voice.end());
        audio.insert(audio.end(), 8000, 0.0f);
    }
    ASSERT_GT(audio.size(), 240000u) << "long enough for overlapping windows";
    const std::string text = canary.transcribe(audio);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(std::regex_match(text, std::regex("w[0-9]+( w[0-9]+)*"))) << text;
    EXPECT_EQ(canary.transcribe(audio), text);
}

}  // namespace
}  // namespace vocalith

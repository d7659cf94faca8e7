// The Chatterbox kit's flow and vocoder written as ML programs (ChatterboxProgramWriter.hpp) in the
// sizes of both engines: they declare what the stand-ins declare, and the engine's flow and vocoder
// steps get from them, through the runtime, exactly what they get from the stand-ins.
#include "Vocalith/Shared/SplitMix64.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/standin/WriteBundle.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tests/support/token_tts/ChatterboxKitFiles.hpp"
#include "tests/support/token_tts/ChatterboxNanoKitFiles.hpp"
#include "tests/support/token_tts/ChatterboxProgramWriter.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace tt = testsupport::token_tts;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

struct ChatterboxProgramSizes {
    const char* label;
    std::int64_t slots, frames;
    nlohmann::json flow, vocoder;  // the stand-in descriptions
};

std::vector<ChatterboxProgramSizes> chatterboxProgramSizes() {
    const auto nano = tt::nanoKitSizes();
    const auto multilingual = tt::ChatterboxKitSizes{};
    return {{"multilingual", 500, 1000, tt::chatterboxKitFlow(multilingual), tt::chatterboxKitVocoder(multilingual)},
            {"Nano standard", 500, 1000, tt::nanoKitFlow(nano, 500), tt::nanoKitVocoder(nano, 500)},
            {"Nano extended", 1000, 2000, tt::nanoKitFlow(nano, 1000), tt::nanoKitVocoder(nano, 1000)}};
}

TEST(ChatterboxFlowVocoderPrograms, DeclareWhatTheStandInsDeclare) {
    const testsupport::TempFolder folder("chatterbox-program-twin");
    for (const auto& c : chatterboxProgramSizes()) {
        SCOPED_TRACE(c.label);
        const fs::path at = folder / c.label;
        coreml::testing::writeBundle(at / "standin-flow.mlmodelc", c.flow);
        coreml::testing::writeBundle(at / "standin-vocoder.mlmodelc", c.vocoder);
        tt::writeChatterboxFlowProgram(at / "flow.mlmodelc", c.slots, c.frames);
        tt::writeChatterboxVocoderProgram(at / "vocoder.mlmodelc", c.frames);
        for (const char* model : {"flow", "vocoder"}) {
            const auto standIn = coreml::MLModel::load(at / ("standin-" + std::string(model) + ".mlmodelc"));
            const auto twin = coreml::MLModel::load(at / (std::string(model) + ".mlmodelc"));
            EXPECT_EQ(testsupport::descriptionDifference(standIn->modelDescription(), twin->modelDescription()), "")
                << model;
        }
    }
}

// The voice's 30 prompt tokens and a few speech tokens (the largest one included) with seeded
// noise: the mel of each frame and channel, then the cut and faded audio, are the stand-ins'.
TEST(ChatterboxFlowVocoderPrograms, TheEngineStepsGetTheStandInsOutputs) {
    const testsupport::TempFolder folder("chatterbox-program-steps");
    tt::VoiceOptions voiceOptions;
    voiceOptions.columns = 8;
    tt::writeSafetensors(folder / "voice.safetensors", tt::voiceEntries(voiceOptions));
    const auto voice = ChatterboxTables::loadVoice(folder / "voice.safetensors");
    const std::vector<std::int64_t> speech = {7, 9, 6560, 0, 4299, 4299, 12};
    for (const auto& c : chatterboxProgramSizes()) {
        SCOPED_TRACE(c.label);
        const fs::path at = folder / c.label;
        coreml::testing::writeBundle(at / "standin-flow.mlmodelc", c.flow);
        coreml::testing::writeBundle(at / "standin-vocoder.mlmodelc", c.vocoder);
        tt::writeChatterboxFlowProgram(at / "flow.mlmodelc", c.slots, c.frames);
        tt::writeChatterboxVocoderProgram(at / "vocoder.mlmodelc", c.frames);
        const auto run = [&](const std::string& prefix) {
            const auto flow = coreml::MLModel::load(at / (prefix + "flow.mlmodelc"));
            const auto vocoder = coreml::MLModel::load(at / (prefix + "vocoder.mlmodelc"));
            SplitMix64 rng{42};
            const auto mel = ChatterboxPipelineSteps::runFlow(*flow, voice, speech, c.slots, c.frames, rng);
            const auto melFrames = 2 * static_cast<std::int64_t>(speech.size());
            auto samples = ChatterboxPipelineSteps::runVocoder(*vocoder, voice, mel, melFrames, c.frames, 480, rng);
            return std::pair{mel, samples};
        };
        const auto [standInMel, standInAudio] = run("standin-");
        const auto [mel, audio] = run("");
        ASSERT_EQ(mel.size(), static_cast<std::size_t>(80 * c.frames));
        EXPECT_EQ(mel, standInMel);
        EXPECT_EQ(audio.size(), speech.size() * 2 * 480);
        EXPECT_EQ(audio, standInAudio);
        // The speech tokens stand in channel 0 after the prompt's, each for two frames.
        EXPECT_EQ(mel[2 * 30 + 4], 6560.0f);
        EXPECT_EQ(mel[2 * 30 + 5], 6560.0f);
        EXPECT_EQ(mel[2 * (30 + speech.size())], 0.0f);
    }
}

// Slots past "token_len" are silent whatever they hold; a hostile length is held to the slots.
TEST(ChatterboxFlowVocoderPrograms, TheFlowSpeaksOnlyTheTokensOfItsLength) {
    const testsupport::TempFolder folder("chatterbox-program-length");
    tt::writeChatterboxFlowProgram(folder / "flow.mlmodelc", 500, 1000);
    const auto flow = coreml::MLModel::load(folder / "flow.mlmodelc");
    const auto filled = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type, double value) {
        auto array = MLMultiArray::make(std::move(shape), type);
        for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
        return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
    };
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const struct { std::int64_t length, sounding; } cases[] = {{3, 6}, {0, 0}, {-4, 0}, {1'000'000, 1000}};
    for (const auto& c : cases) {
        const auto out = flow->prediction(coreml::MLDictionaryFeatureProvider({
            {"tokens", filled({1, 500}, i32, 5)},
            {"token_len", filled({1}, i32, double(c.length))},
            {"prompt_len", filled({1}, i32, 0)},
            {"prompt_feat", filled({1, 1000, 80}, f32, 0)},
            {"embedding", filled({1, 192}, f32, 0)},
            {"z", filled({1, 80, 1000}, f32, 0.25)},
        }));
        const auto mel = out->featureValue("mel")->multiArrayValue();
        for (std::int64_t f = 0; f < 1000; ++f) {
            ASSERT_EQ(mel->valueAt(f), f < c.sounding ? 5.0 : 0.0) << c.length << " frame " << f;
            ASSERT_EQ(mel->valueAt(1000 + f), 0.25) << c.length << " frame " << f;
            ASSERT_EQ(mel->valueAt(2000 + f), 0.0) << c.length << " frame " << f;
        }
    }
}

}  // namespace
}  // namespace vocalith

// The Cohere recogniser over its models written as ML programs (CohereProgramWriter.hpp): the runtime
// runs them, and the tone scripts transcribe through it exactly as through the stand-ins, on every
// cache-external decoder.
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelFolderLoader.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/Vocalith/ASR/Cohere/CohereKit.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tests/support/TwinDescriptions.hpp"
#include "tools/harness/RealVoiceTimelines.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/cohere/CohereProgramWriter.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#ifndef VOCALITH_COHERE_FIXTURES
#error "VOCALITH_COHERE_FIXTURES names the folder of the committed PyTorch reference"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vocalith;
using CohereAsrConfig::Language;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Variant = CoherePipeline::DecoderVariant;

std::string labelOf(const cohere_kit::DecoderOptions& o) {
    return std::string(CoherePipeline::name(o.variant)) + " " + std::to_string(o.slots) + " " + o.cacheType + " " +
           o.logitsType + " " + Language(o.language).englishName();
}

// The program folders are shared by the tests: each written at its first use.
class CohereProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { programs_ = std::make_unique<testsupport::ProgramFolders>("cohere-programs"); }
    static void TearDownTestSuite() { programs_.reset(); }
    static fs::path programs(const cohere_kit::DecoderOptions& options) {
        return programs_->folder(labelOf(options), [&](const fs::path& folder) {
            programkit::cohere_kit::writeProgramFolder(folder, options);
        });
    }
    static CoherePipeline::LoadedModels load(const cohere_kit::DecoderOptions& options = {}) {
        const fs::path dir = programs(options);
        return CoherePipeline::loadModels(dir, dir, dir, options.variant);
    }

    const CoherePipeline pipeline_{cohere_kit::frontEnd()};
    static inline std::unique_ptr<testsupport::ProgramFolders> programs_;
};

// Every bundle of the twin is a program that declares the stand-in's features, types and shapes:
// the v1 decoder's self mask flexible up to the cache length.
TEST_F(CohereProgramTest, TheTwinDeclaresWhatTheStandInsDeclare) {
    const std::vector<cohere_kit::DecoderOptions> cases = {
        {.variant = Variant::v3},
        {.variant = Variant::v2, .slots = 108, .cacheType = "float32", .logitsType = "float16"},
        {.variant = Variant::v1, .cacheType = "float32"},
    };
    harness::TempFolder temp("cohere-twins");
    for (const auto& options : cases) {
        SCOPED_TRACE(labelOf(options));
        const auto standIns = temp / labelOf(options);
        cohere_kit::writeModelFolder(standIns, options);
        const auto twin = programs(options);
        EXPECT_EQ(testsupport::folderDescriptionDifference(standIns, twin), "");
        EXPECT_EQ(harness::TempFolder::read(standIns / "vocab.json"),
                  harness::TempFolder::read(twin / "vocab.json"));
        const auto models = CoherePipeline::loadModels(twin, twin, twin, options.variant);
        EXPECT_EQ(models.cacheLength, options.slots);
    }
    EXPECT_THROW(programkit::cohere_kit::writeProgramFolder(temp / "zeros", {.kind = "zeros"}), std::invalid_argument);
}

// The stand-in rows' scripts transcribe through the runtime to the same words: one window on every
// decoder and both cache types, the prompt fed (a decoder that expects the German one hears an error), and
// long audio in two windows on the decoder whose self mask grows.
TEST_F(CohereProgramTest, ScriptsTranscribeAsThroughTheStandIns) {
    const auto script = cohere_kit::wordScript(10);
    const auto audio10 = cohere_kit::render(script, 9.0);
    const std::vector<std::pair<Variant, const char*>> decoders = {
        {Variant::v3, "float16"}, {Variant::v2, "float32"}, {Variant::v1, "float16"}};
    for (const auto& [variant, cacheType] : decoders) {
        SCOPED_TRACE(std::string(CoherePipeline::name(variant)) + " " + cacheType);
        const auto result =
            pipeline_.transcribe(audio10, load({.variant = variant, .slots = 24, .cacheType = cacheType}),
                                 Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.text, cohere_kit::textOf(script));
        EXPECT_EQ(result.cappedWindows, 0);
    }
    EXPECT_EQ(pipeline_.transcribe(audio10, load({.slots = 24}), Language::german, 3, 1.0f, 0).text,
              "<ERR> <ERR> <ERR>");
    EXPECT_EQ(pipeline_
                  .transcribe(audio10, load({.slots = 24, .language = Language::german}), Language::german,
                              std::nullopt, 1.0f, 0)
                  .text,
              cohere_kit::textOf(script));

    // 40 s in two windows, four words in their overlap.
    const auto long_ = cohere_kit::wordScript(32, 0.4, 0.32, 0.92);
    const testsupport::LogCapture log;
    const auto result = pipeline_.transcribeLong(
        cohere_kit::render(long_, 40.0),
        load({.variant = Variant::v1, .slots = 48, .cacheType = "float32", .logitsType = "float16"}), Language::english,
        std::nullopt, 1.0f, 0);
    EXPECT_EQ(result.text, cohere_kit::textOf(long_));
    EXPECT_EQ(result.cappedWindows, 0);
    EXPECT_EQ(log.messages("Window ").size(), 2u);
}

// The features both sides compute: band m of frame t holds ((13m + 7t) mod 23) / 16 − 0.5; from
// frame 80 on, code k = (t div 40) mod 10 − 2 sounds 1 + ((3t) mod 5) / 8 in its tone band, and every
// seventh frame 4 in the band of code k + 1.
std::shared_ptr<MLMultiArray> formulaFeatures() {
    const auto& bands = cohere_kit::tones().bands();
    auto x = MLMultiArray::make({1, 128, 3500}, MLMultiArrayDataType::float32);
    for (int64_t m = 0; m < 128; ++m)
        for (int64_t t = 0; t < 3500; ++t)
            x->setValue(m * 3500 + t, static_cast<double>((m * 13 + t * 7) % 23) / 16 - 0.5);
    for (int64_t t = 0; t < 3500; ++t) {
        const int64_t k = (t / 40) % 10 - 2;
        if (k < 0) continue;
        x->setValue(bands[size_t(k)] * 3500 + t, 1.0 + static_cast<double>((t * 3) % 5) / 8);
        if (t % 7 == 0) x->setValue(bands[size_t((k + 1) % 8)] * 3500 + t, 4.0);
    }
    return x;
}

std::shared_ptr<MLMultiArray> cohereInt32(std::vector<int64_t> shape, double value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->setValue(int64_t{0}, value);
    return array;
}

// The encoder over formula features, and the v3 decoder of 40 slots driven over the reference's own
// encoder output as the recogniser drives it (the English prompt, then its answers, the frames from
// 100 on hidden), answer exactly what PyTorch computed in float64 from the models' descriptions
// (fixtures/, made by make_cohere_reference.py): the hidden states, every step's answer and the slot
// marks of every cache; with a wrong id fed at position 12, or a self mask showing one position too
// many at 14, the error from there on, that slot left 0.
// The stand-ins answer the same.
TEST_F(CohereProgramTest, TheModelsComputeWhatTheirPyTorchPeerComputes) {
    const auto reference = testsupport::readReference(VOCALITH_COHERE_FIXTURES, "cohere_reference.json");
    const auto expectedHidden = reference.at("hidden_states").get<std::vector<double>>();
    harness::TempFolder temp("cohere-reference");
    const int slots = reference.at("slots").get<int>();
    cohere_kit::writeModelFolder(temp.path(), {.slots = slots});
    for (const auto& [label, dir] : std::vector<std::pair<std::string, fs::path>>{
             {"program", programs({.slots = slots})}, {"stand-in", temp.path()}}) {
        SCOPED_TRACE(label);
        const auto models = CoherePipeline::loadModels(dir, dir, dir, Variant::v3);
        const auto encoded = models.encoder->prediction(MLDictionaryFeatureProvider(
            {{"input_features", MLFeatureValue::featureValueWithMultiArray(formulaFeatures())},
             {"feature_length", MLFeatureValue::featureValueWithMultiArray(
                                    cohereInt32({1}, reference.at("feature_length").get<double>()))}}));
        const auto hidden = encoded->featureValue("hidden_states")->multiArrayValue();
        ASSERT_EQ(hidden->count(), static_cast<int64_t>(expectedHidden.size()));
        for (int64_t i = 0; i < hidden->count(); ++i)
            ASSERT_EQ(hidden->valueAt(i), expectedHidden[size_t(i)]) << "hidden_states element " << i;

        auto fedHidden = MLMultiArray::make({1, 438, cohere_kit::kCodes}, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < fedHidden->count(); ++i) fedHidden->setValue(i, expectedHidden[size_t(i)]);
        const auto cross = CoherePipeline::buildCrossAttentionMask(438, reference.at("shown_frames").get<int>(),
                                                                   MLMultiArrayDataType::float16);
        const std::vector<int> prompt = Language(Language::english).promptSequence();
        const auto drive = [&](std::optional<int> wrongAt, std::optional<int> maskWrongAt,
                               const std::vector<int>& answers, const std::vector<double>& marks) {
            std::map<std::string, std::shared_ptr<MLMultiArray>> caches;
            for (int i = 0; i < 8; ++i)
                for (const char* prefix : {"k_cache_", "v_cache_"})
                    caches[prefix + std::to_string(i)] =
                        MLMultiArray::make({1, 8, slots, 128}, MLMultiArrayDataType::float16);
            int current = prompt.front();
            for (size_t step = 0; step < answers.size(); ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                std::map<std::string, MLFeatureValue> inputs{
                    {"input_id", MLFeatureValue::featureValueWithMultiArray(
                                     cohereInt32({1, 1}, current + (wrongAt && int(step) == *wrongAt ? 1 : 0)))},
                    {"position_id", MLFeatureValue::featureValueWithMultiArray(cohereInt32({1, 1}, double(step)))},
                    {"encoder_hidden_states", MLFeatureValue::featureValueWithMultiArray(fedHidden)},
                    {"cross_attention_mask", MLFeatureValue::featureValueWithMultiArray(cross)},
                    {"attention_mask",
                     MLFeatureValue::featureValueWithMultiArray(CoherePipeline::buildSelfAttentionMask(
                         int(step) + (maskWrongAt && int(step) == *maskWrongAt ? 1 : 0), slots, true,
                         MLMultiArrayDataType::float16))}};
                for (const auto& [name, cache] : caches)
                    inputs.emplace(name, MLFeatureValue::featureValueWithMultiArray(cache));
                const auto out = models.decoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
                const auto logits = out->featureValue("logits")->multiArrayValue();
                int64_t best = 0;
                for (int64_t v = 1; v < logits->count(); ++v)
                    if (logits->valueAt(v) > logits->valueAt(best)) best = v;
                ASSERT_EQ(best, answers[step]);
                for (auto& [name, cache] : caches) cache = out->featureValue(name + "_out")->multiArrayValue();
                current = step + 1 < prompt.size() ? prompt[step + 1] : answers[step];
            }
            for (const auto& [name, cache] : caches)
                for (int64_t s = 0; s < slots; ++s)
                    for (int64_t h : {int64_t{0}, int64_t{7}})
                        ASSERT_EQ(cache->valueAt(std::vector<int64_t>{0, h, s, 127}), marks[size_t(s)])
                            << name << " slot " << s << " head " << h;
        };
        drive(std::nullopt, std::nullopt, reference.at("answers").get<std::vector<int>>(),
              reference.at("slot_marks").get<std::vector<double>>());
        drive(reference.at("wrong_at").get<int>(), std::nullopt, reference.at("wrong_answers").get<std::vector<int>>(),
              reference.at("wrong_slot_marks").get<std::vector<double>>());
        drive(std::nullopt, reference.at("mask_wrong_at").get<int>(),
              reference.at("unmasked_answers").get<std::vector<int>>(),
              reference.at("unmasked_slot_marks").get<std::vector<double>>());
    }
}

// The q8 set laid out in the models folder as the hub's repository folder holds it loads through the
// runtime and hears two of alsa-utils' voice recordings: whatever the tones make of speech, the
// words are the vocabulary's, no step was fed anything but the prompt, its own tokens and the caches
// the step before handed back (the decoder would answer its error token), and the same audio
// transcribes alike again.
TEST_F(CohereProgramTest, AModelsFolderHearsARealRecording) {
    harness::TempFolder root("cohere-models");
    const fs::path folder = ModelFolderLoader::modelFolder(Repo::cohereTranscribeCoreml, root.path());
    fs::create_directories(folder.parent_path());
    fs::copy(programs({.slots = 48}), folder, fs::copy_options::recursive);
    const auto models = CoherePipeline::loadModels(folder, folder, folder, Variant::v3);
    std::vector<float> audio;
    for (const char* file : {"Front_Left.wav", "Rear_Right.wav", "Side_Left.wav"}) {
        const auto voice = harness::recordingAt16k(harness::alsaSoundsFolder() / file);
        audio.insert(audio.end(), voice.begin(), voice.end());
        audio.insert(audio.end(), 8000, 0.0f);
    }
    const auto result = pipeline_.transcribeLong(audio, models, Language::english, std::nullopt, 1.0f, 0);
    EXPECT_FALSE(result.text.empty());
    EXPECT_TRUE(std::regex_match(result.text, std::regex("w[0-7]( w[0-7])*"))) << result.text;
    EXPECT_EQ(result.tokenIds.size(), static_cast<size_t>(std::count(result.text.begin(), result.text.end(), 'w')));
    EXPECT_EQ(pipeline_.transcribeLong(audio, models, Language::english, std::nullopt, 1.0f, 0).text, result.text);
}

}  // namespace

// The recogniser's bundles written as ML programs load through the runtime and answer the
// features the engine feeds with the features it reads, in the shapes and types it reads them.
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "tests/support/NemotronProgramWriter.hpp"
#include "tests/support/TempFolder.hpp"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::NemotronProgramFigures;
using testsupport::NemotronProgramSize;
using testsupport::NemotronWeightPrecision;

std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, MLMultiArrayDataType type, double (*value)(int64_t)) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value(i));
    return array;
}

std::shared_ptr<MLMultiArray> constant(std::vector<int64_t> shape, MLMultiArrayDataType type, double value) {
    auto array = MLMultiArray::make(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

struct Prediction {
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputs;
};

// One prediction on `inputs`; every declared output is read back as a multi-array.
Prediction predict(const std::filesystem::path& bundle, std::map<std::string, std::shared_ptr<MLMultiArray>> inputs) {
    const auto model = MLModel::load(bundle);
    std::map<std::string, MLFeatureValue> values;
    for (auto& [name, array] : inputs) values.emplace(name, MLFeatureValue::featureValueWithMultiArray(array));
    const auto result = model->prediction(MLDictionaryFeatureProvider(std::move(values)));
    Prediction p;
    for (const auto& name : result->featureNames()) p.outputs[name] = result->featureValue(name)->multiArrayValue();
    return p;
}

void expectArray(const Prediction& p, const std::string& name, const std::vector<int64_t>& shape,
                 MLMultiArrayDataType type) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(p.outputs.contains(name));
    const auto& array = p.outputs.at(name);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->shape(), shape);
    EXPECT_EQ(array->dataType(), type);
    for (int64_t i = 0; i < array->count(); ++i) ASSERT_TRUE(std::isfinite(array->valueAt(i))) << "element " << i;
}

bool anyNonZero(const MLMultiArray& array) {
    for (int64_t i = 0; i < array.count(); ++i)
        if (array.valueAt(i) != 0) return true;
    return false;
}

// The small folders are shared by the tests: written once per precision.
class NemotronProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testsupport::TempFolder>("nemotron-programs");
        figures_ = testsupport::nemotronProgramFigures(NemotronProgramSize::small);
        testsupport::writeNemotronProgramFolder(folder_->path() / "int8", figures_, {});
        testsupport::writeNemotronProgramFolder(folder_->path() / "fp16", figures_,
                                                {.encoderPrecision = NemotronWeightPrecision::fp16, .fused = false});
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static inline std::unique_ptr<testsupport::TempFolder> folder_;
    static inline NemotronProgramFigures figures_;
};

// Each encoder, fed what the engine feeds after a reset (zero caches, a cache length of 1) and the
// load-time probe's features, answers "encoded" [1, D, chunk / 8] and caches of the input shapes,
// non-zero, in fp32 and int32; a second chunk on the returned caches differs from the first.
TEST_F(NemotronProgramTest, TheEncoderCarriesItsCachesInTheShapesTheMetadataGives) {
    const auto& c = figures_.config;
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    for (const char* precision : {"int8", "fp16"}) {
        SCOPED_TRACE(precision);
        const auto bundle = folder_->path() / precision / "encoder" / "encoder_int8.mlmodelc";
        const auto mel = filled({1, c.melFeatures, c.totalMelFrames}, f32,
                                [](int64_t i) { return static_cast<double>(i % 17) * 0.01 + 0.1; });
        const auto first = predict(bundle, {{"mel", mel},
                                            {"mel_length", constant({1}, i32, static_cast<double>(c.totalMelFrames))},
                                            {"cache_channel", constant(c.cacheChannelShape, f32, 0)},
                                            {"cache_time", constant(c.cacheTimeShape, f32, 0)},
                                            {"cache_len", constant({1}, i32, 1)}});
        expectArray(first, "encoded", {1, c.encoderDim, c.chunkMelFrames / 8}, f32);
        expectArray(first, "cache_channel_out", c.cacheChannelShape, f32);
        expectArray(first, "cache_time_out", c.cacheTimeShape, f32);
        expectArray(first, "cache_len_out", {1}, i32);
        if (HasFailure()) return;
        EXPECT_TRUE(anyNonZero(*first.outputs.at("encoded")));
        EXPECT_TRUE(anyNonZero(*first.outputs.at("cache_channel_out")));
        EXPECT_TRUE(anyNonZero(*first.outputs.at("cache_time_out")));
        EXPECT_EQ(first.outputs.at("cache_len_out")->valueAt(0), 1 + c.chunkMelFrames / 8);

        const auto second = predict(bundle, {{"mel", mel},
                                             {"mel_length", constant({1}, i32, static_cast<double>(c.totalMelFrames))},
                                             {"cache_channel", first.outputs.at("cache_channel_out")},
                                             {"cache_time", first.outputs.at("cache_time_out")},
                                             {"cache_len", first.outputs.at("cache_len_out")}});
        expectArray(second, "encoded", {1, c.encoderDim, c.chunkMelFrames / 8}, f32);
        if (HasFailure()) return;
        bool differs = false;
        const auto& a = *first.outputs.at("encoded");
        const auto& b = *second.outputs.at("encoded");
        for (int64_t i = 0; i < a.count() && !differs; ++i) differs = a.valueAt(i) != b.valueAt(i);
        EXPECT_TRUE(differs) << "the carried caches change nothing";
    }
}

// The int8 encoder's matrices stay compressed and are decoded as each product runs: every output is
// the same encoder's with its weights folded into fp32 constants at load, but for the order of the sums
// of its products of seven frames (a few float roundings; 1e-5 is some thirty times what they make).
TEST_F(NemotronProgramTest, TheInt8EncoderGivesTheFoldedWeightsOutputs) {
    const auto& c = figures_.config;
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const auto bundle = folder_->path() / "int8" / "encoder" / "encoder_int8.mlmodelc";
    const auto inputs = [&] {
        return std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"mel", filled({1, c.melFeatures, c.totalMelFrames}, f32,
                           [](int64_t i) { return std::sin(0.013 * static_cast<double>(i)); })},
            {"mel_length", constant({1}, i32, static_cast<double>(c.totalMelFrames))},
            {"cache_channel", filled(c.cacheChannelShape, f32, [](int64_t i) { return 0.1 * std::cos(0.7 * i); })},
            {"cache_time", filled(c.cacheTimeShape, f32, [](int64_t i) { return 0.1 * std::sin(0.3 * i); })},
            {"cache_len", constant({1}, i32, 5)}};
    };
    const Prediction kept = predict(bundle, inputs());
    coreml::runtime::foldEveryCompressedWeight(true);
    const Prediction folded = predict(bundle, inputs());
    coreml::runtime::foldEveryCompressedWeight(false);
    ASSERT_EQ(kept.outputs.size(), folded.outputs.size());
    for (const auto& [name, array] : folded.outputs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(kept.outputs.contains(name));
        const auto& got = *kept.outputs.at(name);
        ASSERT_EQ(got.count(), array->count());
        for (int64_t i = 0; i < array->count(); ++i)
            ASSERT_NEAR(got.valueAt(i), array->valueAt(i), 1e-5 * (1 + std::fabs(array->valueAt(i))))
                << "element " << i;
    }
}

// The prediction network, the joint and the fused model answer the engine's decoding call: the
// blank as the first token, zero LSTM state, one encoder frame.
TEST_F(NemotronProgramTest, TheDecodingModelsAnswerTheEnginesCall) {
    const auto& c = figures_.config;
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const std::vector<int64_t> state{c.decoderLayers, 1, c.decoderHidden};
    const auto folder = folder_->path() / "int8";
    const auto decoderInputs = [&] {
        return std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"token", constant({1, 1}, i32, static_cast<double>(c.blankIdx))},
            {"token_length", constant({1}, i32, 1)},
            {"h_in", constant(state, f32, 0)},
            {"c_in", constant(state, f32, 0)}};
    };
    const auto decoded = predict(folder / "decoder.mlmodelc", decoderInputs());
    expectArray(decoded, "decoder_out", {1, c.decoderHidden, 1}, f32);
    expectArray(decoded, "h_out", state, f32);
    expectArray(decoded, "c_out", state, f32);
    if (HasFailure()) return;
    EXPECT_TRUE(anyNonZero(*decoded.outputs.at("h_out")));

    const auto frame =
        filled({1, c.encoderDim, 1}, f32, [](int64_t i) { return std::sin(0.3 * static_cast<double>(i)); });
    const auto joint =
        predict(folder / "joint.mlmodelc", {{"encoder", frame}, {"decoder", decoded.outputs.at("decoder_out")}});
    expectArray(joint, "logits", {1, 1, 1, c.blankIdx + 1}, f32);

    auto fusedInputs = decoderInputs();
    fusedInputs["encoder"] = frame;
    const auto fused = predict(folder / "decoder_joint.mlmodelc", fusedInputs);
    expectArray(fused, "logits", {1, 1, 1, c.blankIdx + 1}, f32);
    expectArray(fused, "h_out", state, f32);
    expectArray(fused, "c_out", state, f32);
    if (HasFailure()) return;
    // The fused model holds the same weights as the separate two.
    const auto& a = *joint.outputs.at("logits");
    const auto& b = *fused.outputs.at("logits");
    for (int64_t i = 0; i < a.count(); ++i) ASSERT_NEAR(a.valueAt(i), b.valueAt(i), 1e-3) << "logit " << i;
}

// The preprocessor's features of a chunk are the engine's front end's log-mel features normalised
// per bin over the valid frames; frames past the valid length are 0.
TEST_F(NemotronProgramTest, ThePreprocessorNormalisesTheEnginesLogMelFeatures) {
    const auto& c = figures_.config;
    const int64_t n = c.chunkMelFrames * 160, frames = c.chunkMelFrames + 1;
    std::vector<float> samples(static_cast<size_t>(n));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)) +
                                        0.1 * std::sin(0.51 * static_cast<double>(i)));
    auto audio = MLMultiArray::make({1, n}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < n; ++i) audio->setValue(i, samples[static_cast<size_t>(i)]);
    struct Case {
        int64_t length, validFrames;
    };
    for (const Case& k : {Case{n, frames}, Case{n / 2, n / 2 / 160 + 1}}) {
        SCOPED_TRACE(k.length);
        const auto out =
            predict(folder_->path() / "int8" / "preprocessor.mlmodelc",
                    {{"audio_signal", audio},
                     {"audio_length", constant({1}, MLMultiArrayDataType::int32, static_cast<double>(k.length))}});
        expectArray(out, "mel", {1, c.melFeatures, frames}, MLMultiArrayDataType::float32);
        expectArray(out, "mel_length", {1}, MLMultiArrayDataType::int32);
        if (HasFailure()) return;
        EXPECT_EQ(out.outputs.at("mel_length")->valueAt(0), k.validFrames);

        // The reference: the engine's own front end over the valid samples' frames, normalised here.
        vocalith::AudioMelSpectrogram front(16000, c.melFeatures, 512, 160, 400, 0.97f, 0, 0x1p-24f,
                                            vocalith::AudioMelSpectrogram::LogFloorMode::additive, false);
        const auto features = front.computeFlatTransposed(samples);
        ASSERT_EQ(features.numFrames, frames);
        const auto& flat = features.mel;
        const auto& mel = *out.outputs.at("mel");
        for (int64_t m = 0; m < c.melFeatures; ++m) {
            double mean = 0, variance = 0;
            for (int64_t f = 0; f < k.validFrames; ++f) mean += flat[static_cast<size_t>(f * c.melFeatures + m)];
            mean /= static_cast<double>(k.validFrames);
            for (int64_t f = 0; f < k.validFrames; ++f) {
                const double d = flat[static_cast<size_t>(f * c.melFeatures + m)] - mean;
                variance += d * d;
            }
            const double deviation = std::sqrt(variance / static_cast<double>(k.validFrames)) + 1e-5;
            for (int64_t f = 0; f < frames; ++f) {
                const double want =
                    f < k.validFrames ? (flat[static_cast<size_t>(f * c.melFeatures + m)] - mean) / deviation : 0.0;
                ASSERT_NEAR(mel.valueAt(m * frames + f), want, 2e-2) << "bin " << m << " frame " << f;
            }
        }
    }
}

// Every file the engine requires is there, and no bundle carries a stand-in description.
TEST_F(NemotronProgramTest, TheFoldersHoldProgramsOnly) {
    for (const char* file :
         {"preprocessor.mlmodelc/model.mil", "encoder/encoder_int8.mlmodelc/model.mil", "decoder.mlmodelc/model.mil",
          "joint.mlmodelc/model.mil", "decoder_joint.mlmodelc/model.mil", "tokenizer.json", "metadata.json"})
        EXPECT_TRUE(std::filesystem::exists(folder_->path() / "int8" / file)) << file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_->path()))
        EXPECT_NE(entry.path().filename(), "standin.json") << entry.path();
}

// The full size is the published one: about 0.6 billion weights, at the default cache shapes.
TEST(NemotronProgramFigures, TheFullSizeIsThePublishedOne) {
    const auto full = testsupport::nemotronProgramFigures(NemotronProgramSize::full);
    EXPECT_EQ(full.config.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(full.config.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    const int64_t count = testsupport::nemotronParameterCount(full);
    EXPECT_GT(count, 550'000'000);
    EXPECT_LT(count, 650'000'000);
}

}  // namespace

// The recogniser's bundles written as ML programs load through the runtime and answer the
// features the engine feeds with the features it reads, in the shapes and types it reads them.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/NemotronProgramWriter.hpp"
#include "tests/support/PlanarBuffer.hpp"
#include "tests/support/TempFolder.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <ostream>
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

// What the engine's chunk step should give, worked out here on the models themselves: features,
// the mel cache in front, one encoder call, then greedy decoding through the fused model, or the
// decoder and the joint in a folder without it. The encoder is fed the caches the previous chunk
// returned, or, with `resetCaches`, the caches of a fresh stream before every chunk (everything
// else still carried).
struct ReferenceToken {
    int64_t id;
    int64_t frame;
    bool operator==(const ReferenceToken&) const = default;
    friend void PrintTo(const ReferenceToken& t, std::ostream* out) { *out << t.id << "@" << t.frame; }
};

std::vector<ReferenceToken> referenceTokens(const std::filesystem::path& folder,
                                            const vocalith::NemotronStreamingConfig& c,
                                            const std::vector<float>& samples, bool resetCaches) {
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const auto encoder = MLModel::load(folder / "encoder" / "encoder_int8.mlmodelc");
    const bool hasFused = std::filesystem::exists(folder / "decoder_joint.mlmodelc");
    const auto fused = hasFused ? MLModel::load(folder / "decoder_joint.mlmodelc") : nullptr;
    const auto decoder = hasFused ? nullptr : MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = hasFused ? nullptr : MLModel::load(folder / "joint.mlmodelc");
    const auto value = [](std::shared_ptr<MLMultiArray> a) {
        return MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const vocalith::NemotronMelExtractor extractor(c.melFeatures);
    const auto freshCaches = [&] {
        return std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"cache_channel", constant(c.cacheChannelShape, f32, 0)},
            {"cache_time", constant(c.cacheTimeShape, f32, 0)},
            {"cache_len", constant({1}, i32, 1)}};
    };
    auto caches = freshCaches();
    std::shared_ptr<MLMultiArray> melCache;
    const std::vector<int64_t> stateShape{c.decoderLayers, 1, c.decoderHidden};
    auto hidden = constant(stateShape, f32, 0), cell = constant(stateShape, f32, 0);
    int64_t token = c.blankIdx, frameBase = 0;
    std::vector<ReferenceToken> tokens;
    const auto chunk = static_cast<size_t>(c.chunkSamples());
    for (size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        const auto features = extractor.melSpectrogram(std::span(samples).subspan(at, chunk));
        const int64_t computed = features->shape()[2];
        auto mel = constant({1, c.melFeatures, c.totalMelFrames}, f32, 0);
        for (int64_t m = 0; m < c.melFeatures; ++m) {
            if (melCache)
                for (int64_t f = 0; f < melCache->shape()[2]; ++f)
                    mel->setValue(m * c.totalMelFrames + f, melCache->valueAt(m * melCache->shape()[2] + f));
            for (int64_t f = 0; f < c.chunkMelFrames; ++f)
                mel->setValue(m * c.totalMelFrames + c.preEncodeCache + f, features->valueAt(m * computed + f));
        }
        melCache = constant({1, c.melFeatures, c.preEncodeCache}, f32, 0);
        for (int64_t m = 0; m < c.melFeatures; ++m)
            for (int64_t f = 0; f < c.preEncodeCache; ++f)
                melCache->setValue(m * c.preEncodeCache + f,
                                   features->valueAt(m * computed + computed - c.preEncodeCache + f));
        if (resetCaches) caches = freshCaches();
        std::map<std::string, MLFeatureValue> inputs{
            {"mel", value(mel)}, {"mel_length", value(constant({1}, i32, double(c.totalMelFrames)))}};
        for (const auto& [name, array] : caches) inputs.emplace(name, value(array));
        const auto out = encoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
        for (auto& [name, array] : caches) array = out->featureValue(name + "_out")->multiArrayValue();
        const auto encoded = out->featureValue("encoded")->multiArrayValue();
        const int64_t width = encoded->shape()[1], frames = encoded->shape()[2];
        for (int64_t t = 0; t < frames; ++t) {
            auto step = constant({1, width, 1}, f32, 0);
            for (int64_t i = 0; i < width; ++i) step->setValue(i, encoded->valueAt(i * frames + t));
            for (int symbols = 0; symbols < vocalith::StreamingNemotronAsrManager::maxSymbolsPerFrame; ++symbols) {
                std::map<std::string, MLFeatureValue> inputs{{"token", value(constant({1, 1}, i32, double(token)))},
                                                             {"token_length", value(constant({1}, i32, 1))},
                                                             {"h_in", value(hidden)},
                                                             {"c_in", value(cell)}};
                std::shared_ptr<coreml::MLFeatureProvider> result, scores;
                if (fused) {
                    inputs.emplace("encoder", value(step));
                    result = scores = fused->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
                } else {
                    result = decoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
                    const auto out = result->featureValue("decoder_out")->multiArrayValue();
                    auto first = constant({1, out->shape()[1], 1}, f32, 0);
                    for (int64_t i = 0; i < out->shape()[1]; ++i) first->setValue(i, out->valueAt(i * out->shape()[2]));
                    scores = joint->prediction(
                        MLDictionaryFeatureProvider({{"encoder", value(step)}, {"decoder", value(first)}}));
                }
                const auto logits = scores->featureValue("logits")->multiArrayValue();
                int64_t best = 0;
                for (int64_t k = 1; k < logits->count(); ++k)
                    if (logits->valueAt(k) > logits->valueAt(best)) best = k;
                if (best == c.blankIdx) break;
                tokens.push_back({best, frameBase + t});
                token = best;
                hidden = result->featureValue("h_out")->multiArrayValue();
                cell = result->featureValue("c_out")->multiArrayValue();
            }
        }
        frameBase += frames;
    }
    return tokens;
}

// The engine feeds each chunk's encoder call the caches the previous call returned: its tokens over
// five chunks are those of the carried reference, and a stream whose caches start afresh at every
// chunk decodes other tokens from the second chunk on.
TEST_F(NemotronProgramTest, TheEngineCarriesTheEncoderCachesFromChunkToChunk) {
    constexpr int64_t chunks = 5;
    const auto& c = figures_.config;
    std::vector<float> samples(static_cast<size_t>(chunks * c.chunkSamples()));
    // A sweep from 100 Hz that restarts every 0.37 s: every chunk hears other spectra.
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (100 + 2000 * std::fmod(t, 0.37)) * t));
    }
    // Through the fused model, and through the decoder and the joint.
    for (const auto& [precision, fused] : {std::pair{"int8", true}, std::pair{"fp16", false}}) {
        SCOPED_TRACE(precision);
        const auto folder = folder_->path() / precision;
        vocalith::StreamingNemotronAsrManager engine(std::nullopt, vocalith::NemotronChunkSize::ms560);
        engine.loadModels(folder);
        ASSERT_EQ(engine.config().chunkMelFrames, c.chunkMelFrames);
        ASSERT_EQ(engine.usesFusedDecoderJoint(), fused);
        engine.process(*testsupport::planarBuffer(16000, {samples}));
        EXPECT_EQ(engine.processedChunks(), chunks);
        std::vector<ReferenceToken> decoded;
        for (const auto& timing : engine.getTokenTimings())
            decoded.push_back({timing.tokenId, std::llround(timing.startTime / 0.08)});

        const auto carried = referenceTokens(folder, c, samples, false);
        const auto afresh = referenceTokens(folder, c, samples, true);
        EXPECT_EQ(decoded, carried);
        // The first chunk is the same either way; the rest differs, so the comparison above has power.
        const int64_t secondChunk = c.chunkMelFrames / 8;
        const auto part = [&](const std::vector<ReferenceToken>& tokens, bool laterChunks) {
            std::vector<ReferenceToken> kept;
            for (const auto& t : tokens)
                if ((t.frame >= secondChunk) == laterChunks) kept.push_back(t);
            return kept;
        };
        ASSERT_FALSE(part(carried, false).empty());
        EXPECT_EQ(part(afresh, false), part(carried, false));
        EXPECT_NE(part(afresh, true), part(carried, true));
    }
}

// A sample no recording holds (NaN, an infinity, far beyond full scale) is heard as silence or full
// scale: the encoder caches carry every chunk into the next, so taken as it is, one NaN would leave
// the rest of the stream without a token.
TEST_F(NemotronProgramTest, ASampleNoRecordingHoldsIsHeardAsARecordingWouldHoldIt) {
    const auto& c = figures_.config;
    std::vector<float> clean(static_cast<size_t>(3 * c.chunkSamples()));
    for (size_t i = 0; i < clean.size(); ++i)
        clean[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (150 + 0.05 * static_cast<double>(i)) *
                                                     static_cast<double>(i) / 16000));
    std::vector<float> hostile = clean;
    const auto at = [&](double fraction) {
        return static_cast<size_t>(fraction * static_cast<double>(c.chunkSamples()));
    };
    hostile[at(0.2)] = std::numeric_limits<float>::quiet_NaN();
    hostile[at(0.4)] = std::numeric_limits<float>::infinity();
    hostile[at(0.6)] = -1e30f;
    hostile[at(0.8)] = 7.0f;
    clean[at(0.2)] = 0.0f;
    clean[at(0.4)] = 0.0f;
    clean[at(0.6)] = -1.0f;
    clean[at(0.8)] = 1.0f;
    const auto tokens = [&](const std::vector<float>& samples) {
        vocalith::StreamingNemotronAsrManager engine(std::nullopt, vocalith::NemotronChunkSize::ms560);
        engine.loadModels(folder_->path() / "int8");
        engine.process(*testsupport::planarBuffer(16000, {samples}));
        std::vector<ReferenceToken> decoded;
        for (const auto& timing : engine.getTokenTimings())
            decoded.push_back({timing.tokenId, std::llround(timing.startTime / 0.08)});
        return decoded;
    };
    const auto heard = tokens(hostile);
    ASSERT_TRUE(std::any_of(heard.begin(), heard.end(),
                            [&](const ReferenceToken& t) { return t.frame >= 2 * c.chunkMelFrames / 8; }));
    EXPECT_EQ(heard, tokens(clean));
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

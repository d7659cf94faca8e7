// The recogniser's bundles written as ML programs load through the runtime and answer the
// features the engine feeds with the features it reads, in the shapes and types it reads them.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ProgramTwins.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"
#include "tools/programkit/NemotronProgramWriter.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#ifndef VOCALITH_NEMOTRON_FIXTURES
#error "VOCALITH_NEMOTRON_FIXTURES names the folder of the committed PyTorch reference"
#endif

namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using programkit::NemotronProgramFigures;
using programkit::NemotronProgramSize;
using programkit::NemotronWeightPrecision;
using testsupport::filledArray;
using testsupport::formulaArray;

struct Prediction {
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputs;
};

// One prediction on `inputs`; every declared output is read back as a multi-array.
Prediction predict(const MLModel& model, std::map<std::string, std::shared_ptr<MLMultiArray>> inputs) {
    return {testsupport::predictArrays(model, inputs)};
}

Prediction predict(const std::filesystem::path& bundle, std::map<std::string, std::shared_ptr<MLMultiArray>> inputs) {
    return predict(*MLModel::load(bundle), std::move(inputs));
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
        folder_ = std::make_unique<harness::TempFolder>("nemotron-programs");
        figures_ = programkit::nemotronProgramFigures(NemotronProgramSize::small);
        programkit::writeNemotronProgramFolder(folder_->path() / "int8", figures_, {.manifest = manifest()});
        programkit::writeNemotronProgramFolder(folder_->path() / "fp16", figures_,
                                               {.encoderPrecision = NemotronWeightPrecision::fp16, .fused = false});
        NemotronProgramFigures blanks = figures_;
        blanks.blankBias = kSmallBlankBias;
        programkit::writeNemotronProgramFolder(folder_->path() / "blanks", blanks, {.fused = false});
        programkit::writeNemotronProgramFolder(folder_->path() / "blanks-fused", blanks);
    }
    // Makes the small joint answer the blank on most frames and tokens on some. Its logits vary
    // little from frame to frame: below 0.69 tokens fill most frames, from 0.75 on none is left.
    static constexpr double kSmallBlankBias = 0.72;
    static void TearDownTestSuite() { folder_.reset(); }
    static std::filesystem::path manifest() { return folder_->path() / "int8-weights.json"; }

    static inline std::unique_ptr<harness::TempFolder> folder_;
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
        const auto mel = formulaArray({1, c.melFeatures, c.totalMelFrames}, f32,
                                      [](int64_t i) { return static_cast<double>(i % 17) * 0.01 + 0.1; });
        const auto first =
            predict(bundle, {{"mel", mel},
                             {"mel_length", filledArray({1}, i32, static_cast<double>(c.totalMelFrames))},
                             {"cache_channel", filledArray(c.cacheChannelShape, f32, 0)},
                             {"cache_time", filledArray(c.cacheTimeShape, f32, 0)},
                             {"cache_len", filledArray({1}, i32, 1)}});
        expectArray(first, "encoded", {1, c.encoderDim, c.chunkMelFrames / 8}, f32);
        expectArray(first, "cache_channel_out", c.cacheChannelShape, f32);
        expectArray(first, "cache_time_out", c.cacheTimeShape, f32);
        expectArray(first, "cache_len_out", {1}, i32);
        if (HasFailure()) return;
        EXPECT_TRUE(anyNonZero(*first.outputs.at("encoded")));
        EXPECT_TRUE(anyNonZero(*first.outputs.at("cache_channel_out")));
        EXPECT_TRUE(anyNonZero(*first.outputs.at("cache_time_out")));
        EXPECT_EQ(first.outputs.at("cache_len_out")->valueAt(0), 1 + c.chunkMelFrames / 8);

        const auto second =
            predict(bundle, {{"mel", mel},
                             {"mel_length", filledArray({1}, i32, static_cast<double>(c.totalMelFrames))},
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
            {"mel", formulaArray({1, c.melFeatures, c.totalMelFrames}, f32,
                                 [](int64_t i) { return std::sin(0.013 * static_cast<double>(i)); })},
            {"mel_length", filledArray({1}, i32, static_cast<double>(c.totalMelFrames))},
            {"cache_channel",
             formulaArray(c.cacheChannelShape, f32, [](int64_t i) { return 0.1 * std::cos(0.7 * i); })},
            {"cache_time", formulaArray(c.cacheTimeShape, f32, [](int64_t i) { return 0.1 * std::sin(0.3 * i); })},
            {"cache_len", filledArray({1}, i32, 5)}};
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
            {"token", filledArray({1, 1}, i32, static_cast<double>(c.blankIdx))},
            {"token_length", filledArray({1}, i32, 1)},
            {"h_in", filledArray(state, f32, 0)},
            {"c_in", filledArray(state, f32, 0)}};
    };
    const auto decoded = predict(folder / "decoder.mlmodelc", decoderInputs());
    expectArray(decoded, "decoder_out", {1, c.decoderHidden, 1}, f32);
    expectArray(decoded, "h_out", state, f32);
    expectArray(decoded, "c_out", state, f32);
    if (HasFailure()) return;
    EXPECT_TRUE(anyNonZero(*decoded.outputs.at("h_out")));

    const auto frame =
        formulaArray({1, c.encoderDim, 1}, f32, [](int64_t i) { return std::sin(0.3 * static_cast<double>(i)); });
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
                     {"audio_length", filledArray({1}, MLMultiArrayDataType::int32, static_cast<double>(k.length))}});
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
// the mel cache in front, one encoder call, then greedy decoding through the decoder and the joint,
// the decoder run before every joint call. The encoder is fed the caches the previous chunk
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
    const auto decoder = MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = MLModel::load(folder / "joint.mlmodelc");
    const auto value = [](std::shared_ptr<MLMultiArray> a) {
        return MLFeatureValue::featureValueWithMultiArray(std::move(a));
    };
    const vocalith::NemotronMelExtractor extractor(c.melFeatures);
    const auto freshCaches = [&] {
        return std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"cache_channel", filledArray(c.cacheChannelShape, f32, 0)},
            {"cache_time", filledArray(c.cacheTimeShape, f32, 0)},
            {"cache_len", filledArray({1}, i32, 1)}};
    };
    auto caches = freshCaches();
    std::shared_ptr<MLMultiArray> melCache;
    const std::vector<int64_t> stateShape{c.decoderLayers, 1, c.decoderHidden};
    auto hidden = filledArray(stateShape, f32, 0), cell = filledArray(stateShape, f32, 0);
    int64_t token = c.blankIdx, frameBase = 0;
    std::vector<ReferenceToken> tokens;
    const auto chunk = static_cast<size_t>(c.chunkSamples());
    for (size_t at = 0; at + chunk <= samples.size(); at += chunk) {
        const auto features = extractor.melSpectrogram(std::span(samples).subspan(at, chunk));
        const int64_t computed = features->shape()[2];
        auto mel = filledArray({1, c.melFeatures, c.totalMelFrames}, f32, 0);
        for (int64_t m = 0; m < c.melFeatures; ++m) {
            if (melCache)
                for (int64_t f = 0; f < melCache->shape()[2]; ++f)
                    mel->setValue(m * c.totalMelFrames + f, melCache->valueAt(m * melCache->shape()[2] + f));
            for (int64_t f = 0; f < c.chunkMelFrames; ++f)
                mel->setValue(m * c.totalMelFrames + c.preEncodeCache + f, features->valueAt(m * computed + f));
        }
        melCache = filledArray({1, c.melFeatures, c.preEncodeCache}, f32, 0);
        for (int64_t m = 0; m < c.melFeatures; ++m)
            for (int64_t f = 0; f < c.preEncodeCache; ++f)
                melCache->setValue(m * c.preEncodeCache + f,
                                   features->valueAt(m * computed + computed - c.preEncodeCache + f));
        if (resetCaches) caches = freshCaches();
        std::map<std::string, MLFeatureValue> inputs{
            {"mel", value(mel)}, {"mel_length", value(filledArray({1}, i32, double(c.totalMelFrames)))}};
        for (const auto& [name, array] : caches) inputs.emplace(name, value(array));
        const auto out = encoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
        for (auto& [name, array] : caches) array = out->featureValue(name + "_out")->multiArrayValue();
        const auto encoded = out->featureValue("encoded")->multiArrayValue();
        const int64_t width = encoded->shape()[1], frames = encoded->shape()[2];
        for (int64_t t = 0; t < frames; ++t) {
            auto step = filledArray({1, width, 1}, f32, 0);
            for (int64_t i = 0; i < width; ++i) step->setValue(i, encoded->valueAt(i * frames + t));
            for (int symbols = 0; symbols < vocalith::StreamingNemotronAsrManager::maxSymbolsPerFrame; ++symbols) {
                std::map<std::string, MLFeatureValue> inputs{{"token", value(filledArray({1, 1}, i32, double(token)))},
                                                             {"token_length", value(filledArray({1}, i32, 1))},
                                                             {"h_in", value(hidden)},
                                                             {"c_in", value(cell)}};
                const auto result = decoder->prediction(MLDictionaryFeatureProvider(std::move(inputs)));
                const auto out = result->featureValue("decoder_out")->multiArrayValue();
                auto first = filledArray({1, out->shape()[1], 1}, f32, 0);
                for (int64_t i = 0; i < out->shape()[1]; ++i) first->setValue(i, out->valueAt(i * out->shape()[2]));
                const auto scores = joint->prediction(
                    MLDictionaryFeatureProvider({{"encoder", value(step)}, {"decoder", value(first)}}));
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

// `chunks` chunks of a sweep from 100 Hz that restarts every 0.37 s: every chunk hears other spectra.
std::vector<float> sweep(int64_t chunks, const vocalith::NemotronStreamingConfig& c) {
    std::vector<float> samples(static_cast<size_t>(chunks * c.chunkSamples()));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (100 + 2000 * std::fmod(t, 0.37)) * t));
    }
    return samples;
}

// The engine feeds each chunk's encoder call the caches the previous call returned: its tokens over
// five chunks are those of the carried reference, and a stream whose caches start afresh at every
// chunk decodes other tokens from the second chunk on.
TEST_F(NemotronProgramTest, TheEngineCarriesTheEncoderCachesFromChunkToChunk) {
    constexpr int64_t chunks = 5;
    const auto& c = figures_.config;
    const std::vector<float> samples = sweep(chunks, c);
    // The int8 folder decodes through its fused model, the fp16 one (which has none) through the
    // separate two; the reference runs the separate two.
    for (const auto* precision : {"int8", "fp16"}) {
        SCOPED_TRACE(precision);
        const auto folder = folder_->path() / precision;
        vocalith::StreamingNemotronAsrManager engine(std::nullopt, vocalith::NemotronChunkSize::ms560);
        engine.loadModels(folder);
        EXPECT_EQ(engine.usesFusedDecoderJoint(), std::string(precision) == "int8");
        ASSERT_EQ(engine.config().chunkMelFrames, c.chunkMelFrames);
        engine.process(*harness::planarBuffer(16000, {samples}));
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

// A joint with a raised blank bias answers the blank on most frames, as speech does: the engine
// decodes what the reference decodes through either path. Without the fused model it runs the
// prediction network once at the start and once per emitted token, never on a blank frame, and the
// joint once per token and once per frame that ends on the blank; with it, the fused model takes
// each of those calls, the prediction network running in every one.
TEST_F(NemotronProgramTest, ABlankTakingJointDecodesAlikeThroughTheFusedModelAndTheSeparateTwo) {
    constexpr int64_t chunks = 5;
    const auto& c = figures_.config;
    const std::vector<float> samples = sweep(chunks, c);
    const auto reference = referenceTokens(folder_->path() / "blanks", c, samples, false);
    for (const bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused" : "separate");
        vocalith::StreamingNemotronAsrManager engine(std::nullopt, vocalith::NemotronChunkSize::ms560);
        engine.loadModels(folder_->path() / (fused ? "blanks-fused" : "blanks"));
        ASSERT_EQ(engine.usesFusedDecoderJoint(), fused);
        engine.process(*harness::planarBuffer(16000, {samples}));
        std::vector<ReferenceToken> decoded;
        for (const auto& timing : engine.getTokenTimings())
            decoded.push_back({timing.tokenId, std::llround(timing.startTime / 0.08)});
        EXPECT_EQ(decoded, reference);

        const int64_t frames = chunks * c.chunkMelFrames / 8;
        const auto tokens = static_cast<int64_t>(decoded.size());
        ASSERT_GT(tokens, 0) << "the joint still answers tokens";
        EXPECT_LT(tokens, frames / 2) << "most frames end at the blank";
        std::map<int64_t, int64_t> perFrame;
        for (const auto& token : decoded) ++perFrame[token.frame];
        int64_t capped = 0;
        for (const auto& [frame, count] : perFrame)
            capped += count == vocalith::StreamingNemotronAsrManager::maxSymbolsPerFrame ? 1 : 0;
        const int64_t calls = frames + tokens - capped;
        EXPECT_EQ(engine.jointRuns(), calls);
        EXPECT_EQ(engine.decoderRuns(), fused ? calls : tokens + 1);
        engine.reset();
        EXPECT_EQ(engine.decoderRuns(), 0);
        EXPECT_EQ(engine.jointRuns(), 0);
    }
}

// A fused model that leaves one of its outputs out fails the chunk with the engine's error, before
// a token of it is kept; the chunk's samples stay buffered.
TEST_F(NemotronProgramTest, AFusedModelMissingAnOutputFailsTheChunk) {
    const auto& c = figures_.config;
    const std::vector<float> samples = sweep(1, c);
    for (const char* output : {"logits", "h_out", "c_out"}) {
        SCOPED_TRACE(output);
        const auto folder = folder_->path() / (std::string("without-") + output);
        programkit::writeNemotronProgramFolder(folder, figures_, {.fusedOutputLeftOut = output});
        vocalith::StreamingNemotronAsrManager engine(std::nullopt, vocalith::NemotronChunkSize::ms560);
        engine.loadModels(folder);
        const auto error = testsupport::caught<vocalith::ASRError>(
            [&] { engine.process(*harness::planarBuffer(16000, {samples})); });
        ASSERT_TRUE(error);
        EXPECT_EQ(std::string(error->what()), "ASR processing failed: Fused decoder_joint failed");
        EXPECT_EQ(engine.processedChunks(), 0);
        EXPECT_TRUE(engine.getTokenTimings().empty());
        EXPECT_EQ(engine.bufferedSampleCount(), samples.size());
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
        engine.process(*harness::planarBuffer(16000, {samples}));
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

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t littleEndian(const std::string& bytes, size_t at, int count) {
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
    return v;
}

// The manifest names every weight of every bundle by its role where the bundle's own weight file
// holds it: each offset is a blob's data, whose record names the manifest's type and the size of
// its shape; an int8 matrix has one fp16 scale per 32 inputs. It carries the description's figures.
TEST_F(NemotronProgramTest, TheManifestPlacesEveryWeightInItsBundlesFile) {
    const auto& c = figures_.config;
    const auto described = nlohmann::json::parse(fileText(manifest()));
    const auto& figures = described.at("figures");
    const std::vector<std::pair<const char*, int64_t>> expected = {{"width", c.encoderDim},
                                                                   {"layers", 2},
                                                                   {"heads", 4},
                                                                   {"feed_forward", 256},
                                                                   {"attention_cache", 14},
                                                                   {"convolution_kernel", 5},
                                                                   {"block", 32},
                                                                   {"vocab_size", c.vocabSize},
                                                                   {"joint_width", 64},
                                                                   {"decoder_hidden", c.decoderHidden},
                                                                   {"decoder_layers", 2},
                                                                   {"mel_bins", c.melFeatures},
                                                                   {"chunk_mel_frames", 56},
                                                                   {"pre_encode_cache", c.preEncodeCache},
                                                                   {"subsampling_kernel", 16},
                                                                   {"encoder_frames", 7}};
    for (const auto& [key, value] : expected) EXPECT_EQ(figures.at(key).get<int64_t>(), value) << key;
    EXPECT_EQ(figures.at("encoder_precision"), "int8");

    const int64_t d = c.encoderDim, h = c.decoderHidden, j = 64, classes = c.blankIdx + 1;
    struct Bundle {
        const char* key;
        size_t weights;
        std::vector<std::pair<std::string, std::vector<int64_t>>> shapes;
    };
    const std::vector<Bundle> bundles = {
        {"encoder",
         2 + 32 * 2,
         {{"encoder.subsampling.weight", {d, c.melFeatures, 16}},
          {"encoder.layers.1.attention.key.weight", {d, d}},
          {"encoder.layers.1.ff2.linear1.weight", {256, d}},
          {"encoder.layers.0.conv.pointwise1.weight", {2 * d, d}},
          {"encoder.layers.0.conv.depthwise.weight", {d, 1, 5}},
          {"encoder.layers.1.norm.bias", {d}}}},
        {"decoder", 1 + 3 * 2, {{"decoder.embedding.weight", {classes, h}}, {"decoder.lstm.1.weight_hh", {4 * h, h}}}},
        {"joint", 6, {{"joint.encoder.weight", {j, d}}, {"joint.output.weight", {classes, j}}}},
        {"decoder_joint", 13, {{"decoder.lstm.0.bias", {4 * h}}, {"joint.decoder.weight", {j, h}}}},
        {"preprocessor", 3, {{"preprocessor.mel_bank", {257, c.melFeatures}}}}};
    ASSERT_EQ(described.at("bundles").size(), bundles.size());
    for (const auto& b : bundles) {
        SCOPED_TRACE(b.key);
        const auto& bundle = described.at("bundles").at(b.key);
        const auto& weights = bundle.at("weights");
        EXPECT_EQ(weights.size(), b.weights);
        for (const auto& [role, shape] : b.shapes) {
            ASSERT_TRUE(weights.contains(role)) << role;
            EXPECT_EQ(weights.at(role).at("shape").get<std::vector<int64_t>>(), shape) << role;
        }
        const std::string file = fileText(folder_->path() / "int8" / bundle.at("weight_file").get<std::string>());
        const auto expectBlob = [&](const std::string& role, const nlohmann::json& blob) {
            SCOPED_TRACE(role);
            const auto offset = blob.at("offset").get<uint64_t>();
            const auto dtype = blob.at("dtype").get<std::string>();
            uint64_t elements = 1;
            for (int64_t n : blob.at("shape").get<std::vector<int64_t>>()) elements *= static_cast<uint64_t>(n);
            const uint64_t bytes = elements * (dtype == "int8" ? 1 : dtype == "fp16" ? 2 : 4);
            ASSERT_GE(offset, 128u);
            ASSERT_LE(offset + bytes, file.size());
            EXPECT_EQ(littleEndian(file, offset - 64, 4), 0xDEADBEEFu);
            EXPECT_EQ(littleEndian(file, offset - 60, 4), programkit::blobTypeCode(dtype));
            EXPECT_EQ(littleEndian(file, offset - 56, 8), bytes);
            EXPECT_EQ(littleEndian(file, offset - 48, 8), offset);
        };
        for (const auto& [role, weight] : weights.items()) {
            expectBlob(role, weight);
            if (weight.at("dtype") != "int8") continue;
            auto blocks = weight.at("shape").get<std::vector<int64_t>>();
            blocks[1] /= 32;
            for (size_t a = 2; a < blocks.size(); ++a) blocks[a] = 1;
            EXPECT_EQ(weight.at("scale").at("shape").get<std::vector<int64_t>>(), blocks) << role;
            EXPECT_EQ(weight.at("scale").at("dtype"), "fp16") << role;
            expectBlob(role + " scale", weight.at("scale"));
        }
    }
}

// A manifest is no file of the model folder: one asked for inside it is refused before anything
// is written.
TEST(NemotronProgramManifest, IsRefusedInsideTheModelFolder) {
    harness::TempFolder root("nemotron-manifest");
    const auto folder = root.path() / "model";
    const auto small = programkit::nemotronProgramFigures(NemotronProgramSize::small);
    for (const auto& inside : {folder / "manifest.json", folder / "encoder" / "weights.json",
                               root.path() / "other" / ".." / "model" / "m.json"}) {
        SCOPED_TRACE(inside);
        EXPECT_THROW(programkit::writeNemotronProgramFolder(folder, small, {.manifest = inside}),
                     std::invalid_argument);
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

// Chunk `chunk` of a deterministic feature stream, as nemotron_program.py's formula_features makes
// it: global frame g = chunk · chunk frames − pre-encode cache + i holds
// ((m·37 + g·101 + m·g·7) mod 61 − 30) / 16 for g ≥ 0 and 0 before the stream (exact in fp16).
std::shared_ptr<MLMultiArray> formulaFeatures(int64_t chunk, const vocalith::NemotronStreamingConfig& c) {
    auto mel = MLMultiArray::make({1, c.melFeatures, c.totalMelFrames}, MLMultiArrayDataType::float32);
    const int64_t first = chunk * c.chunkMelFrames - c.preEncodeCache;
    for (int64_t m = 0; m < c.melFeatures; ++m)
        for (int64_t i = 0; i < c.totalMelFrames; ++i) {
            const int64_t g = first + i;
            const double value = g < 0 ? 0.0 : static_cast<double>((m * 37 + g * 101 + m * g * 7) % 61 - 30) / 16.0;
            mel->setValue(m * c.totalMelFrames + i, value);
        }
    return mel;
}

double largestDifference(const MLMultiArray& actual, const double* expected) {
    double largest = 0;
    for (int64_t i = 0; i < actual.count(); ++i)
        largest = std::max(largest, std::fabs(actual.valueAt(i) - expected[i]));
    return largest;
}

// The committed float64 outputs: "decoder_out", then per chunk "encoded", "cache_channel_out",
// "cache_time_out" and "logits" (nemotron_reference.json names them and their shapes).
class NemotronReference {
public:
    explicit NemotronReference(const std::filesystem::path& fixtures)
        : index_(nlohmann::json::parse(fileText(fixtures / "nemotron_reference.json"))) {
        size_t offset = 0;
        for (const auto& output : index_.at("outputs")) {
            const auto name = output.at(0).get<std::string>();
            const auto shape = output.at(1).get<std::vector<int64_t>>();
            size_t count = 1;
            for (int64_t n : shape) count *= static_cast<size_t>(n);
            outputs_[name] = {shape, offset};
            offset += count;
            if (name == "decoder_out") first_ = offset;
        }
        perChunk_ = offset - first_;
        const std::string bytes = fileText(fixtures / "nemotron_reference.bin");
        if (bytes.size() != (first_ + chunks() * perChunk_) * sizeof(double))
            throw std::runtime_error("the reference file does not hold what its index names");
        values_.resize(bytes.size() / sizeof(double));
        std::memcpy(values_.data(), bytes.data(), bytes.size());
    }

    size_t chunks() const { return index_.at("chunks").get<size_t>(); }
    int64_t cacheLength(size_t chunk) const { return index_.at("cache_len_out").at(chunk).get<int64_t>(); }
    const std::vector<int64_t>& shape(const std::string& name) const { return outputs_.at(name).first; }
    const double* values(const std::string& name, size_t chunk = 0) const {
        const size_t offset = outputs_.at(name).second;
        return values_.data() + (name == "decoder_out" ? offset : offset + chunk * perChunk_);
    }
    // An output as the runtime is fed it, in fp32.
    std::shared_ptr<MLMultiArray> array(const std::string& name, size_t chunk = 0) const {
        auto array = MLMultiArray::make(shape(name), MLMultiArrayDataType::float32);
        const double* v = values(name, chunk);
        for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, v[i]);
        return array;
    }

private:
    nlohmann::json index_;
    std::map<std::string, std::pair<std::vector<int64_t>, size_t>> outputs_;
    size_t first_ = 0, perChunk_ = 0;
    std::vector<double> values_;
};

// The small int8 folder run as the engine runs it (zero caches and a cache length of 1 after the
// reset, a chunk's caches fed to the next; the prediction network from the blank; the joint on each
// chunk's first encoder frame) over the first three chunks of a feature stream both sides compute,
// against what PyTorch computed from the same folder's weight files in float64 (fixtures/, made by
// make_nemotron_reference.py through tools/programkit/python/nemotron_program.py).
// Each model is fed the reference's own inputs (its carried caches, its encoder frame and decoder
// output) and its outputs, the carried caches included, are compared with the reference's: where
// the program casts to fp16 both sides then round the same fp32 values, so what remains is fp32
// against float64 arithmetic. The largest differences seen are 9e-7 in the encoder's outputs (values
// up to 3.7) and 8e-8 in the logits (up to 0.81). Fed the runtime's own caches instead, a value
// within that error of an fp16 tie could round the other way and move the next chunk by 3e-5; the
// layer norm's epsilon doubled moves the encoder's outputs by 5e-5: the bounds lie between.
TEST_F(NemotronProgramTest, TheInt8FolderComputesWhatItsPyTorchPeerComputes) {
    constexpr double kEncoderTolerance = 1e-5, kStepTolerance = 1e-6;
    const auto& c = figures_.config;
    const NemotronReference reference(VOCALITH_NEMOTRON_FIXTURES);
    const int64_t frames = c.chunkMelFrames / 8;
    ASSERT_EQ(reference.shape("encoded"), (std::vector<int64_t>{1, c.encoderDim, frames}));
    ASSERT_EQ(reference.shape("cache_channel_out"), c.cacheChannelShape);
    ASSERT_EQ(reference.shape("cache_time_out"), c.cacheTimeShape);
    ASSERT_EQ(reference.shape("decoder_out"), (std::vector<int64_t>{1, c.decoderHidden, 1}));
    ASSERT_EQ(reference.shape("logits"), (std::vector<int64_t>{1, 1, 1, c.blankIdx + 1}));
    ASSERT_EQ(reference.chunks(), 3u);

    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    const auto folder = folder_->path() / "int8";
    const std::vector<int64_t> state{c.decoderLayers, 1, c.decoderHidden};
    const auto decoded =
        predict(folder / "decoder.mlmodelc", {{"token", filledArray({1, 1}, i32, static_cast<double>(c.blankIdx))},
                                              {"token_length", filledArray({1}, i32, 1)},
                                              {"h_in", filledArray(state, f32, 0)},
                                              {"c_in", filledArray(state, f32, 0)}});
    EXPECT_LE(largestDifference(*decoded.outputs.at("decoder_out"), reference.values("decoder_out")), kStepTolerance);

    const auto encoder = MLModel::load(folder / "encoder" / "encoder_int8.mlmodelc");
    const auto joint = MLModel::load(folder / "joint.mlmodelc");
    for (size_t chunk = 0; chunk < reference.chunks(); ++chunk) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const bool first = chunk == 0;
        const auto out = predict(
            *encoder, {{"mel", formulaFeatures(static_cast<int64_t>(chunk), c)},
                       {"mel_length", filledArray({1}, i32, static_cast<double>(c.totalMelFrames))},
                       {"cache_channel", first ? filledArray(c.cacheChannelShape, f32, 0)
                                               : reference.array("cache_channel_out", chunk - 1)},
                       {"cache_time",
                        first ? filledArray(c.cacheTimeShape, f32, 0) : reference.array("cache_time_out", chunk - 1)},
                       {"cache_len",
                        filledArray({1}, i32, first ? 1.0 : static_cast<double>(reference.cacheLength(chunk - 1)))}});
        for (const char* name : {"encoded", "cache_channel_out", "cache_time_out"})
            EXPECT_LE(largestDifference(*out.outputs.at(name), reference.values(name, chunk)), kEncoderTolerance)
                << name;
        EXPECT_EQ(out.outputs.at("cache_len_out")->valueAt(0), reference.cacheLength(chunk));

        auto frame = MLMultiArray::make({1, c.encoderDim, 1}, f32);
        for (int64_t d = 0; d < c.encoderDim; ++d) frame->setValue(d, reference.values("encoded", chunk)[d * frames]);
        const auto logits = predict(*joint, {{"encoder", frame}, {"decoder", reference.array("decoder_out")}});
        EXPECT_LE(largestDifference(*logits.outputs.at("logits"), reference.values("logits", chunk)), kStepTolerance);
    }
}

// The full size is the published one: about 0.6 billion weights, at the default cache shapes.
TEST(NemotronProgramFigures, TheFullSizeIsThePublishedOne) {
    const auto full = programkit::nemotronProgramFigures(NemotronProgramSize::full);
    EXPECT_EQ(full.config.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(full.config.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    const int64_t count = programkit::nemotronParameterCount(full);
    EXPECT_GT(count, 550'000'000);
    EXPECT_LT(count, 650'000'000);
}

}  // namespace

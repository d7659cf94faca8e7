/*
 * Runs the whole path from text to audio samples. synthesize validates the arguments, cuts the
 * text into pieces that encode whole, and calls infer once per piece, joining the results with
 * silence. infer chains four models taken from the store: the duration predictor sets the length
 * of the random latent, the text encoder's embedding conditions the vector estimator, which
 * refines that latent step by step, and the vocoder turns it into a wave. One random source serves
 * all pieces of a call. Failures inside a model call are rethrown with the stage's name.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Supertonic3Synthesizer.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <utility>

namespace vocalith {
namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using Inputs = std::map<std::string, coreml::MLFeatureValue>;

// Sample counts from seconds × rate in 32-bit floats; beyond this (or NaN) the product is refused.
constexpr float kSynthMaxSampleCount = 2147483648.0f;  // 2^31

// Has to pass before a product is cast to an integer, since converting a NaN or an out-of-range
// float is undefined behaviour. NaN needs its own test because every comparison with it is false.
// Negative values pass here.
bool synthCountRefused(float samples) { return std::isnan(samples) || samples > kSynthMaxSampleCount; }

// The larger, keeping a NaN first argument: a NaN duration is reported, not hidden as the floor.
float synthMax(float x, float y) { return y >= x ? y : x; }

coreml::MLFeatureValue synthValue(Array array) {
    return coreml::MLFeatureValue::featureValueWithMultiArray(std::move(array));
}

// The constructors' errors restated with the values' count and shape.
Array synthFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (...) {
        throw Supertonic3Error::invalidTensorShape(
            "tensor", supertonic3ShapeText(shape),
            "len=" + std::to_string(values.size()) + " (" + localizedDescription(std::current_exception()) + ")");
    }
}

Array synthInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (...) {
        throw Supertonic3Error::invalidTensorShape(
            "tensor", supertonic3ShapeText(shape),
            "len=" + std::to_string(values.size()) + " (" + localizedDescription(std::current_exception()) + ")");
    }
}

std::shared_ptr<coreml::MLFeatureProvider> synthPredict(const std::string& stage, const coreml::MLModel& model,
                                                        Inputs inputs) {
    // Building the inputs and running the model are caught separately, so the error text shows
    // which of the two failed for the stage.
    std::unique_ptr<coreml::MLDictionaryFeatureProvider> provider;
    try {
        provider = std::make_unique<coreml::MLDictionaryFeatureProvider>(std::move(inputs));
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage,
                                                "feature provider: " + localizedDescription(std::current_exception()));
    }
    try {
        return model.prediction(*provider);
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage, localizedDescription(std::current_exception()));
    }
}

Array synthOutput(const coreml::MLFeatureProvider& outputs, const std::string& stage, const std::string& name) {
    const auto value = outputs.featureValue(name);
    // Covers both an output that is absent and one that is present but holds no array.
    if (!value || !value->multiArrayValue())
        throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return value->multiArrayValue();
}

// The model's own array when it already is float32 of the shape (no copy in the denoising loop),
// else its values in a new one.
Array synthReshape(const Array& array, const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t d : shape) count *= d;
    // Only the element count has to agree; the same values under another shape are accepted and
    // copied into the wanted one below.
    if (count != array->count())
        throw Supertonic3Error::invalidTensorShape("vector_estimator", supertonic3ShapeText(shape),
                                                   "count=" + std::to_string(array->count()));
    if (array->shape() == shape && array->dataType() == coreml::MLMultiArrayDataType::float32) return array;
    return synthFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

std::vector<std::int64_t> synthStyleShape(const std::vector<std::int64_t>& dims) {
    // The first dimension is replaced by 1 and the others are kept: {4, 8, 16} gives {1, 8, 16},
    // and an empty list gives {1}.
    std::vector<std::int64_t> shape{1};
    if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

}  // namespace

// An empty factory falls back to the system random source, so synthesize can call uniformSource_
// without testing it.
Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               UniformSourceFactory uniformSource)
    : store_(std::move(store)),
      processor_(std::move(processor)),
      uniformSource_(uniformSource ? std::move(uniformSource)
                                   : UniformSourceFactory(Supertonic3LatentSampler::systemUniformSource)) {}

Supertonic3Synthesis Supertonic3Synthesizer::synthesize(const std::string& text, const std::string& language,
                                                        const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                                                        float silenceDuration) const {
    // Chunking comes before the language check, so maxChunkLength also receives unknown codes, and
    // empty text is reported as such even when the language is unsupported too.
    const auto chunks = Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language));
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    if (!Supertonic3Constants::isAvailableLanguage(language)) throw Supertonic3Error::unsupportedLanguage(language);
    if (totalSteps < 0)
        throw Supertonic3Error::inferenceFailed("arguments",
                                                "totalSteps " + std::to_string(totalSteps) + " is negative");
    const int sampleRate = store_->config().ae.sampleRate;
    const float silenceSamples = silenceDuration * static_cast<float>(sampleRate);
    if (synthCountRefused(silenceSamples))
        throw Supertonic3Error::inferenceFailed(
            "arguments", "a silence of " + decimalText(silenceDuration) + " s is no sample count");
    // The fraction of a sample is dropped, and a zero or negative silence inserts nothing. A
    // silence of 0.25 s at a rate of 44100 gives 11025 zeros.
    const auto silenceCount =
        silenceSamples <= 0 ? std::size_t{0} : static_cast<std::size_t>(static_cast<std::int64_t>(silenceSamples));

    // Chunks whose encoded text would be cut are split again, and their pieces spoken as chunks.
    std::vector<std::string> pieces;
    for (const auto& chunk : chunks)
        for (auto& piece : Supertonic3UnicodeProcessor::piecesThatFit(chunk, language))
            pieces.push_back(std::move(piece));

    // Drawn once per call and passed to every infer, so later pieces continue the random sequence
    // instead of each starting from the same noise.
    const auto rng = uniformSource_();
    // The first piece is handled outside the loop so that silence falls only between pieces: three
    // pieces get two gaps. front() is valid because chunks are trimmed and non-empty, and each
    // yields at least one piece.
    Supertonic3Synthesis result = infer(pieces.front(), language, style, totalSteps, speed, rng);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const Supertonic3Synthesis next = infer(pieces[i], language, style, totalSteps, speed, rng);
        result.samples.insert(result.samples.end(), silenceCount, 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration += next.duration + silenceDuration;
    }
    return result;
}

Supertonic3Synthesis Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                   const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                                                   const Supertonic3LatentSampler::UniformSource& rng) const {
    constexpr std::int64_t t = Supertonic3Constants::textTFixed;
    // One text goes in, so the front() calls below take the only row and the only mask.
    const auto encoded = processor_.encode({text}, {language});
    // The table holds 64-bit ids while the model input is 32-bit; clamping keeps an oversized id
    // from wrapping round to another value.
    std::vector<std::int32_t> ids;
    ids.reserve(encoded.ids.front().size());
    for (const std::int64_t id : encoded.ids.front())
        ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(id, INT32_MIN, INT32_MAX)));
    const Array textIds = synthInt32(ids, {1, t});
    const Array textMask = synthFloat32(encoded.mask.front().front(), {1, 1, t});
    const Array styleTtl = synthFloat32(style.ttlValues, synthStyleShape(style.ttlDims));
    const Array styleDp = synthFloat32(style.dpValues, synthStyleShape(style.dpDims));

    const Supertonic3Config config = store_->config();
    const auto durationPredictor = store_->durationPredictor();
    const auto dpOut = synthPredict(
        "duration_predictor", *durationPredictor,
        {{"text_ids", synthValue(textIds)}, {"text_mask", synthValue(textMask)}, {"style_dp", synthValue(styleDp)}});
    std::vector<float> durations =
        Supertonic3MultiArray::extractFloats(*synthOutput(*dpOut, "duration_predictor", "duration"));
    // Speed divides the predicted time, so 3 s at speed 1.5 becomes 2 s. The floor prevents
    // division by zero and a negative speed; fmax also returns it for a NaN speed.
    const float divisor = std::fmax(speed, 0.05f);
    for (float& d : durations) {
        // The argument order matters: synthMax keeps a NaN in first place, and the check on the
        // next line then reports it. Swapped, the NaN would turn into the 0.05 s floor unnoticed.
        d = synthMax(d / divisor, 0.05f);
        if (synthCountRefused(d * static_cast<float>(config.ae.sampleRate)))
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    "a duration of " + decimalText(d) + " s is no sample count");
    }

    const auto textEncoder = store_->textEncoder();
    const auto teOut = synthPredict(
        "text_encoder", *textEncoder,
        {{"text_ids", synthValue(textIds)}, {"text_mask", synthValue(textMask)}, {"style_ttl", synthValue(styleTtl)}});
    // Computed once and reused in every denoising step, as neither the text nor the style changes
    // between them.
    const Array textEmb = synthOutput(*teOut, "text_encoder", "text_emb");

    auto noise = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                             config.ttl.chunkCompressFactor, config.ttl.latentDim, rng);
    const auto [b, c, l] = noise.dims;
    // The model is chosen by latent length, and the choice also says which length its input must
    // have; everything up to the end of the loop uses p instead of l.
    const auto choice = store_->vectorEstimator(l);
    const std::int64_t p = choice.paddedLength;
    if (p != l) {
        // Latent and mask are padded to the same length. The zeros added to the mask mark the
        // extra positions as empty, so the two calls belong together.
        noise.noisyLatent = padRows(noise.noisyLatent, b * c, l, p);
        noise.latentMask = padRows(noise.latentMask, b, l, p);
    }
    Array latent = synthFloat32(noise.noisyLatent, {b, c, p});
    const Array latentMask = synthFloat32(noise.latentMask, {b, 1, p});
    const Array totalStep = synthFloat32({static_cast<float>(totalSteps)}, {1});
    // current_step counts from 0, so four steps pass 0, 1, 2, 3 against a total_step of 4. With
    // totalSteps 0 the loop is skipped and the initial noise goes on to the vocoder.
    for (int step = 0; step < totalSteps; ++step) {
        const auto out = synthPredict("vector_estimator", *choice.model,
                                      {{"noisy_latent", synthValue(latent)},
                                       {"text_emb", synthValue(textEmb)},
                                       {"style_ttl", synthValue(styleTtl)},
                                       {"latent_mask", synthValue(latentMask)},
                                       {"text_mask", synthValue(textMask)},
                                       {"current_step", synthValue(synthFloat32({static_cast<float>(step)}, {1}))},
                                       {"total_step", synthValue(totalStep)}});
        // Brought back to the input's shape because this output is the next round's noisy_latent;
        // a different element count throws.
        latent = synthReshape(synthOutput(*out, "vector_estimator", "denoised_latent"), {b, c, p});
    }
    // The padding has to come off before the vocoder, which receives no mask and could not tell it
    // from speech.
    if (p != l) latent = synthFloat32(trimRows(Supertonic3MultiArray::extractFloats(*latent), b * c, p, l), {b, c, l});

    const auto vocoder = store_->vocoder();
    const auto vocOut = synthPredict("vocoder", *vocoder, {{"latent", synthValue(latent)}});
    std::vector<float> wav = Supertonic3MultiArray::extractFloats(*synthOutput(*vocOut, "vocoder", "wav"));

    // With a single text in the batch only the first duration applies. It already includes the
    // speed and the floor.
    const float d = durations.empty() ? 0.0f : durations.front();
    const auto n = static_cast<std::int64_t>(d * static_cast<float>(config.ae.sampleRate));
    // The wave may run past the predicted time, so the surplus is cut: 1.5 s at a rate of 44100
    // keeps 66150 samples. A shorter wave is never extended, and a keep of 0 leaves it whole.
    const std::int64_t keep = std::min(static_cast<std::int64_t>(wav.size()), n);
    if (keep >= 1) wav.resize(static_cast<std::size_t>(keep));
    return {std::move(wav), d};
}

std::vector<float> Supertonic3Synthesizer::padRows(const std::vector<float>& input, std::int64_t channels,
                                                   std::int64_t fromLen, std::int64_t toLen) {
    if (fromLen >= toLen) return input;
    // Starting from zeros means only the real values need copying. Two rows of 3 widened to 4 turn
    // 1 2 3 4 5 6 into 1 2 3 0 4 5 6 0. The input must hold channels * fromLen values, as copy_n
    // checks nothing.
    std::vector<float> out(static_cast<std::size_t>(channels * toLen), 0.0f);
    for (std::int64_t row = 0; row < channels; ++row)
        std::copy_n(input.begin() + row * fromLen, fromLen, out.begin() + row * toLen);
    return out;
}

std::vector<float> Supertonic3Synthesizer::trimRows(const std::vector<float>& input, std::int64_t channels,
                                                    std::int64_t fromLen, std::int64_t toLen) {
    // The inverse of padRows: it keeps the first toLen values of each row and drops the tail, so 1
    // 2 3 0 4 5 6 0 with rows of 4 cut to 3 gives 1 2 3 4 5 6 again. A toLen that is not shorter
    // returns the input unchanged.
    if (toLen >= fromLen) return input;
    std::vector<float> out(static_cast<std::size_t>(channels * toLen));
    for (std::int64_t row = 0; row < channels; ++row)
        std::copy_n(input.begin() + row * fromLen, toLen, out.begin() + row * toLen);
    return out;
}

}  // namespace vocalith

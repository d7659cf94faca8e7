/*
 * Synthesizes 48 kHz speech in the voice of a prompt recording. The prompt becomes scaled log-mel
 * frames, the text encoder's token embeddings are stretched over the estimated frames, and a few
 * decoder steps turn seeded noise into mel frames, whose generated part goes through the vocoder.
 * The store's encoder and decoder must be loaded beforehand, while the vocoder is opened on
 * demand. Lengths are checked before any model runs, because the model inputs have fixed sizes.
 * Nothing is kept between calls except the shared store. LuxTtsSolver holds the duration, time
 * grid and update arithmetic, the last of which synthesize() repeats with vDSP in single
 * precision.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <utility>

namespace vocalith {
namespace {

namespace C = LuxTtsConstants;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const AppLogger& luxSynthLogger() {
    static const AppLogger logger("LuxTtsSynthesizer");
    return logger;
}

// Reports a failed allocation as inferenceFailed under the stage "allocation". Callers rely on the
// zero fill: mask entries for real positions, token padding and unused condition frames are not
// written by them.
std::shared_ptr<MLMultiArray> luxMakeArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    try {
        // Made zero-filled.
        return MLMultiArray::make(std::move(shape), type);
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed("allocation", error.what());
    }
}

std::shared_ptr<coreml::MLFeatureProvider> luxPredict(
    const std::string& stage, const coreml::MLModel& model,
    const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs, const std::stop_token& stop) {
    try {
        std::map<std::string, MLFeatureValue> features;
        for (const auto& [name, array] : inputs) features[name] = MLFeatureValue::featureValueWithMultiArray(array);
        return stoppablePrediction(model, coreml::MLDictionaryFeatureProvider(std::move(features)), stop);
    } catch (const platform::CancellationError&) {
        // Caught ahead of the general handler so that a stop request reaches the caller as a
        // cancellation and not as inferenceFailed.
        throw;
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed(stage, error.what());
    }
}

// The result is a reference into the prediction's output, so callers keep the provider in a local
// until they have copied the data. A missing feature and one that is not a multi-array give the
// same error.
const MLMultiArray& luxOutput(const coreml::MLFeatureProvider& provider, const std::string& name,
                              const std::string& stage, const std::string& missing) {
    const auto value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw LuxTtsError::inferenceFailed(stage, missing);
    return *value->multiArrayValue();
}

std::string luxListText(const std::vector<std::int64_t>& values) {
    std::vector<std::string> parts;
    parts.reserve(values.size());
    for (const auto value : values) parts.push_back(std::to_string(value));
    return "[" + joined(parts, ", ") + "]";
}

// The encoder takes 32-bit ids. Without the check a wide id would wrap onto a different token:
// 4294967297 would become 1.
std::int32_t luxTokenId(std::int64_t id) {
    if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        throw LuxTtsError::tokenizerFailed("token id " + std::to_string(id) + " outside the 32-bit range");
    return static_cast<std::int32_t>(id);
}

}  // namespace

// Estimates the total frames, prompt included, by giving text tokens the prompt's average frames
// per token, divided by the speed. With 300 prompt frames, 30 prompt tokens and 45 text tokens,
// that is 10 × 45 = 450 more frames and 750 in all; at speed 1.5 it is 300 more and 600 in all.
// Results outside int64 saturate, since casting them would be undefined.
std::int64_t LuxTtsSolver::featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount,
                                          std::int64_t textTokenCount, double speed) {
    const double frames = static_cast<double>(promptFrames) +
                          std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                                    static_cast<double>(textTokenCount) / speed);
    // 2^63 is the first double beyond int64; NaN fails the comparison too.
    if (!(frames < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
    // The comparison is strict because -2^63 itself is exact in both types and can be cast.
    if (frames < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(frames);
}

std::vector<double> LuxTtsSolver::timeSteps(int numSteps, double tShift) {
    std::vector<double> grid;
    for (int i = 0; i <= numSteps; ++i) {
        const double u = static_cast<double>(i) / numSteps;
        grid.push_back(tShift * u / ((tShift - 1.0) * u + 1.0));
    }
    return grid;
}

// Maps each frame to a token row, giving every token the same whole number of frames and the
// remainder to row tokensCount. For 3 tokens and 11 frames the duration is 3, so frames 0 to 8 map
// to 0,0,0,1,1,1,2,2,2 and frames 9 and 10 to 3. The embedding table therefore needs tokensCount +
// 1 rows. tokensCount must not be 0, as it is the divisor.
std::vector<std::int64_t> LuxTtsSolver::tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
    const std::int64_t duration = featuresLength / tokensCount;
    // With fewer frames than tokens the duration rounds down to 0 and no token would get a frame.
    if (duration < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<std::int64_t> index(static_cast<std::size_t>(featuresLength));
    for (std::int64_t i = 0; i < featuresLength; ++i)
        index[static_cast<std::size_t>(i)] = i < tokensCount * duration ? i / duration : tokensCount;
    return index;
}

// Extends the velocity v from tCur to both ends of the path, time 1 (x1) and time 0, then blends
// the two at tNext. With x = 1, v = 2, tCur = 0.25 and tNext = 0.5, the ends are 2.5 and 0.5 and
// the blend is 1.5, equal to the plain Euler step 1 + 0.25 × 2. The last step returns x1 itself
// and ignores tNext.
std::vector<double> LuxTtsSolver::anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v,
                                                    double tCur, double tNext, bool isLast) {
    std::vector<double> next(x.size());
    for (std::size_t i = 0; i < x.size() && i < v.size(); ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        next[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return next;
}

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store) : store_(std::move(store)) {}

// Copies the top-left rowCount × rowLength block of the last two dimensions into a tightly packed
// destination, which must have room for it. Any leading dimensions are read at index 0.
void LuxTtsSynthesizer::copyRows(const MLMultiArray& array, float* destination, std::int64_t rowCount,
                                 std::int64_t rowLength, const std::string& stage) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    // A larger array is accepted, as model outputs have fixed sizes and only the used part is
    // read. The last stride must be 1 because each row is copied as one block.
    const bool fits = array.dataType() == MLMultiArrayDataType::float32 && rank >= 2 && strides.back() == 1 &&
                      shape.back() >= rowLength && shape[rank - 2] >= rowCount;
    if (!fits)
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + luxListText(shape) + " strides " + luxListText(strides) +
                       " dtype " + std::to_string(static_cast<std::int32_t>(array.dataType())) + " for " +
                       std::to_string(rowCount) + "\u00D7" + std::to_string(rowLength) + " read");
    const float* source = array.dataAs<const float>();
    // Rows may be padded, so the source advances by its own stride: with a stride of 128, row 2
    // starts at element 256 even when 100 values are read.
    const std::int64_t rowStride = strides[rank - 2];
    for (std::int64_t r = 0; r < rowCount; ++r)
        std::memcpy(destination + r * rowLength, source + r * rowStride,
                    static_cast<std::size_t>(rowLength) * sizeof(float));
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const std::int64_t> promptTokenIds,
                                                    std::span<const std::int64_t> textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed,
                                                    std::uint64_t seed, const std::stop_token& stop) const {
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // An infinite speed would make every duration 0; NaN fails "> 0" by itself.
    if (!(speed > 0.0f) || !std::isfinite(speed))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + decimalText(speed) + ")");

    // A private copy, since the gain below is applied in place. Samples past maxPromptSamples are
    // ignored and also do not count towards the loudness.
    std::vector<float> prompt(promptAudio24k.begin(),
                              promptAudio24k.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                           promptAudio24k.size(), C::maxPromptSamples)));
    double squares = 0.0;
    for (const float sample : prompt) squares += static_cast<double>(sample) * sample;
    const auto promptRms = static_cast<float>(std::sqrt(squares / static_cast<double>(prompt.size())));
    // The RMS is a divisor below, so zero is refused; written this way, the test refuses NaN as
    // well.
    if (!(promptRms > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    // Only a prompt below the target level is raised, and the output is lowered by the inverse
    // gain at the end. If the prompt has half the target RMS, it is doubled here and the speech is
    // halved.
    const bool quiet = promptRms < C::targetRms;
    if (quiet) platform::vdsp::vsmul(prompt.data(), C::targetRms / promptRms, prompt.data(), prompt.size());

    const auto promptMel = LuxTtsMelExtractor().extract(prompt);
    const auto promptFrames = static_cast<std::int64_t>(promptMel.size());
    if (promptFrames == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    const auto tokenCount = static_cast<std::int64_t>(promptTokenIds.size() + textTokenIds.size());
    // Equality is refused too, because one slot must stay free: the pad embedding is read from row
    // tokenCount, which has to be below maxTokens.
    if (tokenCount >= C::maxTokens)
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(tokenCount) + " + pad slot > " +
                                        std::to_string(C::maxTokens));
    const std::int64_t length =
        LuxTtsSolver::featuresLength(promptFrames, static_cast<std::int64_t>(promptTokenIds.size()),
                                     static_cast<std::int64_t>(textTokenIds.size()), speed);
    // Also catches the saturated maximum from featuresLength(), for instance at a tiny speed. Once
    // past this, the subtraction and the buffer sizes below stay small.
    if (length > C::maxFrames)
        throw LuxTtsError::inputTooLong("features length " + std::to_string(length) + " > " +
                                        std::to_string(C::maxFrames) + " frames " +
                                        "(shorter text or shorter prompt required)");
    const std::int64_t generated = length - promptFrames;
    // The output is one hop shorter than the generated frames, so a single frame would leave no
    // samples.
    if (generated < 2)
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(generated) +
                                           " generated frames \u2014 text too short");
    // Takes the first bucket that fits, which is the smallest only while the list is in ascending
    // order; the error below relies on that order too. With buckets 282 and 555, 282 frames use
    // the first and 283 the second.
    const auto bucketAt = std::find_if(C::vocoderBuckets.begin(), C::vocoderBuckets.end(),
                                       [&](int bucket) { return bucket >= generated; });
    if (bucketAt == C::vocoderBuckets.end())
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(generated) +
                                        " exceed the largest vocoder bucket (" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");
    const std::int64_t bucket = *bucketAt;

    // The text encoder: ids, then 0 (not the pad id) with a mask of 1.0 over the padding.
    auto tokens = luxMakeArray({1, C::maxTokens}, MLMultiArrayDataType::int32);
    auto textMask = luxMakeArray({1, C::maxTokens}, MLMultiArrayDataType::float32);
    {
        // One cursor runs through both loops, so the text ids follow the prompt ids directly. The
        // mask stays 0 over these tokenCount positions.
        auto* ids = tokens->dataAs<std::int32_t>();
        std::size_t at = 0;
        for (const auto id : promptTokenIds) ids[at++] = luxTokenId(id);
        for (const auto id : textTokenIds) ids[at++] = luxTokenId(id);
        std::fill(textMask->dataAs<float>() + tokenCount, textMask->dataAs<float>() + C::maxTokens, 1.0f);
    }
    const auto encoder = store_->textEncoder();
    const auto encoded = luxPredict("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", textMask}}, stop);
    // Row B, the first padded position, is the pad slot's embedding.
    std::vector<float> embeddings(static_cast<std::size_t>((tokenCount + 1) * C::featDim));
    copyRows(luxOutput(*encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeddings.data(), tokenCount + 1,
             C::featDim, "TextEncoder");
    // Can still throw degenerateDuration, when the total frames are fewer than the tokens.
    const std::vector<std::int64_t> index = LuxTtsSolver::tokensIndex(tokenCount, length);

    const std::vector<std::int64_t> frameShape{1, C::maxFrames, C::featDim};
    auto textCondition = luxMakeArray(frameShape, MLMultiArrayDataType::float32);
    auto speechCondition = luxMakeArray(frameShape, MLMultiArrayDataType::float32);
    auto frameMask = luxMakeArray({1, C::maxFrames}, MLMultiArrayDataType::float32);
    // Repeats each token's embedding over its frames. Frames from length up to maxFrames stay zero
    // and are masked below.
    for (std::int64_t i = 0; i < length; ++i)
        std::memcpy(textCondition->dataAs<float>() + i * C::featDim,
                    embeddings.data() + index[static_cast<std::size_t>(i)] * C::featDim, C::featDim * sizeof(float));
    // Only the prompt's frames carry speech features; those to be generated stay zero. The
    // featScale applied here is divided out again before the vocoder.
    for (std::int64_t i = 0; i < promptFrames; ++i)
        platform::vdsp::vsmul(promptMel[static_cast<std::size_t>(i)].data(), C::featScale,
                              speechCondition->dataAs<float>() + i * C::featDim, C::featDim);
    std::fill(frameMask->dataAs<float>() + length, frameMask->dataAs<float>() + C::maxFrames, 1.0f);

    const auto count = static_cast<std::size_t>(length * C::featDim);
    // The seed fixes the starting noise. It covers the used frames alone, prompt frames included,
    // so the tail of xInput stays zero.
    std::vector<float> x = StyleTTS2NoiseSource(seed).nextGaussianArray(static_cast<long long>(count));
    auto xInput = luxMakeArray(frameShape, MLMultiArrayDataType::float32);
    auto tInput = luxMakeArray({1}, MLMultiArrayDataType::float32);
    auto guidance = luxMakeArray({1}, MLMultiArrayDataType::float32);
    guidance->dataAs<float>()[0] = C::guidanceScale;
    const std::vector<double> grid = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    // Holding the pointer through the loop keeps the decoder alive even if the store is unloaded
    // meanwhile.
    const auto decoder = store_->fmDecoder();
    std::vector<float> v(count), x1(count), x0(count);
    for (int k = 0; k < C::numSteps; ++k) {
        const auto tCur = static_cast<float>(grid[static_cast<std::size_t>(k)]);
        const auto tNext = static_cast<float>(grid[static_cast<std::size_t>(k) + 1]);
        // Only t and x change from step to step; the other input arrays are filled once and
        // reused.
        tInput->dataAs<float>()[0] = tCur;
        std::memcpy(xInput->dataPointer(), x.data(), count * sizeof(float));
        const std::string stage = "FmDecoder step " + std::to_string(k);
        const auto predicted = luxPredict(stage, *decoder,
                                          {{"t", tInput},
                                           {"x", xInput},
                                           {"text_condition", textCondition},
                                           {"speech_condition", speechCondition},
                                           {"guidance_scale", guidance},
                                           {"padding_mask", frameMask}},
                                          stop);
        copyRows(luxOutput(*predicted, "v", stage, "no v output"), v.data(), length, C::featDim, stage);
        // The same update as LuxTtsSolver::anchorEulerUpdate(), on floats. vsma multiplies the
        // first array by the scalar and adds the second, so this is x1 = x + (1 - tCur) · v.
        platform::vdsp::vsma(v.data(), 1.0f - tCur, x.data(), x1.data(), count);
        // The last step keeps the estimate at time 1 as the result, so it needs no blend with the
        // other end.
        if (k == C::numSteps - 1) {
            x.swap(x1);
            break;
        }
        // Both end estimates must be finished before the final vsma overwrites x, because each is
        // computed from the old x.
        platform::vdsp::vsma(v.data(), -tCur, x.data(), x0.data(), count);
        platform::vdsp::vsmul(x0.data(), 1.0f - tNext, x0.data(), count);
        platform::vdsp::vsma(x1.data(), tNext, x0.data(), x.data(), count);
    }

    // Band-major generated frames back on the log-mel scale; the bucket's tail is silence.
    auto mel = luxMakeArray({1, C::featDim, bucket}, MLMultiArrayDataType::float32);
    {
        float* out = mel->dataAs<float>();
        // Already on the log-mel scale, so unlike the decoder's values it is not divided by
        // featScale.
        const float silence = std::log(C::logMelFloor);
        // Drops the prompt's frames and transposes the rest from frame-major to band-major. With
        // 100 bands, 200 prompt frames and bucket 282, band 3 of generated frame 10 is read at 210
        // × 100 + 3 = 21003 and written at 3 × 282 + 10 = 856.
        for (std::int64_t b = 0; b < C::featDim; ++b)
            for (std::int64_t j = 0; j < bucket; ++j)
                out[b * bucket + j] =
                    j < generated ? x[static_cast<std::size_t>((promptFrames + j) * C::featDim + b)] / C::featScale
                                  : silence;
    }
    // The first request for a bucket opens its model here, so that call takes longer and may fail
    // with a load error.
    const auto vocoder = store_->vocoder(static_cast<int>(bucket));
    const std::string vocoderStage = "Vocoder" + std::to_string(bucket);
    const auto voiced = luxPredict(vocoderStage, *vocoder, {{"mel", mel}}, stop);
    const MLMultiArray& audio = luxOutput(*voiced, "audio", vocoderStage, "no audio output");
    const std::int64_t available = audio.shape().empty() ? audio.count() : audio.shape().back();
    // Cuts off the audio made from the silent padding of the bucket: 100 generated frames keep at
    // most 99 hops. If the vocoder returns fewer samples, they are all kept.
    const std::int64_t kept = std::min(available, (generated - 1) * C::hop48k);

    LuxTtsSynthesisResult result;
    result.samples.resize(static_cast<std::size_t>(kept));
    copyRows(audio, result.samples.data(), 1, kept, vocoderStage);
    // A NaN from the vocoder would pass a plain clip and reach the caller's player: it is silence here.
    for (float& sample : result.samples) sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    // Restores the prompt's own loudness. The factor is below 1 whenever quiet is set, so the
    // samples stay inside the range clamped above.
    if (quiet)
        platform::vdsp::vsmul(result.samples.data(), promptRms / C::targetRms, result.samples.data(),
                              result.samples.size());
    luxSynthLogger().info("LuxTTS synth: prompt " + std::to_string(promptFrames) + " frames, generated " +
                          std::to_string(generated) + " frames " + "(bucket " + std::to_string(bucket) + "), " +
                          std::to_string(result.samples.size()) + " samples @48kHz");
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = promptFrames;
    result.generatedFrames = generated;
    result.featuresLength = length;
    return result;
}

}  // namespace vocalith

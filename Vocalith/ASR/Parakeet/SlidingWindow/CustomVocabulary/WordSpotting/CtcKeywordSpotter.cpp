/*
 * Turns audio into per-frame CTC log-probabilities and looks for each vocabulary term in them.
 * Audio that fits one model window goes straight through padding, the mel model, the encoder,
 * log-softmax and trimming; longer audio takes that path once per overlapping window, and the
 * results are joined into one frame sequence. The term search then works on frames alone, so it
 * can also run on log-probabilities computed earlier without touching the models. The frame
 * duration travels with the frames, because it is what turns frame indices back into seconds. The
 * methods are const and hand results on by value, so no state passes between calls.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Subtracted in the log domain to halve a sum of two probabilities, which makes it a mean.
constexpr float ln2 = 0.6931472f;

// Saturates at the int32 limits, since a plain cast would wrap an oversized length into an
// unrelated value.
std::shared_ptr<MLMultiArray> int32Scalar(int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->dataAs<int32_t>()[0] = static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return array;
}

// An absent output and one of another type both come back as null, so callers need a single check
// before they fall back or throw.
std::shared_ptr<MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value || value->type() != coreml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

// The log of the mean of two frames' probabilities, class by class.
std::vector<float> logMeanExp(const std::vector<float>& a, const std::vector<float>& b) {
    // Frames of unequal width are cut to the shorter one.
    const size_t n = std::min(a.size(), b.size());
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Taking the larger value out first keeps both exponents at or below zero, so exp cannot
        // overflow and the larger term is exactly 1. For -1 and -3: m = -1, log(1 + e^-2) = 0.127,
        // and the result is -1 + 0.127 - 0.693 = -1.566.
        const float m = std::max(a[i], b[i]);
        // Two impossible classes stay impossible; without this case, -inf minus -inf would give
        // NaN.
        out[i] = m == -std::numeric_limits<float>::infinity()
                     ? m
                     : m + std::log(std::exp(a[i] - m) + std::exp(b[i] - m)) - ln2;
    }
    return out;
}

}  // namespace

// The model set is not checked here: a missing model surfaces as an exception when audio is first
// processed, while searching ready-made log-probabilities works without any model.
CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId) : models_(std::move(models)), blankId_(blankId) {}

std::pair<std::shared_ptr<MLMultiArray>, int> CtcKeywordSpotter::makePaddedAudioArray(std::span<const float> samples,
                                                                                      int maxSamples, int rank,
                                                                                      MLMultiArrayDataType dataType) {
    // A negative limit counts as zero, and a rank other than 2 yields the flat layout.
    const int64_t length = std::max(maxSamples, 0);
    auto array = rank == 2 ? MLMultiArray::make({1, length}, dataType) : MLMultiArray::make({length}, dataType);
    // Samples beyond the limit are dropped, so the returned count never exceeds it; the caller
    // needs that count to tell audio from padding.
    const int count = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(samples.size()), length));
    if (dataType == MLMultiArrayDataType::float32) {
        std::memcpy(array->dataPointer(), samples.data(), static_cast<size_t>(count) * sizeof(float));
    } else if (dataType == MLMultiArrayDataType::float16) {
        // Half-precision elements are written as raw 16-bit patterns, so each sample is converted
        // to its bits and not cast to an integer.
        auto* out = array->dataAs<uint16_t>();
        for (int i = 0; i < count; ++i) out[i] = platform::floatToHalfBits(samples[static_cast<size_t>(i)]);
    } else {
        for (int i = 0; i < count; ++i) array->setValue(int64_t{i}, samples[static_cast<size_t>(i)]);
    }
    return {std::move(array), count};
}

// Shifting by the maximum keeps every exponent at or below zero, so the sum cannot overflow for
// finite input. Row {2, 0} at temperature 1: m = 2, s = 1 + 0.135, log s = 0.127, giving {-0.127,
// -2.127}. A temperature above 1 flattens the distribution, one between 0 and 1 sharpens it.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temperature) {
    std::vector<float> out(row.begin(), row.end());
    // max_element on an empty range returns end, which must not be dereferenced.
    if (out.empty()) return out;
    if (temperature != 1.0f)
        for (float& x : out) x /= temperature;
    const float m = *std::max_element(out.begin(), out.end());
    float s = 0;
    for (const float x : out) s += std::exp(x - m);
    const float logS = std::log(s);
    for (float& x : out) x = x - m - logS;
    return out;
}

CtcLogProbs CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbs& rawLogits, int blankId, float temperature,
                                               float blankBias) {
    CtcLogProbs out;
    out.reserve(rawLogits.size());
    for (const auto& frame : rawLogits) {
        auto row = logSoftmax(frame, temperature);
        // The bias is applied after normalisation, so a biased row no longer sums to one. A
        // positive bias lowers the blank and thereby favours tokens; a blank id outside the row
        // leaves it untouched.
        if (blankBias != 0 && blankId >= 0 && static_cast<size_t>(blankId) < row.size())
            row[static_cast<size_t>(blankId)] -= blankBias;
        out.push_back(std::move(row));
    }
    return out;
}

CtcLogProbs CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output, float temperature, float blankBias,
                                            int blankId) {
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    // Only the axis order differs between the two layouts, so picking the sizes and strides here
    // lets one loop read both. With shape [1, 4, 10] and strides {40, 10, 1}, t = 2 and v = 3 read
    // offset 23; with [1, 10, 1, 4] and strides {40, 4, 4, 1} they read offset 2 + 12 = 14.
    int64_t frames = 0, classes = 0, timeStride = 0, classStride = 0;
    if (shape.size() == 3) {
        frames = shape[1], classes = shape[2], timeStride = strides[1], classStride = strides[2];
    } else if (shape.size() == 4) {
        frames = shape[3], classes = shape[1], timeStride = strides[3], classStride = strides[1];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + coreml::shapeText(shape));
    }
    // An output without data means no frames and is not an error; callers pass the emptiness on.
    if (frames < 1 || classes < 1 || output.count() == 0) return {};

    // Half-precision storage is widened in one pass over the whole strided span first.
    std::vector<float> widened;
    if (output.dataType() == MLMultiArrayDataType::float16) {
        // Sized by the storage count and not the element count, because strides can leave gaps and
        // the loop below indexes by storage offset.
        widened.resize(static_cast<size_t>(output.storageCount()));
        const auto* bits = output.dataAs<const uint16_t>();
        for (size_t i = 0; i < widened.size(); ++i) widened[i] = platform::halfBitsToFloat(bits[i]);
    }
    CtcLogProbs out;
    out.reserve(static_cast<size_t>(frames));
    // One buffer serves all frames: each pass overwrites every class, and logSoftmax returns a new
    // vector.
    std::vector<float> row(static_cast<size_t>(classes));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t v = 0; v < classes; ++v) {
            const int64_t offset = t * timeStride + v * classStride;
            float value;
            switch (output.dataType()) {
                case MLMultiArrayDataType::float16: value = widened[static_cast<size_t>(offset)]; break;
                case MLMultiArrayDataType::float32: value = output.dataAs<const float>()[offset]; break;
                case MLMultiArrayDataType::float64:
                    value = static_cast<float>(output.dataAs<const double>()[offset]);
                    break;
                case MLMultiArrayDataType::int32:
                    value = static_cast<float>(output.dataAs<const int32_t>()[offset]);
                    break;
                default: value = static_cast<float>(output.valueAtStorageOffset(offset)); break;
            }
            row[static_cast<size_t>(v)] = value;
        }
        auto frame = logSoftmax(row, temperature);
        if (blankBias != 0 && blankId >= 0 && blankId < classes) frame[static_cast<size_t>(blankId)] -= blankBias;
        out.push_back(std::move(frame));
    }
    return out;
}

// Drops the frames that cover only padding, assuming frames are spread evenly over the full
// window. With 200 frames for 240000 samples, a frame spans 1200 samples, so 16000 samples give
// 13.33, rounded up to 14 kept frames. Rounding up keeps a partly filled last frame.
CtcLogProbs CtcKeywordSpotter::trimLogProbs(CtcLogProbs logProbs, int64_t audioSampleCount) {
    const size_t frames = logProbs.size();
    if (frames == 0 || audioSampleCount >= maxModelSamples) return logProbs;
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
    const double valid = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
    // At least one frame survives, even for no samples, and never more than the model produced.
    const double kept = std::max(1.0, std::min(static_cast<double>(frames), valid));
    logProbs.resize(static_cast<size_t>(kept));
    return logProbs;
}

// Runs a single window, so at most maxModelSamples are used. The count of real samples, taken
// before padding, is reused three times: as the mel model's audio length, as the trimming limit
// and for the frame duration.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
    // A spotter built over a model set that never loaded has nothing to run.
    if (!models_.melSpectrogram) throw ASRError::processingFailed("CTC MelSpectrogram model is not loaded");
    if (!models_.encoder) throw ASRError::processingFailed("CTC encoder model is not loaded");
    // The audio input's rank and element type as the mel model declares them.
    int rank = 1;
    // Rank 1 and float32 stand unless the model's description declares two dimensions or float16.
    auto dataType = MLMultiArrayDataType::float32;
    const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName;
    if (const auto it = inputs.find("audio"); it != inputs.end() && it->second.multiArrayConstraint) {
        if (it->second.multiArrayConstraint->shape.size() == 2) rank = 2;
        if (it->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
            dataType = MLMultiArrayDataType::float16;
    }
    auto [audio, validSamples] = makePaddedAudioArray(audioSamples, maxModelSamples, rank, dataType);

    const coreml::MLDictionaryFeatureProvider melInput({
        {"audio", MLFeatureValue::featureValueWithMultiArray(audio)},
        {"audio_length", MLFeatureValue::featureValueWithMultiArray(int32Scalar(validSamples))},
    });
    const auto melOutput = models_.melSpectrogram->prediction(melInput, coreml::MLPredictionOptions{});
    const auto features = arrayOutput(*melOutput, "melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    const auto& shape = features->shape();
    // The reported mel_length is preferred and the last dimension is the fallback, but a rank-4
    // feature array overrides both with its third dimension: shape [1, 1, 1500, 80] gives 1500
    // whatever the model reported.
    std::optional<int64_t> melLength;
    if (const auto length = arrayOutput(*melOutput, "mel_length"); length && length->count() > 0)
        melLength = coreml::clampToInt32(length->valueAt(int64_t{0}));
    else if (!shape.empty())
        melLength = shape.back();
    if (shape.size() == 4) melLength = shape[2];
    if (!melLength && !shape.empty()) melLength = shape.back();
    if (!melLength || *melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    std::map<std::string, MLFeatureValue> encoderFeatures = {
        {"melspectrogram_features", MLFeatureValue::featureValueWithMultiArray(features)},
        {"mel_length", MLFeatureValue::featureValueWithMultiArray(int32Scalar(*melLength))},
    };
    // Only a failure to build this array is tolerated. The prediction itself stays outside the
    // try, so encoder errors still reach the caller.
    try {
        auto gate = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
        gate->setValue(int64_t{0}, 1.0);
        encoderFeatures.emplace("input_1", MLFeatureValue::featureValueWithMultiArray(std::move(gate)));
    } catch (const coreml::MLMultiArrayError&) {
        // The encoder goes without it.
    }
    const auto encoderOutput = models_.encoder->prediction(
        coreml::MLDictionaryFeatureProvider(std::move(encoderFeatures)), coreml::MLPredictionOptions{});
    // The raw output wins when both exist. Either one goes through log-softmax afterwards, which
    // leaves values that are already normalised log-probabilities unchanged at temperature 1.
    auto scores = arrayOutput(*encoderOutput, "ctc_head_raw_output");
    if (!scores) scores = arrayOutput(*encoderOutput, "ctc_head_output");
    if (!scores)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");

    auto logProbs = trimLogProbs(makeLogProbs(*scores, temperature_, blankBias_, blankId_), validSamples);
    // Uses real samples over kept frames, so the kept frames span exactly the audio. 16000 samples
    // in 14 frames give 0.0714 s each, against 0.075 s for a full window of 200 frames. The count
    // is read before the frames are moved out.
    const size_t retained = logProbs.size();
    const double frameDuration =
        retained > 0 ? static_cast<double>(validSamples) / static_cast<double>(retained) / sampleRate : 0.0;
    return {std::move(logProbs), frameDuration, static_cast<int>(retained), validSamples};
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
    const size_t total = audioSamples.size();
    // Consecutive windows start 208000 samples apart and share 32000. For 300000 samples they are
    // [0, 240000) and [208000, 300000).
    constexpr size_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> chunks;
    for (size_t start = 0;; start += stride) {
        const size_t end = std::min(start + maxModelSamples, total);
        chunks.push_back(computeWithStagedModels(audioSamples.subspan(start, end - start)));
        // Stopping once a window reaches the end keeps every window non-empty and avoids an extra
        // one lying wholly inside the last overlap.
        if (end == total) break;
    }
    // The first window sets the time scale for the whole result. It is a full one here, since the
    // caller comes this way only with more than maxModelSamples; a zero duration means it had no
    // frames.
    const double frameDuration = chunks.front().frameDuration;
    if (!(frameDuration > 0)) return {};
    // The overlap in whole frames, rounded down: 2 s at 0.075 s per frame is 26.67, so 26. The cap
    // keeps the conversion to an integer defined for extremely small durations.
    const double overlap = (static_cast<double>(chunkOverlapSamples) / sampleRate) / frameDuration;
    const size_t k0 = overlap >= 1e18 ? static_cast<size_t>(1e18) : static_cast<size_t>(overlap);

    CtcLogProbs joined;
    bool first = true;
    for (auto& chunk : chunks) {
        if (chunk.logProbs.empty()) continue;
        if (first) {
            joined = std::move(chunk.logProbs);
            first = false;
            continue;
        }
        const size_t c = chunk.logProbs.size();
        // The overlap cannot exceed either side. Joining 200 frames with a second window of 77 and
        // an overlap of 26 averages 26 pairs, then appends 51 frames for a total of 251.
        const size_t k = std::min({c, joined.size(), k0});
        const size_t base = joined.size() - k;
        for (size_t j = 0; j < k; ++j) joined[base + j] = logMeanExp(joined[base + j], chunk.logProbs[j]);
        // A window no longer than the overlap is absorbed by the averaging and adds no frames.
        if (std::min(joined.size(), k0) < c)
            for (size_t j = k; j < c; ++j) joined.push_back(std::move(chunk.logProbs[j]));
        chunk.logProbs = {};
    }
    // Counted first, because the braced return below moves the frames out before its later fields
    // are evaluated.
    const int frames = static_cast<int>(joined.size());
    return {std::move(joined), frameDuration, frames, static_cast<int64_t>(total)};
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::searchTerms(
    const CtcLogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    const int totalFrames = static_cast<int>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Length is counted in characters and not bytes, so accented or non-Latin terms are not
        // favoured; a negative minimum filters nothing.
        if (platform::unicode::characterCount(term.text) <
            static_cast<size_t>(std::max(customVocabulary.minTermLength, 0)))
            continue;
        // CTC ids take precedence over the general ones. A list that is present but empty skips
        // the term without a fallback.
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const auto count = static_cast<int64_t>(tokens->size());
        // A caller's threshold loosens by 1 for each token beyond three: -10 stays -10 for three
        // tokens and becomes -12 for five. The default is used as it is, whatever the length.
        const float threshold = !minScore   ? ContextBiasingConstants::defaultMinSpotterScore
                                : count > 3 ? *minScore - static_cast<float>(count - 3)
                                            : *minScore;
        // Overlapping hits of the same term are merged, but different terms may still cover the
        // same frames. Frames 20 to 30 at 0.075 s become 1.5 s to 2.25 s.
        for (const CtcWordSpot& spot :
             CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId_)) {
            detections.push_back({term, spot.score, totalFrames, spot.startFrame, spot.endFrame,
                                  frameDuration * spot.startFrame, frameDuration * spot.endFrame});
        }
    }
    return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Audio of exactly maxModelSamples still takes the single-window path.
    CtcLogProbResult result = audioSamples.size() > static_cast<size_t>(maxModelSamples)
                                  ? computeLogProbsChunked(audioSamples)
                                  : computeWithStagedModels(audioSamples);
    if (result.logProbs.empty()) return {};
    // The search has to finish before the log-probabilities are moved into the result.
    auto detections = searchTerms(result.logProbs, result.frameDuration, customVocabulary, minScore);
    const int frames = static_cast<int>(result.logProbs.size());
    return {std::move(detections), std::move(result.logProbs), result.frameDuration, frames};
}

// The caller keeps its log-probabilities, as the result receives a copy. The frame duration
// affects only the reported times, not which terms are found.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    auto detections = searchTerms(logProbs, frameDuration, customVocabulary, minScore);
    return {std::move(detections), logProbs, frameDuration, static_cast<int>(logProbs.size())};
}

}  // namespace vocalith

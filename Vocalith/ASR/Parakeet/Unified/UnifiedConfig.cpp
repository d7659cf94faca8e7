/*
 * Turns one window of samples into encoder input and checks what the encoder gives back.
 * encodeUnifiedWindow is the main path: UnifiedMelExtractor::features makes the normalised mel
 * array and its length, UnifiedEncoderFeatureProvider offers them to the model by name, and the
 * reported frame count is bounded before it is returned. The decoder and joint providers do the
 * same naming job for the other two models. A window must have the length its extractor was built
 * with, because the frame count and array shapes derive from it.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocalith {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

UnifiedConfig UnifiedConfig::make(int64_t leftFrames, int64_t chunkFrames, int64_t rightFrames, int64_t sampleRate,
                                  int64_t frameSamples, int64_t melFeatures, int64_t decoderLayers,
                                  int64_t decoderHidden, std::optional<int64_t> blankIdx, int64_t maxSymbolsPerFrame,
                                  bool seamTimingRealignment, UnifiedModelFamily family) {
    // Filled by position, so the order must be that of the struct's fields: family is the last
    // parameter but the first field. Two int64_t values that swapped places would still compile.
    return {family,
            leftFrames,
            chunkFrames,
            rightFrames,
            sampleRate,
            frameSamples,
            melFeatures,
            decoderLayers,
            decoderHidden,
            blankIdx.value_or(family.blankIdx()),
            maxSymbolsPerFrame,
            seamTimingRealignment};
}

UnifiedConfig UnifiedConfig::parakeetEnglish(int64_t chunkFrames, int64_t rightFrames) {
    // With 13 and 13 the window is (70 + 13 + 13) * 1280 = 122880 samples, 7.68 s at 16000 Hz, and
    // latencyMs() gives 26 * 1280 * 1000 / 16000 = 2080.
    return make(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                UnifiedModelFamily::parakeetEnglish());
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(std::shared_ptr<MLMultiArray> mel,
                                                             std::shared_ptr<MLMultiArray> melLength,
                                                             std::shared_ptr<MLMultiArray> promptId)
    : featureNames_{"mel", "mel_length"},
      mel_(MLFeatureValue::featureValueWithMultiArray(std::move(mel))),
      melLength_(MLFeatureValue::featureValueWithMultiArray(std::move(melLength))) {
    // The name is listed only when there is an array, so featureNames() and featureValue() agree
    // on whether the input exists.
    if (promptId) {
        featureNames_.insert("prompt_id");
        promptId_ = MLFeatureValue::featureValueWithMultiArray(std::move(promptId));
    }
}

std::optional<MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "mel") return mel_;
    if (name == "mel_length") return melLength_;
    if (name == "prompt_id") return promptId_;
    return std::nullopt;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(std::shared_ptr<MLMultiArray> targets,
                                                             std::shared_ptr<MLMultiArray> targetLength,
                                                             std::shared_ptr<MLMultiArray> hIn,
                                                             std::shared_ptr<MLMultiArray> cIn)
    : hIn_(MLFeatureValue::featureValueWithMultiArray(std::move(hIn))),
      cIn_(MLFeatureValue::featureValueWithMultiArray(std::move(cIn))),
      targets_(MLFeatureValue::featureValueWithMultiArray(std::move(targets))),
      targetLength_(MLFeatureValue::featureValueWithMultiArray(std::move(targetLength))) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    // "targets" has seven letters, "h_in" and "c_in" have four. Any other name, even an unknown
    // one, gets the target length and never nullopt, so a further input needs its own case here.
    if (name.size() == 7) return targets_;
    if (name.size() == 4) return name.front() == 'h' ? hIn_ : cIn_;
    return targetLength_;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                                         std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep_(MLFeatureValue::featureValueWithMultiArray(std::move(encoderStep))),
      decoderStep_(MLFeatureValue::featureValueWithMultiArray(std::move(decoderStep))) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
    // The empty check keeps front() from reading an empty string. Every name that does not start
    // with 'e' gets the decoder step.
    return !name.empty() && name.front() == 'e' ? encoderStep_ : decoderStep_;
}

// Centred framing puts a frame at both ends of the window, hence the + 1: 122880 samples give 768
// + 1 = 769 frames. The literal 160 must stay equal to hopLength_, by which features() divides.
UnifiedMelExtractor::UnifiedMelExtractor(int64_t nMels, int64_t windowSamples)
    : mel_(16000, nMels, 512, 160, 400, 0.97f, 0, AudioMelSpectrogram::defaultLogFloor,
           AudioMelSpectrogram::LogFloorMode::additive, false),
      nMels_(nMels),
      windowSamples_(windowSamples),
      totalFrames_(windowSamples / 160 + 1) {}

// Works on each bin separately, with mean and deviation taken from the first `valid` frames only,
// so padding does not shift them. The caller keeps valid within frames, and m must hold frames *
// bins values.
void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& m, int64_t frames, int64_t bins, int64_t valid) {
    if (valid <= 0) {
        std::fill(m.begin(), m.end(), 0.0f);
        return;
    }
    // Sample variance divides by valid - 1; a single frame would divide by zero, so it uses 1 and
    // comes out as 0.
    const float divisor = valid == 1 ? 1.0f : static_cast<float>(valid - 1);
    for (int64_t b = 0; b < bins; ++b) {
        float sum = 0;
        for (int64_t f = 0; f < valid; ++f) sum += m[static_cast<std::size_t>(f * bins + b)];
        const float mean = sum / static_cast<float>(valid);
        float squares = 0;
        for (int64_t f = 0; f < valid; ++f) {
            const float d = m[static_cast<std::size_t>(f * bins + b)] - mean;
            squares += d * d;
        }
        // The small addend keeps a constant bin from dividing by zero. For two frames holding 1
        // and 3 the mean is 2, the squares sum to 2 and the scale is about 1.414, giving about
        // -0.707 and 0.707.
        const float scale = std::sqrt(squares / divisor) + 0.00001f;
        for (int64_t f = 0; f < frames; ++f) {
            float& x = m[static_cast<std::size_t>(f * bins + b)];
            x = f < valid ? (x - mean) / scale : 0.0f;
        }
    }
}

std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> UnifiedMelExtractor::features(
    std::span<const float> window, int64_t validCount) {
    if (static_cast<int64_t>(window.size()) != windowSamples_)
        throw std::invalid_argument("UnifiedMelExtractor: the window must hold windowSamples samples");
    auto flat = mel_.computeFlatTransposed(window, 0, AudioMelSpectrogram::PaddingMode::center, totalFrames_);
    // Forces exactly totalFrames_ rows, zero-filled if fewer came back, so the loops below stay
    // within the vector.
    flat.mel.resize(static_cast<std::size_t>(totalFrames_ * nMels_), 0.0f);
    // Rounds down to whole hops: 16000 audio samples give 100 valid frames. A full window of
    // 122880 gives 768 of 769, so its last frame is zeroed.
    const int64_t valid = std::clamp<int64_t>(validCount / hopLength_, 0, totalFrames_);
    normalizePerFeature(flat.mel, totalFrames_, nMels_, valid);

    auto mel = MLMultiArray::make({1, nMels_, totalFrames_}, MLMultiArrayDataType::float32);
    float* out = mel->dataAs<float>();
    // Transposes from frame-major to the bin-major order of [1, nMels, totalFrames]. With 128 bins
    // and 769 frames, bin 1 of frame 0 moves from index 1 to index 769.
    for (int64_t b = 0; b < nMels_; ++b)
        for (int64_t f = 0; f < totalFrames_; ++f)
            out[b * totalFrames_ + f] = flat.mel[static_cast<std::size_t>(f * nMels_ + b)];
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setValue(int64_t{0}, static_cast<double>(valid));
    return {std::move(mel), std::move(length)};
}

UnifiedEncoding encodeUnifiedWindow(UnifiedMelExtractor& melExtractor, coreml::MLModel& encoder,
                                    std::span<const float> window, int64_t validCount,
                                    const std::shared_ptr<coreml::MLMultiArray>& promptId,
                                    const std::stop_token& stop) {
    auto [mel, length] = melExtractor.features(window, validCount);
    const auto output = stoppablePrediction(encoder, UnifiedEncoderFeatureProvider(mel, length, promptId), stop);
    const auto encodedValue = output->featureValue("encoder");
    const auto lengthValue = output->featureValue("encoder_length");
    auto encoded = encodedValue ? encodedValue->multiArrayValue() : nullptr;
    const auto encodedLength = lengthValue ? lengthValue->multiArrayValue() : nullptr;
    // Checked before any access, since a missing output or one of another type arrives here as a
    // null array and the length is read at index 0.
    if (!encoded || !encodedLength || encodedLength->count() < 1)
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    if (encoded->dataType() != coreml::MLMultiArrayDataType::float32 || encoded->shape().size() != 3 ||
        encoded->shape()[0] < 1)
        throw ASRError::processingFailed("Unified encoder output is not float32 [1, D, T]");
    const double reported = encodedLength->valueAt(int64_t{0});
    const int64_t available = encoded->shape()[2];
    // The minimum is taken as double, before the cast, so a huge reported length cannot overflow
    // int64_t. A NaN fails the comparison and counts as 0; a report of 100 for an array of 96
    // frames gives 96.
    const int64_t validFrames =
        reported >= 0 ? static_cast<int64_t>(std::min<double>(reported, static_cast<double>(available))) : 0;
    return {std::move(encoded), validFrames};
}

}  // namespace vocalith

#pragma once
// The geometry of a unified model set (a windowed encoder that sees left context, chunk and right
// context at once, a one-step prediction network and a single-step joint decision), the feature
// providers that present inputs to its models, and the normalised log-mel input of one window.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

struct UnifiedConfig {
    UnifiedModelFamily family = UnifiedModelFamily::parakeetEnglish();
    int64_t leftFrames = 70;
    int64_t chunkFrames = 13;
    int64_t rightFrames = 13;
    int64_t sampleRate = 16000;
    int64_t frameSamples = 1280;
    int64_t melFeatures = 128;
    int64_t decoderLayers = 2;
    int64_t decoderHidden = 640;
    int64_t blankIdx = 1024;
    int64_t maxSymbolsPerFrame = 10;
    bool seamTimingRealignment = true;

    // Without a blank id the family's own (1024 English, 4095 multilingual) is stored.
    static UnifiedConfig make(int64_t leftFrames, int64_t chunkFrames, int64_t rightFrames, int64_t sampleRate,
                              int64_t frameSamples, int64_t melFeatures, int64_t decoderLayers, int64_t decoderHidden,
                              std::optional<int64_t> blankIdx, int64_t maxSymbolsPerFrame, bool seamTimingRealignment,
                              UnifiedModelFamily family);
    // The English configurations in use: 70 left frames and the given chunk and look-ahead.
    static UnifiedConfig parakeetEnglish(int64_t chunkFrames, int64_t rightFrames);

    // "70_13_13": selects the streaming encoder bundle.
    std::string contextSuffix() const;
    int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    int64_t rightSamples() const { return rightFrames * frameSamples; }
    int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
};

// The encoder's inputs: "mel", "mel_length" and, for the multilingual family, "prompt_id".
class UnifiedEncoderFeatureProvider : public coreml::MLFeatureProvider {
public:
    UnifiedEncoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> mel,
                                  std::shared_ptr<coreml::MLMultiArray> melLength,
                                  std::shared_ptr<coreml::MLMultiArray> promptId = nullptr);
    std::set<std::string> featureNames() const override { return featureNames_; }
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    std::set<std::string> featureNames_;
    coreml::MLFeatureValue mel_, melLength_;
    std::optional<coreml::MLFeatureValue> promptId_;
};

// The prediction network's inputs, resolved by length and first letter (the model asks only for
// its declared inputs).
class UnifiedDecoderFeatureProvider : public coreml::MLFeatureProvider {
public:
    UnifiedDecoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> targets,
                                  std::shared_ptr<coreml::MLMultiArray> targetLength,
                                  std::shared_ptr<coreml::MLMultiArray> hIn, std::shared_ptr<coreml::MLMultiArray> cIn);
    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    coreml::MLFeatureValue hIn_, cIn_, targets_, targetLength_;
};

class UnifiedJointDecisionFeatureProvider : public coreml::MLFeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                                        std::shared_ptr<coreml::MLMultiArray> decoderStep);
    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    coreml::MLFeatureValue encoderStep_, decoderStep_;
};

// One window of samples to the encoder's normalised log-mel input. Holds scratch buffers: not for
// concurrent use.
class UnifiedMelExtractor {
public:
    // totalFrames = windowSamples ÷ 160 + 1.
    UnifiedMelExtractor(int64_t nMels, int64_t windowSamples);

    // `window` holds windowSamples samples, the first validCount of them audio. Returns "mel"
    // float32 [1, nMels, totalFrames] normalised per bin over the V = min(totalFrames,
    // validCount ÷ 160) valid frames (later frames 0) and "mel_length" int32 [1] holding V.
    // Throws std::invalid_argument for a window of another length.
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>> features(
        std::span<const float> window, int64_t validCount);

    int64_t nMels() const { return nMels_; }
    int64_t hopLength() const { return hopLength_; }
    int64_t windowSamples() const { return windowSamples_; }
    int64_t totalFrames() const { return totalFrames_; }

    // Per-bin normalisation of a frame-major matrix in place.
    static void normalizePerFeature(std::vector<float>& frameMajor, int64_t frames, int64_t bins, int64_t valid);

private:
    AudioMelSpectrogram mel_;
    int64_t nMels_;
    int64_t hopLength_ = 160;
    int64_t windowSamples_;
    int64_t totalFrames_;
};

// The encoder's output for one window (`window` as UnifiedMelExtractor::features takes it): the
// float32 [1, D, T] encoding and how many of its frames are valid (a negative length counts as
// none; the array's own extent bounds it). Throws ASRError::processingFailed for an output it
// cannot use, platform::CancellationError for a stop before or during the encoding, and the model's
// other errors unchanged.
struct UnifiedEncoding {
    std::shared_ptr<coreml::MLMultiArray> encoded;
    int64_t validFrames = 0;
};
UnifiedEncoding encodeUnifiedWindow(UnifiedMelExtractor& melExtractor, coreml::MLModel& encoder,
                                    std::span<const float> window, int64_t validCount,
                                    const std::shared_ptr<coreml::MLMultiArray>& promptId,
                                    const std::stop_token& stop = {});

}  // namespace vocalith

#pragma once
// The LS-EEND model: one prediction takes a chunk of log-mel frames with context, a mask of the
// output frames that count and six recurrent state tensors, and writes the speaker probabilities
// and the updated state straight into preallocated arrays (output backings). Every size comes
// from the configuration the model carries in its metadata ("config").
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

struct LSEENDMetadata {
    int64_t chunkSize = 0;
    float frameDurationSeconds = 0;
    int64_t maxSpeakers = 0;
    int64_t sampleRate = 0;
    int64_t maxNspks = 0;
    int64_t hopLength = 0;
    int64_t winLength = 0;
    int64_t nMels = 0;
    int64_t contextSize = 0;
    int64_t subsampling = 0;
    int64_t convDelay = 0;
    int64_t nUnits = 0;
    int64_t nHeads = 0;
    int64_t encNLayers = 0;
    int64_t decNLayers = 0;
    int64_t convKernelSize = 0;

    // The largest size any field may have; a hostile bundle must not make us allocate without end.
    static constexpr int64_t maxFieldValue = 1 << 20;
    // What a stream may allocate from the fields, far above any speech model and low enough that a
    // hostile configuration is refused instead of building gigabytes. The sample rate keeps to what
    // audio files carry.
    static constexpr int64_t minSampleRate = 1'000;
    static constexpr int64_t maxSampleRate = 768'000;
    // Speech front ends use 25 ms windows (a 512-point FFT at 16 kHz); 16,384 is a second at 16 kHz.
    static constexpr int64_t maxFFTLength = 16'384;
    // Values of each array (model state, mel bank, queues, inputs and outputs): 64 MiB of floats,
    // far beyond the state of a streaming diarizer of this kind.
    static constexpr int64_t maxArrayElements = int64_t{1} << 24;
    // Samples of silence a drain appends beyond half an FFT, for the model's convolution delay and
    // context: a minute at 16 kHz, where a speech model needs under a second.
    static constexpr int64_t maxFlushSamples = int64_t{1} << 20;

    // Mel frames of one model input.
    int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength.
    int64_t nFFT() const;
    int64_t headDim() const { return nHeads > 0 ? nUnits / nHeads : 0; }

    // Keys in snake case (chunk_size) or as the field names; all 16 are required. Throws
    // LSEENDError.initializationFailed naming the key for a missing or mistyped one, a size that
    // is not positive (contextSize and convDelay may be 0) or beyond maxFieldValue, a frame
    // duration that is not finite and positive, a geometry whose right contexts would be
    // negative, and naming the keys of anything a stream would allocate beyond the limits above.
    static LSEENDMetadata decode(const std::string& json);
    // Field names as keys.
    std::string encode() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// The six recurrent tensors; copies of the value share the arrays.
struct LSEENDState {
    std::shared_ptr<coreml::MLMultiArray> encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    std::shared_ptr<coreml::MLMultiArray> encRetScale;   // [encNLayers, 1]
    std::shared_ptr<coreml::MLMultiArray> encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    std::shared_ptr<coreml::MLMultiArray> cnnWindow;     // [1, nUnits, 2 × convDelay]
    std::shared_ptr<coreml::MLMultiArray> decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    std::shared_ptr<coreml::MLMultiArray> decRetScale;   // [decNLayers, 1]

    LSEENDState(std::shared_ptr<coreml::MLMultiArray> encRetKv, std::shared_ptr<coreml::MLMultiArray> encRetScale,
                std::shared_ptr<coreml::MLMultiArray> encConvCache, std::shared_ptr<coreml::MLMultiArray> cnnWindow,
                std::shared_ptr<coreml::MLMultiArray> decRetKv, std::shared_ptr<coreml::MLMultiArray> decRetScale);
    // Zero arrays, aligned; allocation errors (ANEMemoryError) pass through.
    explicit LSEENDState(const LSEENDMetadata& metadata);

    void reset();
    // New arrays with the same values.
    LSEENDState copy() const;
    void copy(LSEENDState& to) const;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays() const;
};

// The model's inputs and, through the output backings, the destination of its outputs.
class LSEENDInput final : public coreml::MLFeatureProvider {
public:
    // A zero state unless one is given; allocation errors pass through.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // The output backings follow the new arrays.
    void setState(LSEENDState state);
    const std::shared_ptr<coreml::MLMultiArray>& melFeatures() const { return melFeatures_; }
    const std::shared_ptr<coreml::MLMultiArray>& decoderMask() const { return decoderMask_; }
    const std::shared_ptr<coreml::MLMultiArray>& outputProbs() const { return outputProbs_; }
    const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    int64_t warmupFrames = 0;

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    void resetState() { state_.reset(); }
    // LSEENDError.invalidInputSize when a count differs from its array's (the mask is copied
    // before the mel frames are checked). Without a warm-up count, the mask's zeros are counted.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<int64_t> warmupFrames = std::nullopt);

private:
    void pointBackings();

    LSEENDState state_;
    std::shared_ptr<coreml::MLMultiArray> melFeatures_;
    std::shared_ptr<coreml::MLMultiArray> decoderMask_;
    std::shared_ptr<coreml::MLMultiArray> outputProbs_;
    coreml::MLPredictionOptions predictionOptions_;
};

class LSEENDModel {
public:
    // Loads a compiled model and reads its configuration: LSEENDError.initializationFailed
    // ("No `config` found in model metadata") without one; load errors pass through.
    LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits);

    // The model folder under the models folder (the default one when none is given); fetched when
    // missing or incomplete. LSEENDError.initializationFailed when a download leaves it missing.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

    // One chunk: the counted frames (after input.warmupFrames) frame-major, maxSpeakers per frame.
    // LSEENDError.inferenceFailed when "probs" is not innermost-contiguous or has fewer than two
    // dimensions; prediction errors pass through.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    LSEENDMetadata metadata_;
    std::shared_ptr<coreml::MLModel> model_;
    mutable std::mutex lock_;
    AppLogger logger_;
};

}  // namespace vocalith

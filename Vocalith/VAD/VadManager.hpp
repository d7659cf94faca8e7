#pragma once
// The Silero voice-activity detector: one model call per 4,096-sample chunk of 16 kHz mono audio,
// with the recurrent state and a 64-sample context carried by the caller from chunk to chunk;
// speech segmentation over the chunk probabilities; and a streaming form whose state the caller
// owns, so one manager serves any number of streams. Public operations are serialised by one
// mutex; the pooled model inputs are shared by every call of the same manager.
//
// Streaming callers gather 4,096 samples (256 ms at 16 kHz) per call: a shorter chunk is padded
// with its last sample held, so 20 ms pieces fed one by one each reach the model as 20 ms of sound
// and 236 ms of a held level, and no speech is found at all. Only a stream's last piece may be shorter.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/ModelBuffers/ANEMemoryOptimizer.hpp"
#include "Vocalith/VAD/VadError.hpp"
#include "Vocalith/VAD/VadSegmentation.hpp"
#include "Vocalith/VAD/VadStreaming.hpp"
#include "Vocalith/VAD/VadTypes.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

class VadManager {
public:
    static constexpr int chunkSize = 4096;
    static constexpr int sampleRate = 16000;
    static constexpr int modelInputLength = VadState::contextLength + chunkSize;

    // Loads the model through the model hub into "Models" under Application Support's "Vocalith",
    // fetching it when needed. Hub errors pass through; VadError::modelLoadingFailed when the
    // bundle is not among the loaded models.
    explicit VadManager(const VadConfig& config, const DownloadProgressHandler& progressHandler = {});
    // As above, under a caller-chosen base folder ("Models" inside it).
    VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
               const DownloadProgressHandler& progressHandler = {});
    // With a model loaded already; neither fetches nor fails.
    VadManager(const VadConfig& config, std::shared_ptr<coreml::MLModel> vadModel);
    // A manager without a model, whatever the flag: it is not available and its chunk processing
    // raises notInitialized. Segmentation of given results and the state machine still work.
    VadManager(bool skipModelLoading, const VadConfig& config);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // Decode or convert to 16 kHz mono float, then processAudioSamples. Converter errors pass through.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const platform::PcmBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples);

    // One result per 4,096-sample chunk (the last one padded with its last sample), from the
    // initial state; none for no samples. Stops at the first failing chunk.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    // One model step. Throws VadError: notInitialized without a model, modelProcessingFailed when
    // the step fails (the caller's state is untouched). The network sees the samples (and the
    // state's context) as a recording can hold them: a non-finite sample as 0, the others clamped
    // to -1…1; the output context holds them so.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

    // Speech segments from chunk results over totalSamples samples; never fails.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // processAudioSamples, then the segmentation above; the detector's errors pass through.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // The samples of each segment.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    static VadStreamState makeStreamState() { return VadStreamState::initial(); }
    // One chunk of a stream (any length; the model sees it cut or padded to 4,096 samples, the
    // stream advances by its own length). Fails only as processChunk does.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds, int timeResolution);
    // The stream's transitions for a chunk of chunkSampleCount samples whose probability is given.
    VadStreamResult streamingStateMachine(float probability, int64_t chunkSampleCount, const VadState& modelState,
                                          const VadStreamState& state, const VadSegmentationConfig& config,
                                          bool returnSeconds, int timeResolution) const;

private:
    using SampleRange = std::pair<int64_t, int64_t>;

    void loadUnifiedModel(const std::filesystem::path& baseDirectory, const DownloadProgressHandler& progressHandler);
    static std::filesystem::path getDefaultBaseDirectory();

    std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);
    VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    std::pair<float, std::pair<std::vector<float>, std::vector<float>>> processUnifiedModel(
        std::span<const float> chunk, const VadState& inputState, coreml::MLModel& model);
    std::vector<VadSegment> segmentSpeechLocked(const std::vector<VadResult>& results, int64_t totalSamples,
                                                const VadSegmentationConfig& config) const;

    // The first output among the candidates (exact names first, then lower-cased containment in
    // the result's name order) that holds an array.
    static std::shared_ptr<coreml::MLMultiArray> featureValue(const coreml::MLFeatureProvider& result,
                                                              std::initializer_list<std::string> matchingSubstrings);

    static std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                             int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);

    AppLogger logger_{"VadManager"};
    const VadConfig config_;
    AudioConverter audioConverter_{16000.0};
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace vocalith

#pragma once
// The end-of-utterance streaming recogniser: a small cache-aware Parakeet transducer that decodes
// fixed, possibly overlapping chunks and, besides words, predicts the end of the speaker's
// utterance. An end of utterance the decoder signals is confirmed once no new words followed for
// the debounce interval; its stream time is kept and a callback hears the transcript so far.
//
// Confined to one mutex: every public operation runs alone, and the callbacks are called under it
// (they may call back into the engine's accessors).
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/RnntDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

// Reads one variable of the process environment; none when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentReader processEnvironment();

struct EouDebounceDecision {
    std::optional<int64_t> anchorSamples;
    bool confirmed = false;
};

class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
public:
    static constexpr const char* fusedFile = "decoder_joint_decision_fused.mlmodelc";
    static constexpr const char* fusedVariable = "VOCAL_EOU_FUSED";
    // The longest silence injectSilence takes at once (an hour).
    static constexpr double maxInjectedSilenceSeconds = 3600;

    explicit StreamingEouAsrManager(coreml::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    int64_t eouDebounceMs = 1280, bool debugFeatures = false,
                                    EnvironmentReader environment = processEnvironment());
    ~StreamingEouAsrManager() override;

    void setEouCallback(PartialTranscriptCallback callback);
    void setPartialCallback(PartialTranscriptCallback callback);
    std::vector<int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<int64_t> getEouTimestampsMs() const override;

    // Element operations one prediction of its models may take: the 120M-parameter encoder (17 layers
    // of width 512) over its largest chunk, 1,280 ms and 16 mel frames of pre-encode cache (145 mel
    // frames, 18 encoder frames against 70 of attention cache), is about 2.2e9 multiply-adds in its
    // layers' products and 0.5e9 in its subsampling convolutions, 3e9 in all: a hundred times that.
    static constexpr int64_t maxElementOperations = 300'000'000'000;

    // Loads a model folder. "VOCAL_EOU_FUSED" is read at each load: exactly "1" loads the fused
    // model when the folder has one (a warning says when it has not). Throws the model-loading,
    // file and tokenizer errors; models loaded before a failure stay, the decoder and encoder
    // state keep their previous values.
    void loadModels(const std::filesystem::path& from);
    // Fetches the chunk size's repository below `to` (default: the models folder followed by
    // "parakeet-eou-streaming") when files are missing, then loads it, with the hub's one recovery.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler, std::stop_token stop = {});

    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::PcmBuffer& buffer) override;
    // Appends, then processes every complete chunk; always returns "".
    std::string process(const platform::PcmBuffer& audioBuffer, std::stop_token stop = {});
    // Every complete chunk, advancing by the shift. Throws ASRError::notInitialized before loading
    // (once a chunk is due), CancellationError for a stop before or during a chunk's encoding and a
    // chunk's errors; a failed or stopped chunk stays pending and changes nothing.
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Decodes every pending sample (complete chunks, then zero-padded chunks advancing by the
    // shift until none is left), returns the text since the last finish or reset and empties the
    // token, time and end-of-utterance lists. Counters, model state and the end-of-utterance state
    // carry on. Without a tokenizer returns "" and keeps the lists.
    std::string finish(std::stop_token stop = {}) override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // Appends seconds × 16000 zero samples (truncated) without processing them. Throws
    // ASRError::processingFailed for a negative, non-finite or longer than an hour duration.
    void injectSilence(double seconds);
    // Writes {"mel_features": [...], "count": n} pretty-printed. Throws the file errors.
    void saveDebugFeatures(const std::filesystem::path& to) const;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    coreml::MLModelConfiguration configuration() const;
    bool eouDetected() const;
    int64_t eouDebounceMs() const;
    void setEouDebounceMs(int64_t milliseconds);
    int64_t processedChunks() const;
    int64_t totalSamplesProcessed() const;
    std::size_t bufferedSampleCount() const;
    bool usesFusedDecoder() const;

    // The debounce of a signalled end of utterance; pure.
    static EouDebounceDecision evaluateEouDebounce(bool hasNewTokens, bool eouSignal, int64_t totalSamplesProcessed,
                                                   std::optional<int64_t> anchorSamples, bool alreadyConfirmed,
                                                   int64_t debounceMs, int64_t sampleRate);

private:
    struct EncoderState {
        std::shared_ptr<coreml::MLMultiArray> preCache;
        std::shared_ptr<coreml::MLMultiArray> cacheLastChannel;
        std::shared_ptr<coreml::MLMultiArray> cacheLastTime;
        std::shared_ptr<coreml::MLMultiArray> cacheLastChannelLen;
    };

    EncoderState freshEncoderState() const;
    void processChunk(std::span<const float> samples, const std::stop_token& stop);
    void runChunkLoop(std::stop_token stop);
    std::string decodeAccumulated() const;

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"StreamingEOU"};
    int64_t processedChunks_ = 0;
    std::shared_ptr<coreml::MLModel> streamingEncoder_, decoder_, joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    StreamingChunkSize chunkSize_;
    int64_t hopLength_ = 160;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<int64_t> accumulatedEouTimestampsMs_;
    PartialTranscriptCallback eouCallback_;
    PartialTranscriptCallback partialCallback_;
    int64_t eouDebounceMs_;
    bool eouDetected_ = false;
    std::optional<int64_t> eouFirstDetectedAt_;
    int64_t totalSamplesProcessed_ = 0;
    coreml::MLModelConfiguration configuration_;
    bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    EncoderState encoderState_;
    EnvironmentReader environment_;
};

}  // namespace vocalith

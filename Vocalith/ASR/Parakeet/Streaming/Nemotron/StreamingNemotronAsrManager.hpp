#pragma once
// The English cache-aware streaming Nemotron recogniser: buffers 16 kHz audio and decodes it in
// fixed chunks (chunkSamples of the loaded geometry), carrying encoder caches, a mel cache and the
// prediction network's state from chunk to chunk. Text is never revised: it grows as token timings,
// reaches an optional partial callback, and is handed out whole by finish().
//
// Confined to one mutex: every public operation runs alone, and the partial callback is called
// under it (it may call back into the engine's accessors).
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    // The files a tier's folder must hold; "decoder_joint.mlmodelc" and "metadata.json" are optional.
    // A fused decoder-and-joint model, when the folder has one, takes every decoding call in one
    // prediction instead of the separate two.
    static constexpr const char* encoderFile = "encoder/encoder_int8.mlmodelc";
    static constexpr const char* decoderFile = "decoder.mlmodelc";
    static constexpr const char* jointFile = "joint.mlmodelc";
    static constexpr const char* decoderJointFile = "decoder_joint.mlmodelc";
    static constexpr const char* tokenizerFile = "tokenizer.json";
    static constexpr const char* metadataFile = "metadata.json";
    // Symbols one encoder frame may yield.
    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double secondsPerFrame = 0.08;

    // No configuration: the CPU and Neural Engine with low-precision GPU accumulation. Loads nothing.
    explicit StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    void setPartialCallback(PartialTranscriptCallback callback);

    // Loads a tier's folder. The geometry is first that of the requested tier (the built-in one
    // without a tier) and then the folder's "metadata.json", validated; a fused model of an earlier
    // load is dropped. Throws the file, parser and model-loading
    // errors, ASRError::processingFailed for a "metadata.json" that is not an object or holds a value the engine cannot
    // run with, the tokenizer's errors, and ASRError::encoderInstantiationFailed when the encoder answers a probe with
    // zeros only. Models loaded before a failure stay loaded.
    void loadModels(const std::filesystem::path& from);
    // Fetches the tier's repository into the models root (default: the user's models folder) when
    // files are missing, then loads it, with the hub's one recovery. A given configuration replaces
    // the construction's for this and later loads. Throws the hub's errors and those above.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler, std::stop_token stop = {});

    // Interface: the models of the requested tier into the default models folder.
    std::string displayName() const override;
    void loadModels() override;
    // Converts and appends (needs no models). Throws the converter's errors; nothing is appended.
    void appendAudio(const platform::PcmBuffer& buffer) override;
    // Throws ASRError::notInitialized before loading, the converter's errors (nothing appended),
    // CancellationError before a chunk, and a chunk's errors (its samples stay buffered). Returns "".
    std::string process(const platform::PcmBuffer& audioBuffer, std::stop_token stop = {});
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Decodes every pending sample (complete chunks, then the zero-padded rest) and returns the text
    // since the last finish or reset; the token lists are then emptied. Model state and frame base
    // carry on. Throws as process(); after a failure the undecoded samples stay buffered.
    std::string finish(std::stop_token stop = {}) override;
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings(std::stop_token stop = {});
    // Never throws: a failure to re-create the model state is logged.
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;
    // The timings from index `from` on (none past the end): a reader that keeps its place copies
    // only what is new.
    std::vector<TokenTiming> getTokenTimings(std::size_t from) const;

    NemotronStreamingConfig config() const;
    coreml::MLModelConfiguration mlConfiguration() const;
    // Chunks decoded since the last reset.
    int64_t processedChunks() const;
    // Samples waiting for a chunk.
    std::size_t bufferedSampleCount() const;
    // Whether decoding goes through the fused decoder-and-joint model.
    bool usesFusedDecoderJoint() const;
    // Runs of the prediction network since the last reset. Without the fused model: one at the
    // stream's start and one per emitted token, whatever the number of blank frames; with it, one
    // per decoding call, as many as jointRuns().
    int64_t decoderRuns() const;
    // Runs of the joint (or of the fused model) since the last reset: one per encoder frame and one
    // more per token the frame emits (a frame that reaches maxSymbolsPerFrame ends on a token, not on
    // the blank).
    int64_t jointRuns() const;

private:
    // The prediction network's answer for a token on a recurrent state: the joint's "decoder" input
    // [1, H, 1] and the state after the token.
    struct Prediction {
        std::shared_ptr<coreml::MLMultiArray> projection;
        std::shared_ptr<coreml::MLMultiArray> hidden;
        std::shared_ptr<coreml::MLMultiArray> cell;
    };

    struct ModelState {
        EncoderCacheManager::Caches caches;
        std::shared_ptr<coreml::MLMultiArray> melCache;
        std::shared_ptr<coreml::MLMultiArray> hState;
        std::shared_ptr<coreml::MLMultiArray> cState;
        int32_t lastToken = 1024;
        // The prediction for lastToken on (hState, cState), once made.
        std::optional<Prediction> prediction;
    };

    // Inputs rewritten in place from call to call.
    struct Scratch {
        std::shared_ptr<coreml::MLMultiArray> step;  // the encoder frame, [1, D, 1]
        std::shared_ptr<coreml::MLMultiArray> token;
        std::shared_ptr<coreml::MLMultiArray> tokenLength;
    };

    // The fused model's outputs written in place, when it declares them at fixed shapes (the
    // recurrent ones at the state's): its logits, and three pairs of recurrent state. A call writes
    // the pair that neither the committed state nor its own input holds, so a failed chunk leaves
    // the committed state as it was and a token's state needs no copy.
    struct FusedOutputs {
        std::weak_ptr<coreml::MLModel> model;  // the model they were made for
        std::shared_ptr<coreml::MLMultiArray> logits;
        std::array<std::shared_ptr<coreml::MLMultiArray>, 3> hidden, cell;
        std::vector<coreml::MLDictionaryFeatureProvider> inputs;  // pair i as "h_in", "c_in"
        std::vector<coreml::MLPredictionOptions> options;         // pair i as "h_out", "c_out"
    };

    void resetModelState();  // throws when an array cannot be made
    bool encoderProducesNonZeroOutput();
    void requireModels(bool needsTokenizer) const;
    void decodeBuffered(std::stop_token stop);
    void processChunk(std::span<const float> samples, const std::stop_token& stop);
    Prediction predict(int32_t token, const std::shared_ptr<coreml::MLMultiArray>& hidden,
                       const std::shared_ptr<coreml::MLMultiArray>& cell);
    coreml::MLDictionaryFeatureProvider jointInputs(const Prediction& prediction) const;
    coreml::MLDictionaryFeatureProvider fusedInputs(const std::shared_ptr<coreml::MLMultiArray>& hidden,
                                                    const std::shared_ptr<coreml::MLMultiArray>& cell) const;
    // The fused outputs for the loaded fused model and state, made when missing; null when the
    // model's declared outputs do not allow them.
    FusedOutputs* fusedOutputs();
    std::string finishLocked(std::stop_token stop);

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"NemotronStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::shared_ptr<coreml::MLModel> encoder_, decoder_, joint_, decoderJoint_;
    AudioConverter audioConverter_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    ModelState state_;
    Scratch scratch_;
    FusedOutputs fusedOutputs_;
    int64_t decoderRuns_ = 0;
    int64_t jointRuns_ = 0;
    PartialTranscriptCallback partialCallback_;
    std::optional<NemotronChunkSize> requestedChunkSize_;
    int64_t processedChunks_ = 0;
    coreml::MLModelConfiguration mlConfiguration_;
};

}  // namespace vocalith

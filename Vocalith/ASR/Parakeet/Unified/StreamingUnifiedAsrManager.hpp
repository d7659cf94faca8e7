#pragma once
// The streaming recogniser over a unified model set: buffers 16 kHz audio, cuts the stream into
// overlapping encoder windows (left context, chunk, look-ahead), encodes each window once and
// decodes only the frames that are new and no longer look-ahead, with token timings on the
// stream's own time axis.
//
// Confined to one mutex: every public operation runs alone, and the partial callback is called
// under it (it may call back into the engine's accessors).
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModelSet.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedVocabularyBoostingSession.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

// Plans the encoder windows of a stream; stream sample indexes count from the last reset.
struct UnifiedStreamingWindower {
    struct Plan {
        int64_t startSample = 0;  // a multiple of frameSamples
        int64_t endSample = 0;    // exclusive
        int64_t startFrame = 0;
        int64_t rightContextFrames = 0;  // trailing frames not decoded now (0 in the final window)
        friend bool operator==(const Plan&, const Plan&) = default;
    };

    UnifiedConfig config;
    int64_t consumedSamples = 0;  // where the last planned window ended
    int64_t decodedFrames = 0;    // stream frame up to which frames are decoded
    bool finalFlushEmitted = false;

    // The next window when `totalSamples` reach its end, or, when final, the last window over
    // what is left (once).
    std::optional<Plan> nextWindow(int64_t totalSamples, bool isFinal);
};

class StreamingUnifiedAsrManager : public StreamingAsrManager,
                                   public UnifiedVocabularyBoostingFromContext<StreamingUnifiedAsrManager> {
public:
    static constexpr const char* int8LoadFailure = UnifiedModelSet::int8LoadFailure;

    // No configuration: the CPU and Neural Engine with low-precision GPU accumulation.
    explicit StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                        UnifiedConfig config = UnifiedConfig::parakeetEnglish(13, 13),
                                        UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~StreamingUnifiedAsrManager() override;

    // Loads the three bundles and "vocab.json" of one repository folder: the decoder and joint on
    // the CPU only, the int8 encoder on the CPU and Neural Engine when the configuration asks for
    // all units. Throws the model-loading and tokenizer errors; models loaded before a failure
    // stay, and processing reports ASRError::notInitialized until a load completes.
    void loadModels(const std::filesystem::path& from);
    // Fetches the family's repository below `to` (default: the models folder) when files are
    // missing, then loads it, with the hub's one recovery.
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler, std::stop_token stop = {});

    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::PcmBuffer& buffer) override;
    // Decodes every complete window. Throws ASRError::notInitialized before loading,
    // ASRError::processingFailed for a window outside the buffer or an encoder without output,
    // CancellationError for a stop before a window or in its encoding (the window stays due), and the
    // decoder's errors.
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Plans the final window over what is left, decodes it and returns the current transcript;
    // clears nothing (a second call returns the same text).
    std::string finish(std::stop_token stop = {}) override;
    // Throws when a decoder state cannot be made, after everything else was cleared.
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;

    // Switches vocabulary boosting on with a made session (`termCount` terms): the held audio
    // starts at the end of the buffered audio, and the text recognised so far is committed as
    // it stands. The queue of text waiting for rescoring stays.
    void configureVocabularyBoosting(std::shared_ptr<UnifiedVocabularyBoosting> session, std::size_t termCount);
    using UnifiedVocabularyBoostingFromContext::configureVocabularyBoosting;
    // Switches the path on or off without that bookkeeping.
    void setVocabularyBoosting(std::shared_ptr<UnifiedVocabularyBoosting> session);
    std::shared_ptr<UnifiedVocabularyBoosting> vocabularyBoosting() const;
    std::vector<RescoringResult> consumeVocabularyReplacements();
    // Where the held audio begins on the stream, and how many samples it holds.
    int64_t vocabAudioGlobalStart() const;
    std::size_t vocabAudioCount() const;

    // How many queued timings a segment takes: all when forced, else up to the last word start
    // (none when that is the first timing or there is none).
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // The timings from the segment start on, moved onto its time axis (ends not below 0).
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);

    UnifiedConfig config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    coreml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(coreml::MLModelConfiguration configuration);
    UnifiedStreamingWindower windower() const;
    // Where the buffered samples begin on the stream, and how many there are.
    int64_t samplesGlobalStart() const;
    std::size_t bufferedSampleCount() const;
    // The compute units the encoder and the decoder were loaded with (none before loading).
    std::optional<coreml::MLComputeUnits> encoderComputeUnits() const;
    std::optional<coreml::MLComputeUnits> decoderComputeUnits() const;

private:
    void requireModels() const;
    void decodeWindows(bool isFinal, std::stop_token stop);
    void processWindow(const UnifiedStreamingWindower::Plan& plan, const std::stop_token& stop);
    void trimSamples();
    void addTiming(const UnifiedRnntDecoder::Emission& emission);
    void maybeRescoreSegment(bool force);
    void dropVocabAudio(int64_t count);
    std::string currentTranscript() const;

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"UnifiedStreaming"};
    UnifiedModelSet models_;
    std::optional<UnifiedMelExtractor> windowMelExtractor_;
    AudioConverter audioConverter_;
    UnifiedConfig config_;
    UnifiedEncoderPrecision encoderPrecision_;
    std::vector<float> samples_;
    int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    coreml::MLModelConfiguration mlConfiguration_;
    std::shared_ptr<UnifiedVocabularyBoosting> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    int64_t vocabAudioGlobalStart_ = 0;
    std::vector<RescoringResult> pendingVocabReplacements_;
};

}  // namespace vocalith

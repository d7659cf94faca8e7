#pragma once
// Whole clips through a unified model set as a batch: 15 s windows that overlap by 2 s, the
// offline encoder once per window, each window decoded from a fresh decoder state, the windows'
// tokens joined with the long-audio merger. Behind the streaming interface it only collects
// audio and transcribes everything at finish().
//
// Confined to one mutex: every public operation runs alone; the partial callback is called
// under it.
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenVocabulary.hpp"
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

// The window arithmetic of a clip, in whole encoder frames.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    int64_t windowSamples() const;   // W: the frames that fit in 15 s
    int64_t overlapSamples() const;  // O: at most 2 s and half a window
    int64_t strideSamples() const;   // S = W - O
    // The first sample of every window; window i covers [starts[i], min(starts[i] + W, n)).
    std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

class UnifiedAsrManager : public StreamingAsrManager, public UnifiedVocabularyBoostingFromContext<UnifiedAsrManager> {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    // No configuration: the CPU and Neural Engine with low-precision GPU accumulation.
    explicit UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                               UnifiedConfig config = UnifiedConfig::parakeetEnglish(13, 13),
                               UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~UnifiedAsrManager() override;

    // Loads the offline encoder, decoder, joint decision and "vocab.json" of one repository
    // folder; fields loaded before a failure stay.
    void loadModels(const std::filesystem::path& from);
    void loadModels(const std::optional<std::filesystem::path>& to,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    const DownloadProgressHandler& progressHandler, std::stop_token stop = {});

    // Switches vocabulary boosting on with a made session of `termCount` terms.
    void configureVocabularyBoosting(std::shared_ptr<UnifiedVocabularyBoosting> session, std::size_t termCount);
    using UnifiedVocabularyBoostingFromContext::configureVocabularyBoosting;
    std::shared_ptr<UnifiedVocabularyBoosting> vocabularyBoosting() const;

    // Samples are mono at the configuration's rate. Throw ASRError::notInitialized before
    // loading, the encoder's, mel extractor's and decoder's errors, and CancellationError before
    // a window.
    std::string transcribe(const std::vector<float>& samples, std::stop_token stop = {});
    std::string transcribe(const platform::PcmBuffer& buffer, std::stop_token stop = {});
    ASRResult transcribeDetailed(const std::vector<float>& samples, std::stop_token stop = {});
    TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples, std::stop_token stop = {});

    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::PcmBuffer& buffer) override;
    void processBufferedAudio(std::stop_token stop = {}) override;
    // Transcribes everything collected; on an error the collected audio stays.
    std::string finish(std::stop_token stop = {}) override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    UnifiedConfig config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const { return layout_; }
    coreml::MLModelConfiguration mlConfiguration() const;
    void setMlConfiguration(coreml::MLModelConfiguration configuration);
    std::size_t bufferedSampleCount() const;
    std::optional<coreml::MLComputeUnits> encoderComputeUnits() const;

    // One timing per token with a piece, one frame long, cut back to the next token's start and
    // the last one to the clip's end, never before its own start.
    static std::vector<TokenTiming> tokenTimings(const ChunkProcessor::Tokens& tokens, double secondsPerFrame,
                                                 const std::unordered_map<int64_t, std::string>& vocabulary,
                                                 std::optional<double> clipDuration);
    // 0.1 for a text that is only whitespace, else the mean token confidence within [0.1, 1.0].
    static float confidence(const std::string& text, const ChunkProcessor::Tokens& tokens);
    static ASRResult applying(const UnifiedRescoreOutput& output, const ASRResult& result);

    // Called before every window with its start and end; for tests that watch the windows.
    std::function<void(int64_t, int64_t, const std::optional<SeamWindows>&)> windowObserver;

private:
    ChunkProcessor::Tokens decodedTokens(const std::vector<float>& samples, std::stop_token stop);
    ChunkProcessor::Tokens transcribeWindow(const std::vector<float>& samples, int64_t chunkStart, int64_t chunkEnd,
                                            const std::stop_token& stop);
    std::optional<UnifiedRescoreOutput> rescoreIfConfigured(const std::string& text,
                                                            const ChunkProcessor::Tokens& merged,
                                                            const std::vector<float>& samples);
    std::vector<TokenTiming> timingsOf(const ChunkProcessor::Tokens& tokens, std::size_t sampleCount) const;
    std::string transcribeLocked(const std::vector<float>& samples, std::stop_token stop);

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"UnifiedOffline"};
    UnifiedModelSet models_;
    std::shared_ptr<const TokenVocabulary> mergerVocabulary_;  // the tokenizer's, made with it
    std::optional<UnifiedMelExtractor> windowMelExtractor_;
    AudioConverter audioConverter_;
    UnifiedConfig config_;
    UnifiedEncoderPrecision encoderPrecision_;
    UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<UnifiedVocabularyBoosting> vocabularyBoosting_;
    coreml::MLModelConfiguration mlConfiguration_;
};

}  // namespace vocalith

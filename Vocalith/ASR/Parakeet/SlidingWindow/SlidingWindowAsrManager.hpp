#pragma once
// Transcribes one live audio stream with the Parakeet TDT engine in overlapping windows (left
// context, centre chunk, right context), keeps a confirmed and a volatile transcript, publishes one
// update per decoded window and, to one subscriber, token-level revisions.
//
// Made as a std::shared_ptr (stream termination hooks hold it weakly). One mutex guards the state;
// it is never held while the engine decodes or vocabulary rescoring runs, so feeding, subscribing,
// reset and cancel proceed during a window. The recogniser task is a std::jthread that reads the
// input queue; a reset during a window's decoding discards that window (its generation is stale).
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowEngine.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/concurrency/Channel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vocalith {

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using UpdateStream = platform::Channel<SlidingWindowTranscriptionUpdate>;
    using TokenStream = platform::Channel<SlidingWindowTokenUpdate>;

    static std::shared_ptr<SlidingWindowAsrManager> make(SlidingWindowAsrConfig config = {});
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // Builds a session over the vocabulary and the CTC models and rescores every window with it
    // from the next one on. Throws the session's errors; an earlier session then stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config,
                                     const VocabularyBoostingSession::Thresholds& thresholds);
    // Vocabulary rescoring of every window from the next one on; null turns it off.
    std::shared_ptr<SlidingWindowVocabularyBoosting> vocabularyBoosting() const;
    void setVocabularyBoosting(std::shared_ptr<SlidingWindowVocabularyBoosting> boosting);

    // Downloads when needed and loads the version-3 int8 model set, then loadModels(models).
    void loadModels(const std::optional<std::filesystem::path>& to,
                    const DownloadProgressHandler& progressHandler = {});
    // A new engine for config().asrConfig(), stored at once (an install error leaves it empty).
    void loadModels(AsrModels models);
    // Installs an engine directly (the seam loadModels goes through).
    void loadEngine(std::shared_ptr<SlidingWindowEngine> engine);

    // Validates the configuration (invalidConfiguration), needs an engine (ASRError::notInitialized),
    // then starts the recogniser task. A second start fails the token stream with unavailableJob and
    // throws streamAlreadyExists: the input queue has one reader.
    void startStreaming(AudioSource source);
    // Queues a copy of the buffer; never waits for a window and never throws. Discarded once the
    // input has ended (finish or cancel).
    void streamAudio(const platform::PcmBuffer& buffer);
    // A new update stream for the consumer; an earlier subscriber's stream is finished.
    std::shared_ptr<UpdateStream> transcriptionUpdates();
    // The token revision stream: one subscriber for the life of the manager, before any audio;
    // otherwise a stream that ends at once with multipleSubscribers or unavailableJob.
    std::shared_ptr<TokenStream> tokenUpdates();

    // Ends the input, waits while the task flushes the rest, ends both streams and returns the
    // final text. Throws the last window error (modelProcessingFailed) when every window failed.
    std::string finish();
    // Clears the stream state (audio, tokens, transcripts, counters); engine, boosting, task and
    // subscribers stay. A window being decoded meanwhile is discarded.
    void reset();
    // Ends the input without flushing, stops the task, ends the update stream and waits for the task.
    void cancel();
    // cancel(), then releases and drops the engine.
    void cleanup();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const { return config_; }

    // ---- Text rules of the window processing -------------------------------------------------
    // Those of the two that are not empty, joined with one space.
    static std::string appendingVolatile(const std::string& current, const std::string& text);
    // (previous with the window's leading fragment glued on, the rest of the window text).
    static std::pair<std::string, std::string> joiningMidWordStart(const std::string& previous,
                                                                   const std::string& windowText,
                                                                   const std::string& rawWindowText,
                                                                   const std::string& previousRawWord);
    // The last word as written into the transcript: a replacement's word when one replaced it.
    static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                       const std::vector<RescoringResult>& replacements);
    static std::vector<int64_t> applyGlobalFrameOffset(std::vector<int64_t> timestamps, int64_t windowStartSample);

    class Key {
        friend class SlidingWindowAsrManager;
        Key() = default;
    };
    SlidingWindowAsrManager(Key, SlidingWindowAsrConfig config);

private:
    using Lock = std::unique_lock<std::mutex>;
    using InputQueue = platform::Channel<std::shared_ptr<const platform::PcmBuffer>>;

    void run(std::stop_token stop);
    void appendSamplesAndProcess(Lock& lock, std::vector<float> samples, const std::stop_token& stop);
    void flushRemaining(Lock& lock, const std::stop_token& stop);
    std::vector<float> copyWindow(int64_t start, int64_t end) const;
    void trimBuffer();
    void processWindow(Lock& lock, const std::vector<float>& window, int64_t windowStartSample, bool isLastChunk,
                       const std::stop_token& stop);
    void publishWindow(SlidingWindowTranscriptionUpdate update, const std::vector<int>& tokens,
                       const std::vector<int64_t>& globalTimestamps, const std::vector<float>& confidences,
                       int64_t previous, int64_t retained, int64_t windowStartSample, int64_t windowLength,
                       bool shouldConfirm, const std::stop_token& stop);
    void handleWindowFailure(std::exception_ptr error, const std::stop_token& stop);
    void retractSupersededTokens(const SlidingWindowEngine& engine, int64_t dropped, int64_t stableFloor);
    std::string joinMidWordWindow(const std::string& windowText, const std::string& rawWindowText,
                                  const std::string& previousRawWord);
    void updateTranscriptionState(const ASRResult& result, const std::string& text, bool shouldConfirm);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    double receivedSeconds() const;

    void publishTokenUpdate(std::vector<TokenTiming> tokens, int64_t previous, int64_t retained, int64_t stable,
                            SampleRange window, SampleRange center, bool isConfirmed);
    void failTokenStream(std::exception_ptr error);
    void clearTokenSubscriber(const std::string& id);
    void clearUpdateSubscriber(const std::string& id);
    void endUpdateStream();
    void yieldUpdate(SlidingWindowTranscriptionUpdate update);
    void waitForTask(Lock& lock);

    AppLogger logger_{"SlidingWindowASR"};
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const int64_t chunkSamples_;  // C
    const int64_t leftSamples_;   // L
    const int64_t rightSamples_;  // R
    const std::shared_ptr<InputQueue> input_ = std::make_shared<InputQueue>();
    std::atomic<bool> hasAcceptedAudio_ = false;  // never reset

    mutable std::mutex mutex_;  // everything below
    std::condition_variable taskEnded_;
    std::shared_ptr<UpdateStream> updateContinuation_;
    std::string updateSubscriberID_;
    std::shared_ptr<TokenStream> tokenContinuation_;
    std::optional<std::string> tokenSubscriberID_;
    SlidingWindowTokenCursor tokenCursor_ = SlidingWindowTokenCursor::fresh();
    int64_t publishedStableTokenCount_ = 0;
    bool tokenSubscriptionClosed_ = false;
    bool hasStartedStreaming_ = false;
    std::shared_ptr<SlidingWindowEngine> engine_;
    std::jthread task_;
    bool taskRunning_ = false;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    int64_t segmentIndex_ = 0;
    int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::vector<int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    int64_t processedChunks_ = 0;
    int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<SlidingWindowVocabularyBoosting> vocabularyBoosting_;
    // Advanced by reset(): a window begun under an older generation leaves nothing behind.
    uint64_t generation_ = 0;
};

}  // namespace vocalith

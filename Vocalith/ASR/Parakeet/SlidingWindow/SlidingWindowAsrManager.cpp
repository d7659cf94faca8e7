/*
 * Recognises a live audio stream by cutting it into overlapping windows on a background task.
 * Callers load an engine, start the stream once and send buffers into a channel; the task
 * resamples each buffer, appends it to a sample buffer and decodes a window whenever enough audio
 * has arrived. Positions are absolute sample indices from the start of the stream, so trimming old
 * audio does not shift them. One mutex guards the state shared by callers and the task, and a
 * generation counter tells the task that a reset happened while a window was being decoded.
 * finish() closes the channel, waits for the task to decode the remainder and assembles the
 * transcript.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyBoostingSession.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/host/Random.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

namespace {

// For example, 11.0 s gives 176000 samples. The constructor calls this before anything is
// validated, so values that cannot be cast give 0 here instead of undefined behaviour.
int64_t windowSamplesOf(double seconds) {
    // validate() has refused every value without a sample count before any window is cut.
    const double samples = seconds * 16000.0;
    return std::isfinite(samples) && samples >= 0 && samples <= 1e15 ? static_cast<int64_t>(samples) : 0;
}

std::exception_ptr cancellationError() { return std::make_exception_ptr(platform::CancellationError()); }

}  // namespace

// The subscription hooks use weak_from_this(), which gives a usable pointer only when a shared_ptr
// owns the manager, as it does here.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config) {
    return std::make_shared<SlidingWindowAsrManager>(Key{}, std::move(config));
}

// The sample counts read config_, not the parameter, which has been moved from by then. This
// requires config_ to be declared before them.
SlidingWindowAsrManager::SlidingWindowAsrManager(Key, SlidingWindowAsrConfig config)
    : config_(std::move(config)),
      chunkSamples_(windowSamplesOf(config_.chunkSeconds)),
      leftSamples_(windowSamplesOf(config_.leftContextSeconds)),
      rightSamples_(windowSamplesOf(config_.rightContextSeconds)) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + decimalText(config_.chunkSeconds) +
                 "s left=" + decimalText(config_.leftContextSeconds) +
                 "s right=" + decimalText(config_.rightContextSeconds) + "s");
}

// The mutex is not taken: the task locks it before it ends, so joining while holding it would
// deadlock. Finishing the input wakes a task that waits for audio, and the streams are closed only
// after the join, when the task can no longer use them.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    task_.request_stop();
    input_->finish();
    if (task_.joinable()) task_.join();
    if (tokenContinuation_) tokenContinuation_->finish(cancellationError());
    if (updateContinuation_) updateContinuation_->finish();
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config,
                                                          const VocabularyBoostingSession::Thresholds& thresholds) {
    // Built before the lock: a failure leaves the earlier session, and windows keep running meanwhile.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, config, thresholds);
    setVocabularyBoosting(std::make_shared<SlidingWindowVocabularyBoostingSession>(std::move(session)));
    // The flag is only logged: 10 terms give false, 11 give true.
    const auto terms = vocabulary.terms.size();
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

std::shared_ptr<SlidingWindowVocabularyBoosting> SlidingWindowAsrManager::vocabularyBoosting() const {
    std::lock_guard guard(mutex_);
    return vocabularyBoosting_;
}

void SlidingWindowAsrManager::setVocabularyBoosting(std::shared_ptr<SlidingWindowVocabularyBoosting> boosting) {
    std::lock_guard guard(mutex_);
    vocabularyBoosting_ = std::move(boosting);
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    loadModels(AsrModels::downloadAndLoad(to, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                          std::nullopt, progressHandler));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto engine = AsrManager::make(config_.asrConfig());
    loadEngine(std::make_shared<AsrManagerSlidingWindowEngine>(engine));
    engine->loadModels(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// startStreaming refuses to run until an engine has been set here, directly or through loadModels.
void SlidingWindowAsrManager::loadEngine(std::shared_ptr<SlidingWindowEngine> engine) {
    std::lock_guard guard(mutex_);
    engine_ = std::move(engine);
}

// An invalid configuration throws before any state changes, so a failed start can still be
// followed by another.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    config_.validate();
    std::lock_guard guard(mutex_);
    if (!engine_) throw ASRError::notInitialized();
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(audioSourceName(source)) + "...");
    // A manager starts only one stream in its life, since neither finish() nor reset() clears this
    // flag. The refused second start also ends the token stream, but it throws before the state of
    // the first stream is touched.
    if (hasStartedStreaming_) {
        failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError::unavailableJob()));
        throw SlidingWindowAsrError::streamAlreadyExists(source);
    }
    hasStartedStreaming_ = true;
    audioSource_ = source;
    // The decoder state is sized by the engine's layer count, so the engine must be present first.
    decoderState_ = TdtDecoderState::make(engine_->decoderLayerCount());
    tokenCursor_ = SlidingWindowTokenCursor::fresh();
    publishedStableTokenCount_ = 0;
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    // The task reports its end under the lock held here, so it cannot end before it is marked running.
    task_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    taskRunning_ = true;
    logger_.info("Sliding-window ASR engine started successfully");
}

// The flag is raised before the buffer is sent, so the buffer cannot reach the task while
// tokenUpdates() still sees that no audio was accepted. The buffer is copied, and the caller may
// reuse its own.
void SlidingWindowAsrManager::streamAudio(const platform::PcmBuffer& buffer) {
    hasAcceptedAudio_ = true;
    input_->send(std::make_shared<const platform::PcmBuffer>(buffer));
}

// A new call replaces the earlier subscriber, unlike tokenUpdates(). The hook holds a weak pointer
// because the manager owns the channel and the channel owns the hook: a strong one would keep both
// alive for ever. It passes the id so that the ending subscriber can be told from a later one.
std::shared_ptr<SlidingWindowAsrManager::UpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto channel = std::make_shared<UpdateStream>();
    std::string id = platform::uuidString();
    std::lock_guard guard(mutex_);
    // The replaced subscriber would otherwise wait for ever.
    if (updateContinuation_) updateContinuation_->finish();
    updateContinuation_ = channel;
    updateSubscriberID_ = id;
    // The manager clears its own record when it ends a stream; only a consumer that stops needs
    // the hook, and it runs on the consumer's thread.
    channel->onTermination([weak = weak_from_this(), id](platform::ChannelTermination how) {
        if (how != platform::ChannelTermination::cancelled) return;
        if (auto self = weak.lock()) self->clearUpdateSubscriber(id);
    });
    return platform::consumerHandle(channel);
}

// Refusals are not thrown: the caller gets a stream that has already failed with the reason.
// Subscribing must happen before the first audio, so that a token subscriber never joins midway.
std::shared_ptr<SlidingWindowAsrManager::TokenStream> SlidingWindowAsrManager::tokenUpdates() {
    auto channel = std::make_shared<TokenStream>();
    std::lock_guard guard(mutex_);
    if (tokenSubscriberID_) {
        channel->finish(std::make_exception_ptr(SlidingWindowTokenStreamError::multipleSubscribers()));
    } else if (tokenSubscriptionClosed_ || hasAcceptedAudio_) {
        channel->finish(std::make_exception_ptr(SlidingWindowTokenStreamError::unavailableJob()));
    } else {
        std::string id = platform::uuidString();
        tokenSubscriberID_ = id;
        tokenContinuation_ = channel;
        channel->onTermination([weak = weak_from_this(), id](platform::ChannelTermination how) {
            if (how != platform::ChannelTermination::cancelled) return;
            if (auto self = weak.lock()) self->clearTokenSubscriber(id);
        });
    }
    return platform::consumerHandle(channel);
}

// The input is closed before the wait; otherwise the task would keep waiting for audio and this
// call would not return. Buffers already sent are still handled.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_->finish();
    Lock lock(mutex_);
    waitForTask(lock);
    // An error is thrown only when no window succeeded. With one success and three failures the
    // transcript is returned and the failures are merely logged.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error("All " + std::to_string(failedWindowCount_) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        const SlidingWindowAsrError error = *lastWindowError_;
        failTokenStream(std::make_exception_ptr(error));
        endUpdateStream();
        throw error;
    }
    if (failedWindowCount_ > 0)
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    std::string text;
    // Without boosting, all tokens are converted in one go, so the text does not depend on where
    // windows were joined. With boosting, or without tokens or an engine, the text kept per window
    // is used: the confirmed part followed by the volatile part.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && engine_) {
        text = engine_->convertTokensToText(accumulatedTokens_);
    } else {
        text = confirmedTranscript_;
        if (!volatileTranscript_.empty()) text = appendingVolatile(text, volatileTranscript_);
    }
    if (tokenContinuation_) {
        try {
            // The closing value carries no new tokens: all three counts repeat the cursor's
            // current count, and window and centre stay where they were. It must be sent before
            // the channel is finished.
            auto terminal = tokenCursor_.next({}, tokenCursor_.count, tokenCursor_.count, tokenCursor_.count,
                                              tokenCursor_.window, tokenCursor_.center, true, false);
            tokenContinuation_->send(std::move(terminal));
            tokenContinuation_->finish();
            tokenContinuation_.reset();
        } catch (...) {
            // A failure to close the token stream also ends the update stream before it is passed
            // on, so its consumer is not left waiting.
            failTokenStream(std::current_exception());
            tokenSubscriptionClosed_ = true;
            endUpdateStream();
            throw;
        }
    }
    tokenSubscriptionClosed_ = true;
    endUpdateStream();
    logger_.info("Final transcription: " + std::to_string(platform::unicode::characterCount(text)) + " characters");
    return text;
}

// Clears the transcript and rewinds the positions to sample 0, but leaves the task, the input and
// the update stream running. Audio handled afterwards is treated as a new stream. The token stream
// ends with a cancellation error.
void SlidingWindowAsrManager::reset() {
    std::lock_guard guard(mutex_);
    failTokenStream(cancellationError());
    // A window being decoded at this moment belongs to the old stream. The window loops compare
    // this counter afterwards and then leave the position reset here alone.
    ++generation_;
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (engine_) decoderState_ = TdtDecoderState::make(engine_->decoderLayerCount());
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(audioSourceName(audioSource_)));
}

void SlidingWindowAsrManager::cancel() {
    Lock lock(mutex_);
    failTokenStream(cancellationError());
    // Stop first: a task that sees the end of the input must already know not to flush.
    task_.request_stop();
    // Closing the input wakes the task if it is waiting for a buffer.
    input_->finish();
    endUpdateStream();
    waitForTask(lock);
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    // The task has ended when cancel() returns, so the engine is not released under a running
    // window. cancel() also gives up its lock, which the next line takes again.
    cancel();
    std::lock_guard guard(mutex_);
    if (engine_) {
        engine_->cleanup();
        engine_.reset();
    }
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard guard(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard guard(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard guard(mutex_);
    return audioSource_;
}

// The wait releases the mutex while blocked; the task needs it to process buffers and to report
// its end. The predicate covers a task that ended before the wait began.
void SlidingWindowAsrManager::waitForTask(Lock& lock) {
    taskEnded_.wait(lock, [&] { return !taskRunning_; });
}

// ---- The recogniser task -----------------------------------------------------------------------

void SlidingWindowAsrManager::run(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    for (;;) {
        std::optional<std::shared_ptr<const platform::PcmBuffer>> buffer;
        // Waiting for audio happens without the mutex, so callers can read transcripts, subscribe
        // or reset meanwhile.
        try {
            buffer = input_->next(stop);
        } catch (const platform::CancellationError&) {
            break;
        }
        Lock lock(mutex_);
        // An empty optional means the input was closed and drained. The remaining audio is then
        // decoded, unless a stop was requested, in which case it is dropped.
        if (!buffer) {
            if (!stop.stop_requested()) {
                flushRemaining(lock, stop);
                logger_.info("Recognition task completed");
            }
            break;
        }
        if (stop.stop_requested()) break;
        std::vector<float> samples;
        try {
            // A buffer that cannot be converted is skipped and the task goes on with the next one.
            // Token subscribers get the original error, while the log and the recovery get the
            // wrapped one. A cancellation ends the task instead.
            samples = audioConverter_.resampleBuffer(**buffer);
        } catch (...) {
            const auto error = std::current_exception();
            if (platform::isCancellationError(error) || stop.stop_requested()) {
                failTokenStream(cancellationError());
                break;
            }
            failTokenStream(error);
            const auto wrapped = std::make_exception_ptr(SlidingWindowAsrError::audioBufferProcessingFailed(error));
            logger_.error("Audio buffer processing error: " + localizedDescription(wrapped));
            attemptErrorRecovery(wrapped);
            continue;
        }
        appendSamplesAndProcess(lock, std::move(samples), stop);
    }
    // Every way out of the loop has left the scope of its lock, so the mutex can be taken again
    // here. Clearing the flag under it keeps a waiter from missing the notification.
    std::lock_guard guard(mutex_);
    taskRunning_ = false;
    taskEnded_.notify_all();
}

// Takes absolute stream positions and clamps them to what is buffered. With 96000 samples buffered
// from index 144000, a request for 100000 to 200000 yields 144000 to 200000, which is 56000
// samples. The result is a copy, so it stays valid when the buffer is trimmed or cleared.
std::vector<float> SlidingWindowAsrManager::copyWindow(int64_t start, int64_t end) const {
    const int64_t bufferEnd = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
    start = std::max(start, bufferStartIndex_);
    end = std::min(end, bufferEnd);
    if (start >= end) return {};
    return {sampleBuffer_.begin() + (start - bufferStartIndex_), sampleBuffer_.begin() + (end - bufferStartIndex_)};
}

void SlidingWindowAsrManager::trimBuffer() {
    // The start of the window just decoded: the next window's left context begins after it.
    const int64_t keepFrom = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_ - chunkSamples_);
    // With a chunk of 176000 and a left context of 32000 samples, a next centre of 352000 keeps
    // everything from 144000 on. That is more than the next regular window needs, but
    // flushRemaining may reach back this far for its last window.
    const int64_t drop = keepFrom - bufferStartIndex_;
    if (drop > 0 && static_cast<int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        // Must move together with the erase, since it gives the absolute position of the first
        // buffered sample.
        bufferStartIndex_ = keepFrom;
    }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(Lock& lock, std::vector<float> samples,
                                                      const std::stop_token& stop) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    // One large buffer may complete several windows. With the defaults the first needs 208000
    // samples and has no left context; the second has its centre at 176000, needs 384000 samples
    // and covers 144000 to 384000.
    while (!stop.stop_requested()) {
        const int64_t center = nextWindowCenterStart_;
        const int64_t received = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
        if (received < center + chunkSamples_ + rightSamples_) break;
        const int64_t start = std::max<int64_t>(0, center - leftSamples_);
        const auto window = copyWindow(start, center + chunkSamples_ + rightSamples_);
        if (window.empty()) break;
        // Remembered before decoding, because processWindow receives the lock and a reset may come
        // in between. Advancing afterwards with the old centre would overwrite the position that
        // the reset set to 0.
        const uint64_t generation = generation_;
        processWindow(lock, window, start, false, stop);
        if (generation != generation_) continue;  // reset meanwhile: look at the new stream afresh
        nextWindowCenterStart_ = center + chunkSamples_;
        trimBuffer();
    }
}

// Runs once the input has ended, when the full right context can no longer arrive: windows here
// end with their centre. With the defaults and 200000 samples waiting from position 0, the first
// pass decodes 176000 samples and the second treats the last 24000 as its centre.
void SlidingWindowAsrManager::flushRemaining(Lock& lock, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const int64_t center = nextWindowCenterStart_;
        const int64_t received = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
        if (center >= received) break;
        const int64_t length = std::min(received - center, chunkSamples_);
        const int64_t end = center + length;
        const bool isLast = end >= received;
        // Suppose the centre is at 352000 and the audio ends at 360000. The normal start would be
        // 320000, leaving 40000 samples; as the last window it starts at 360000 - 176000 - 32000 =
        // 152000 and has 208000.
        int64_t start = std::max<int64_t>(0, center - leftSamples_);
        // The last window reaches back so that a short centre still has up to L + C samples.
        if (isLast) start = std::min(start, std::max<int64_t>(0, end - chunkSamples_ - leftSamples_));
        // copyWindow would silently clamp such a start, and the start passed to processWindow
        // would no longer match the first sample of the window.
        if (start < bufferStartIndex_) break;
        const auto window = copyWindow(start, end);
        if (window.empty()) break;
        const uint64_t generation = generation_;
        processWindow(lock, window, start, isLast, stop);
        if (generation != generation_) continue;
        nextWindowCenterStart_ = center + length;
        trimBuffer();
    }
}

// Trimmed samples still count, because the buffer's start index includes them: 144000 dropped and
// 240000 held give 24.0 s.
double SlidingWindowAsrManager::receivedSeconds() const {
    return static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) / 16000.0;
}

}  // namespace vocalith

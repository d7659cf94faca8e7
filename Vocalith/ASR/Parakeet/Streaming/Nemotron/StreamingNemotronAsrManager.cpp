// Construction and the stream operations: buffering, decoding what is buffered, finishing,
// resetting and cleaning up.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"

namespace vocalith {

StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(
          configuration ? *configuration
                        : MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine)) {
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

void StreamingNemotronAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    // processChunk tests the callback before calling it, so an empty one turns partial transcripts
    // off.
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    // The constructor leaves config_ at its built-in geometry even when a tier was requested, so
    // the name says 2240ms until another geometry is set.
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// The caller holds the mutex. The fused model is not demanded, because decoding falls back to the
// separate decoder and joint without it. Chunks can be decoded without a tokenizer, but turning
// ids into text cannot.
void StreamingNemotronAsrManager::requireModels(bool needsTokenizer) const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || (needsTokenizer && !tokenizer_))
        throw ASRError::notInitialized();
}

void StreamingNemotronAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

void StreamingNemotronAsrManager::decodeBuffered(std::stop_token stop) {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // A chunk of 0 samples would loop here forever; validate() rules that out by keeping
    // chunkMelFrames at 1 or more. The built-in 224 frames make 224 × 160 = 35,840 samples, so
    // 80,000 buffered samples give two chunks and leave 8,320 waiting.
    while (audioBuffer_.size() >= chunk) {
        platform::checkCancellation(stop);
        processChunk(std::span<const float>(audioBuffer_.data(), chunk), stop);
        // Samples go only after processChunk returned: the span points into this buffer, and a
        // chunk that threw has to find its samples again on the next call.
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
}

std::string StreamingNemotronAsrManager::process(const platform::PcmBuffer& audioBuffer, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Checked before appending, so a call made too early leaves the buffer untouched.
    requireModels(false);
    StreamingAsrUtils::appendAudio(audioBuffer, audioConverter_, audioBuffer_);
    decodeBuffered(stop);
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    requireModels(false);
    decodeBuffered(stop);
}

std::string StreamingNemotronAsrManager::finishLocked(std::stop_token stop) {
    platform::checkCancellation(stop);
    // The tokenizer is demanded before any chunk is decoded, since it is dereferenced below once
    // the audio has been consumed.
    requireModels(true);
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, config_.chunkSamples(), [&](std::span<const float> chunk) {
        platform::checkCancellation(stop);
        processChunk(chunk, stop);
    });
    std::string text = StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
    // The timings move to a list of their own, so finishWithTokenTimings can still return them
    // after the running lists are emptied. The clear() that follows gives the moved-from vector a
    // definite empty state.
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    accumulatedTokenTimings_.clear();
    accumulatedTokenIds_.clear();
    return text;
}

std::string StreamingNemotronAsrManager::finish(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return finishLocked(stop);
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings(
    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // The lock spans both statements, so no finish or reset on another thread can replace
    // lastFinishTokenTimings_ before it is copied.
    std::string text = finishLocked(stop);
    return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) return "";
    return StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings(std::size_t from) const {
    std::lock_guard lock(mutex_);
    // With 5 timings, from = 3 gives the last two and from = 5 gives none. finish() and reset()
    // empty the list, so a reader that keeps its place has to start again at 0 after them.
    if (from >= accumulatedTokenTimings_.size()) return {};
    return {accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(from), accumulatedTokenTimings_.end()};
}

void StreamingNemotronAsrManager::resetModelState() {
    // Everything is built in a local and moved into state_ last, so a failed allocation leaves the
    // previous state whole. melCache and prediction stay empty: the next chunk has no earlier mel
    // frames to copy in, and without the fused model it runs the prediction network first.
    ModelState fresh;
    fresh.caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    // The first argument is the index and the second the value: the cache length starts at 1, not
    // 0.
    fresh.caches.len->setValue(int64_t{0}, 1);
    // Layers × batch × hidden, 2 × 1 × 640 by default. fusedOutputs() compares the fused model's
    // declared state shapes with this one and writes outputs in place only when they are equal.
    const std::vector<int64_t> lstmShape{config_.decoderLayers, 1, config_.decoderHidden};
    fresh.hState = EncoderCacheManager::createZeroArray(lstmShape, coreml::MLMultiArrayDataType::float32);
    fresh.cState = EncoderCacheManager::createZeroArray(lstmShape, coreml::MLMultiArrayDataType::float32);
    // Decoding starts from the blank as the previous token. validate() holds blankIdx within
    // int32, so the cast keeps its value.
    fresh.lastToken = static_cast<int32_t>(config_.blankIdx);
    state_ = std::move(fresh);
}

void StreamingNemotronAsrManager::reset() {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    // Token times are 0.08 s times the absolute frame, so they start from zero again here, whereas
    // finish() lets them run on.
    absoluteFrameBase_ = 0;
    decoderRuns_ = 0;
    jointRuns_ = 0;
    try {
        resetModelState();
    } catch (...) {
        logger_.error("Failed to reset states: " + localizedDescription(std::current_exception()));
    }
}

void StreamingNemotronAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    // reset() takes the same mutex again, which works only because it is recursive; a plain mutex
    // would deadlock.
    reset();
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    tokenizer_.reset();
    // A new ModelState sets lastToken to 1024, which need not be the loaded geometry's blank, so
    // the current value is carried over.
    const int32_t lastToken = state_.lastToken;
    // This drops the caches and recurrent arrays too, and processChunk throws notInitialized while
    // they are null.
    state_ = ModelState{};
    state_.lastToken = lastToken;
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

coreml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// Like the run counters below, this grows only when a chunk commits, so a chunk that failed and
// was decoded again counts once.
int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

bool StreamingNemotronAsrManager::usesFusedDecoderJoint() const {
    std::lock_guard lock(mutex_);
    // processChunk makes the same null test for each chunk to choose its decoding path.
    return decoderJoint_ != nullptr;
}

int64_t StreamingNemotronAsrManager::decoderRuns() const {
    std::lock_guard lock(mutex_);
    return decoderRuns_;
}

int64_t StreamingNemotronAsrManager::jointRuns() const {
    std::lock_guard lock(mutex_);
    return jointRuns_;
}

}  // namespace vocalith

/*
 * Recognises speech from a live stream and reports when an utterance has ended. Audio collects in
 * one buffer; full windows are cut from it, turned into mel features, run through the encoder with
 * its carried caches, and decoded into tokens, which feed the transcript lists and the
 * end-of-utterance debounce. Models must be loaded before a chunk can be processed, and finish()
 * decodes the remainder and takes the text out. One mutex guards the state and is taken again by
 * nested calls on the same thread, so it must be recursive. Callbacks run on the processing thread
 * while that mutex is held.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/ArrayCopy.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// A carried cache replaces the one it follows only in that one's shape and element type: any
// other would be handed back to the encoder on every later chunk.
void carryOver(std::shared_ptr<MLMultiArray> output, std::shared_ptr<MLMultiArray>& cache, const char* name) {
    // An output the encoder did not return leaves the former cache in place.
    if (!output) return;
    if (output->shape() != cache->shape() || output->dataType() != cache->dataType())
        throw ASRError::processingFailed(std::string("Encoder output \"") + name + "\" has shape " +
                                         coreml::shapeText(output->shape()) + " or another element type; expected " +
                                         coreml::shapeText(cache->shape()));
    cache = std::move(output);
}

}  // namespace

// An unset variable gives nothing, while one set to an empty value gives an empty string. The
// value is copied at once because getenv's pointer may not outlive a later change of the
// environment.
EnvironmentReader processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

// An empty environment reader is replaced by the process environment, so loadModels can call it
// without a test. No model is loaded here.
StreamingEouAsrManager::StreamingEouAsrManager(coreml::MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int64_t eouDebounceMs, bool debugFeatures, EnvironmentReader environment)
    : melProcessor_(16000, 128, 512, 160, 400, 0.97f, 0, AudioMelSpectrogram::defaultLogFloor,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures),
      environment_(environment ? std::move(environment) : processEnvironment()) {
    logger_.info("Initialized with chunk size: " + std::to_string(geometry(chunkSize_).durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// Waits for a chunk loop that is running on another thread, so a new callback does not take effect
// in the middle of it.
void StreamingEouAsrManager::setEouCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

// Returns a copy taken under the lock. finish() empties the list when it returns the text, so
// timestamps have to be read before that.
std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    std::lock_guard lock(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    std::lock_guard lock(mutex_);
    return accumulatedEouTimestampsMs_;
}

// The figure is the window's length and not the enumerator's name, so ms320 shows as 630ms (10080
// samples at 16 kHz).
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(geometry(chunkSize_).durationMs) + "ms)";
}

// Zeroed caches for the start of a stream. Their shapes are binding afterwards, since carryOver
// accepts an encoder output only in the shape of the cache it replaces. The pre-encode cache
// depends on the chunk size: 16 mel frames for ms160 and ms1280, 9 for ms320.
StreamingEouAsrManager::EncoderState StreamingEouAsrManager::freshEncoderState() const {
    EncoderState state;
    state.preCache = EncoderCacheManager::createZeroArray({1, 128, geometry(chunkSize_).preCacheSize},
                                                          MLMultiArrayDataType::float32);
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    state.cacheLastChannel = caches.channel;
    state.cacheLastTime = caches.time;
    state.cacheLastChannelLen = caches.len;
    return state;
}

// Loads the three models and the tokenizer from one directory, then sets up a decoder and zeroed
// caches. Errors in loading pass to the caller.
void StreamingEouAsrManager::loadModels(const std::filesystem::path& from) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading CoreML models from " + from.string() + "...");
    const auto configuration = withWorkCap(configuration_, maxElementOperations);
    streamingEncoder_ = coreml::MLModel::load(from / std::string(ModelNames::ParakeetEOU::encoderFile), configuration);
    decoder_ = coreml::MLModel::load(from / std::string(ModelNames::ParakeetEOU::decoderFile), configuration);
    joint_ = coreml::MLModel::load(from / std::string(ModelNames::ParakeetEOU::jointFile), configuration);
    tokenizer_ = std::make_shared<const Tokenizer>(from / std::string(ModelNames::ParakeetEOU::vocab));

    std::shared_ptr<coreml::MLModel> fused;
    // Only the exact value "1" asks for the fused model. If its file is absent, loading goes on
    // with the separate decoder and joint models.
    if (environment_(fusedVariable) == std::optional<std::string>("1")) {
        if (std::filesystem::exists(from / fusedFile)) {
            fused = coreml::MLModel::load(from / fusedFile, configuration);
            logger_.info("VOCAL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("VOCAL_EOU_FUSED=1 set but ") + fusedFile + " not found in " + from.string() +
                            "; using reference decoder+joint path");
        }
    }
    // The decoder and the caches are both built before either member is replaced, so a failure
    // while building them leaves the former pair in place.
    auto decoder = std::make_unique<RnntDecoder>(decoder_, joint_, std::move(fused));
    EncoderState state = freshEncoderState();
    rnntDecoder_ = std::move(decoder);
    encoderState_ = std::move(state);
    // Audio appended before the load is dropped. The transcript lists and the counters are not
    // touched here; reset() clears them.
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// A given configuration is stored first, because the load callback below reads it from the member,
// and it stays in force for later loads. Without a target directory the default models directory
// is used. The callback takes the mutex a second time while this call holds it.
void StreamingEouAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                        std::optional<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (configuration) configuration_ = *configuration;
    const std::filesystem::path parent =
        to ? *to : MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
    const Repo repository = geometry(chunkSize_).repo;
    ModelHub::loadWithRecovery(
        repository, parent, ModelNames::ParakeetEOU::requiredModels(), std::nullopt, DownloadConfig::defaults(),
        progressHandler, [&] { loadModels(parent / std::string(folderName(repository))); }, stop);
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

// Only buffers the audio. Decoding waits for process(), processBufferedAudio() or finish().
void StreamingEouAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

// Slides a window of chunkSamples over the buffer and advances by shiftSamples, so neighbouring
// windows overlap when the shift is shorter. For ms160 (window 2560, shift 1280), 5000 buffered
// samples give two chunks, 5000 to 3720 to 2440, and 2440 wait for more audio. The caller must
// hold the mutex.
void StreamingEouAsrManager::runChunkLoop(std::stop_token stop) {
    const StreamingChunkGeometry g = geometry(chunkSize_);
    const auto chunk = static_cast<std::size_t>(g.chunkSamples);
    while (audioBuffer_.size() >= chunk) {
        platform::checkCancellation(stop);
        // Samples are erased only after this returns, so a chunk whose prediction or decoding
        // throws is still at the front of the buffer for the next call.
        processChunk(std::span<const float>(audioBuffer_.data(), chunk), stop);
        // A full window holds at least one shift, so the limit matters only when a callback inside
        // processChunk has shortened the buffer, for instance through reset().
        const auto drop = std::min(static_cast<std::size_t>(g.shiftSamples), audioBuffer_.size());
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

// The returned string is always empty; text comes from the callbacks, getPartialTranscript() or
// finish().
std::string StreamingEouAsrManager::process(const platform::PcmBuffer& audioBuffer, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(audioBuffer, audioConverter_, audioBuffer_);
    // Checked after the append, so a cancelled call still keeps its audio in the buffer.
    platform::checkCancellation(stop);
    runChunkLoop(stop);
    return "";
}

void StreamingEouAsrManager::processBufferedAudio(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    runChunkLoop(stop);
}

// Decodes the whole token list again at each call, so the result is the full transcript so far and
// not just the latest addition. It is empty without a tokenizer. The caller must hold the mutex.
std::string StreamingEouAsrManager::decodeAccumulated() const {
    return tokenizer_ ? StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_) : std::string();
}

// Runs the full windows first and then the padded rest, and hands over the transcript. With ms160
// and 2440 samples left, the first padded chunk drops 1280, the second takes the last 1160, and
// the loop ends.
std::string StreamingEouAsrManager::finish(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    platform::checkCancellation(stop);
    runChunkLoop(stop);
    // The rest, zero-padded, chunk by chunk: one padded chunk decodes only its first shift.
    const StreamingChunkGeometry g = geometry(chunkSize_);
    while (!audioBuffer_.empty()) {
        platform::checkCancellation(stop);
        std::vector<float> padded(audioBuffer_);
        // After the loop above less than one window is left, so this only lengthens the copy.
        padded.resize(static_cast<std::size_t>(g.chunkSamples), 0.0f);
        processChunk(padded, stop);
        const auto drop = std::min(static_cast<std::size_t>(g.shiftSamples), audioBuffer_.size());
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (!tokenizer_) return "";
    std::string text = decodeAccumulated();
    // Only the transcript lists are emptied. The caches, decoder state, counters and eouDetected_
    // carry on, so an unrelated stream needs reset() first.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

// Takes one window through features, encoder and decoder, then records its tokens and judges the
// end of the utterance. Work that can fail in the models comes before any member is updated, apart
// from the decoder's own state, which is put back on failure. The caller must hold the mutex and
// remove the samples afterwards.
void StreamingEouAsrManager::processChunk(std::span<const float> samples, const std::stop_token& stop) {
    if (!streamingEncoder_ || !encoderState_.preCache || !encoderState_.cacheLastChannel ||
        !encoderState_.cacheLastTime || !encoderState_.cacheLastChannelLen || !rnntDecoder_)
        throw ASRError::notInitialized();
    const StreamingChunkGeometry g = geometry(chunkSize_);

    auto features = melProcessor_.computeFlat(samples, 0);
    const int64_t frames = features.numFrames;
    // The copy below writes as many values as the feature list holds, so a list that did not match
    // 128 × frames would overrun or only partly fill the array.
    if (frames < 0 || static_cast<int64_t>(features.mel.size()) != 128 * frames)
        throw ASRError::processingFailed("Mel features do not match their frame count");
    auto signal = MLMultiArray::make({1, 128, frames}, MLMultiArrayDataType::float32);
    std::copy(features.mel.begin(), features.mel.end(), signal->dataAs<float>());
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setValue(int64_t{0}, static_cast<double>(features.melLength));

    const auto output =
        stoppablePrediction(*streamingEncoder_,
                            coreml::MLDictionaryFeatureProvider({
                                {"audio_signal", arrayValue(std::move(signal))},
                                {"audio_length", arrayValue(std::move(length))},
                                {"pre_cache", arrayValue(encoderState_.preCache)},
                                {"cache_last_channel", arrayValue(encoderState_.cacheLastChannel)},
                                {"cache_last_time", arrayValue(encoderState_.cacheLastTime)},
                                {"cache_last_channel_len", arrayValue(encoderState_.cacheLastChannelLen)},
                            }),
                            stop);
    // Staged: the encoder state moves on only with a chunk that succeeded as a whole.
    EncoderState next = encoderState_;
    const auto caches = EncoderCacheManager::extractCachesFromOutput(
        *output, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
    // These calls replace pointers in the staged copy alone; encoderState_ still refers to the
    // former arrays if one of them throws.
    carryOver(outputArray(*output, "new_pre_cache"), next.preCache, "new_pre_cache");
    carryOver(caches.channel, next.cacheLastChannel, "new_cache_last_channel");
    carryOver(caches.time, next.cacheLastTime, "new_cache_last_time");
    carryOver(caches.len, next.cacheLastChannelLen, "new_cache_last_channel_len");
    const auto encoded = outputArray(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    // Decoding may fail after the decoder's state has advanced. Restoring the saved state keeps it
    // in step with the encoder caches, which have not been replaced yet.
    const RnntDecoder::State before = rnntDecoder_->state();
    RnntDecoder::DecodeResult decoded;
    try {
        // Only the first validOutputLen encoder frames are decoded, 2 for ms160, as the rest of
        // the window comes round again with the next shift.
        decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, g.validOutputLen);
    } catch (...) {
        rnntDecoder_->restore(before);
        throw;
    }

    // From here on the chunk counts as decoded and its results are committed.
    encoderState_ = std::move(next);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    // Each id adds exactly one string, with "<id:N>" standing in for an id that has no piece.
    if (tokenizer_)
        for (int64_t id : decoded.tokenIds)
            accumulatedRawTokenStrings_.push_back(tokenizer_->piece(id).value_or("<id:" + std::to_string(id) + ">"));
    const int64_t frameMs = frameDurationMs(chunkSize_);
    // Frames are counted from the start of the stream, so processedChunks_ must still be the
    // number of earlier chunks here. For ms160, frame 1 of the chunk after three others is (3 × 2
    // + 1) × 40 = 280 ms.
    for (int64_t f : decoded.tokenFrames)
        accumulatedTokenTimestampsMs_.push_back((processedChunks_ * g.validOutputLen + f) * frameMs);
    if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) partialCallback_(decodeAccumulated());

    // Advanced before the debounce, so an end-of-utterance signal is anchored at the end of this
    // chunk's shift. A padded chunk counts as a full shift too.
    totalSamplesProcessed_ += g.shiftSamples;
    const EouDebounceDecision decision =
        evaluateEouDebounce(!decoded.tokenIds.empty(), decoded.eouDetected, totalSamplesProcessed_, eouFirstDetectedAt_,
                            eouDetected_, eouDebounceMs_, 16000);
    eouFirstDetectedAt_ = decision.anchorSamples;
    // eouDetected_ stays set until reset(), and the debounce confirms nothing while it is set, so
    // later pauses add no timestamp and no callback.
    if (decision.confirmed) {
        eouDetected_ = true;
        // Four ms160 chunks make 5120 samples, which is 320 ms.
        const int64_t ms = totalSamplesProcessed_ * 1000 / 16000;
        logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(ms) + "ms)");
        accumulatedEouTimestampsMs_.push_back(ms);
        if (eouCallback_ && tokenizer_) eouCallback_(decodeAccumulated());
    }
    ++processedChunks_;
}

// Decides from its arguments alone whether an utterance has ended; the caller stores the returned
// anchor and passes it back with the next chunk. With a debounce of 1280 ms at 16 kHz and a signal
// at sample 12800, the first call returns that anchor with 0 ms elapsed, and the call at sample
// 33280 confirms, since 20480 × 1000 / 16000 = 1280. A debounce of 0 confirms at the first signal.
EouDebounceDecision StreamingEouAsrManager::evaluateEouDebounce(bool hasNewTokens, bool eouSignal,
                                                                int64_t totalSamplesProcessed,
                                                                std::optional<int64_t> anchorSamples,
                                                                bool alreadyConfirmed, int64_t debounceMs,
                                                                int64_t sampleRate) {
    // New tokens mean speech went on, so the wait starts over, even if the same chunk carried a
    // signal.
    if (hasNewTokens) return {std::nullopt, false};
    if (!anchorSamples && !eouSignal) return {std::nullopt, false};
    // Once an anchor is set, the time runs on through chunks that carry no signal of their own.
    const int64_t anchor = anchorSamples.value_or(totalSamplesProcessed);
    if (alreadyConfirmed) return {anchor, false};
    const int64_t elapsedMs = (totalSamplesProcessed - anchor) * 1000 / sampleRate;
    return {anchor, elapsedMs >= debounceMs};
}

// Prepares for a new stream with the loaded models, settings and callbacks kept. Failures in
// renewing the caches or the decoder state are logged and not thrown.
void StreamingEouAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    try {
        // The new state is complete before it is assigned, so a failure leaves the former caches.
        encoderState_ = freshEncoderState();
    } catch (...) {
        logger_.error("Failed to reset encoder state: " + localizedDescription(std::current_exception()));
    }
    if (rnntDecoder_) {
        try {
            rnntDecoder_->resetState();
        } catch (...) {
            logger_.error("Failed to reset decoder state: " + localizedDescription(std::current_exception()));
        }
    }
}

// Clears the stream and releases the models. Processing a chunk then throws notInitialized until
// models are loaded again.
void StreamingEouAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    reset();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    // reset() has just filled the caches with zeroed arrays, so they are released separately.
    encoderState_ = {};
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return decodeAccumulated();
}

// Appends zero samples to the buffer, where they wait like any other audio; 0.5 s adds 8000.
void StreamingEouAsrManager::injectSilence(double seconds) {
    std::lock_guard lock(mutex_);
    // The range is checked before the cast, because converting NaN, a negative or a huge double to
    // size_t is undefined.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maxInjectedSilenceSeconds)
        throw ASRError::processingFailed("Silence to inject must be between 0 and 3600 seconds");
    const auto count = static_cast<std::size_t>(seconds * 16000);
    audioBuffer_.insert(audioBuffer_.end(), count, 0.0f);
}

// Features are gathered only when debugFeatures_ is set; otherwise the file holds an empty list
// and a count of 0.
void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& to) const {
    std::lock_guard lock(mutex_);
    const nlohmann::json document = {{"mel_features", debugFeatureBuffer_}, {"count", debugFeatureBuffer_.size()}};
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << document.dump(2);
    // Closing flushes the stream, so a write that fails only at that point is still caught by the
    // test below.
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("Cannot write debug features", to,
                                                std::make_error_code(std::errc::io_error));
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + to.string());
}

coreml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// Takes effect with the next chunk judged; a wait already begun keeps its anchor and is measured
// against the new length.
void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

int64_t StreamingEouAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    std::lock_guard lock(mutex_);
    return totalSamplesProcessed_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

// False until models are loaded and again after cleanup(), as there is no decoder then.
bool StreamingEouAsrManager::usesFusedDecoder() const {
    std::lock_guard lock(mutex_);
    return rnntDecoder_ && rnntDecoder_->usesFusedModel();
}

}  // namespace vocalith

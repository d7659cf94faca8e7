/*
 * Turns a growing stream of audio into text by running overlapping windows through an encoder and
 * decoding only the frames not decoded before. Appended audio waits in a buffer, the windower
 * decides which stretch is due, and the buffer is trimmed after each window. Decoded tokens become
 * timings and transcript text; with vocabulary boosting they wait together with their audio until
 * a segment is rescored and committed. Positions count from the start of the stream, and each
 * buffer has an offset saying where its first sample lies. One mutex guards this state.
 */
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>

namespace vocalith {
namespace {

// Line breaks stay. Text of blanks alone gives an empty string; past that check a last non-blank
// character must exist too.
std::string trimmedSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Plans the next stretch to encode and advances consumedSamples as a side effect, so a caller that
// doesn't process the plan has to restore the windower. Once the final window is given out, later
// calls return none.
std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples, bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    // The first window also waits for its right context and the later ones need one chunk more.
    // With chunks of 100 samples and a right context of 50, windows end at 150, 250, 350.
    int64_t end = consumedSamples + config.chunkSamples() + (consumedSamples == 0 ? config.rightSamples() : 0);
    bool final = false;
    if (totalSamples < end) {
        if (!isFinal) return std::nullopt;
        // Nothing is left to flush for an empty stream. When consumedSamples equals a positive
        // total, a window is still due: the last one held back its right-context frames, and this
        // one, ending at the same sample, releases them.
        if (consumedSamples > totalSamples || (consumedSamples == totalSamples && totalSamples <= 0))
            return std::nullopt;
        finalFlushEmitted = true;
        end = totalSamples;
        final = true;
    } else if (isFinal && end == totalSamples) {
        // The audio ends exactly where this window does, so it becomes the final one and keeps no
        // right context; a further flush window isn't needed.
        finalFlushEmitted = true;
        final = true;
    }
    const int64_t frame = config.frameSamples;
    int64_t start = std::max<int64_t>(0, end - config.windowSamples());
    // Rounding up puts the start on a frame boundary, so start / frame is exact, and it never
    // makes the window longer than windowSamples. With frames of 100, a window of 800 and end
    // 1030, start goes from 230 to 300, which is frame 3.
    if (start % frame != 0) start += frame - start % frame;
    consumedSamples = end;
    return Plan{start, end, start / frame, final ? 0 : config.rightFrames};
}

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      windower_{config},
      mlConfiguration_(
          configuration ? *configuration
                        : MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine)) {
}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return config_.family.displayName() + " (" + std::to_string(config_.latencyMs()) + "ms)";
}

void StreamingUnifiedAsrManager::loadModels(const std::filesystem::path& from) {
    std::lock_guard lock(mutex_);
    const std::string name = config_.family.displayName();
    logger_.info("Loading " + name + " CoreML models from " + from.string() + "...");
    // A later load replaces the models; until it completes nothing runs on a mixed set.
    windowMelExtractor_.reset();
    models_.load(from, config_.family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), config_,
                 encoderPrecision_, mlConfiguration_, logger_);
    // Set last: if the load above throws, the extractor stays empty and requireModels keeps
    // refusing to run.
    windowMelExtractor_.emplace(config_.melFeatures, config_.windowSamples());
    logger_.info(name + " models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                            std::optional<coreml::MLModelConfiguration> configuration,
                                            const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Stored before the fetch because the loadModels(folder) callback reads mlConfiguration_. It
    // stays in force for later loads as well.
    if (configuration) mlConfiguration_ = *configuration;
    const std::optional<std::string> variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
    UnifiedModelSet::fetch(config_, config_.family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                           variant, to, progressHandler, stop,
                           [this](const std::filesystem::path& folder) { loadModels(folder); });
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingUnifiedAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    // Marks where the new samples begin, so that exactly the converted tail is copied for
    // rescoring. That copy is trimmed on its own schedule, since a segment can reach further back
    // than the encoder's windows.
    const std::size_t before = samples_.size();
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples_);
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), samples_.begin() + before, samples_.end());
}

void StreamingUnifiedAsrManager::requireModels() const {
    if (!windowMelExtractor_ || !models_.encoder || !models_.decoder || !models_.jointDecision)
        throw ASRError::notInitialized();
}

// Runs windows until none is due. With isFinal the windower also gives out the shortened last
// window, so the loop ends with all audio consumed.
void StreamingUnifiedAsrManager::decodeWindows(bool isFinal, std::stop_token stop) {
    while (true) {
        platform::checkCancellation(stop);
        // nextWindow moves the windower on before the window has run, so the old state is kept for
        // a cancellation.
        const UnifiedStreamingWindower before = windower_;
        const auto plan = windower_.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal);
        if (!plan) return;
        try {
            processWindow(*plan, stop);
        } catch (const platform::CancellationError&) {
            // Stopped in the window's encoding, before anything it decodes: the window stays due.
            windower_ = before;
            throw;
        }
        trimSamples();
    }
}

void StreamingUnifiedAsrManager::processBufferedAudio(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    requireModels();
    decodeWindows(false, stop);
    maybeRescoreSegment(false);
}

std::string StreamingUnifiedAsrManager::finish(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    requireModels();
    // The result is text, and tokens become text only through the tokenizer.
    if (!models_.tokenizer) throw ASRError::notInitialized();
    decodeWindows(true, stop);
    // Has to follow the decoding and precede the transcript: it commits the tokens still waiting,
    // including the last word.
    maybeRescoreSegment(true);
    return currentTranscript();
}

// Encodes one planned window and decodes its new frames. The caller holds mutex_ and trims the
// buffer only after this returns.
void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::Plan& plan,
                                               const std::stop_token& stop) {
    if (!windowMelExtractor_ || !models_.encoder) throw ASRError::notInitialized();
    // Turns stream positions into indexes of samples_, whose first element lies at
    // samplesGlobalStart_.
    const int64_t a = plan.startSample - samplesGlobalStart_;
    const int64_t b = plan.endSample - samplesGlobalStart_;
    if (a < 0 || b > static_cast<int64_t>(samples_.size()) || b < a)
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    const int64_t n = b - a;
    if (n > config_.windowSamples())
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    // The extractor was built for the full window length, so a shorter window is filled up with
    // zeros and n tells how many samples are real.
    std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + a, samples_.begin() + b, window.begin());
    const auto [encoded, validFrames] =
        encodeUnifiedWindow(*windowMelExtractor_, *models_.encoder, window, n, models_.promptId, stop);
    // s and e are frame indexes within the window: s skips what earlier windows decoded, e leaves
    // out the right context. With decodedFrames 20, startFrame 13, 14 valid frames and a right
    // context of 2, s is 7 and e is 12, and decodedFrames then becomes 25.
    const int64_t s = windower_.decodedFrames - plan.startFrame;
    const int64_t e = validFrames - plan.rightContextFrames;
    if (s < 0 || e <= s) return;
    // The frames count as decoded only once the decoder succeeded: after a failure the next
    // window, whose left context still holds them, decodes them again.
    std::vector<UnifiedRnntDecoder::Emission> emissions;
    if (models_.rnntDecoder) emissions = models_.rnntDecoder->decode(*encoded, s, e, plan.startFrame);
    windower_.decodedFrames = plan.startFrame + e;
    if (models_.tokenizer)
        for (const auto& emission : emissions) addTiming(emission);
    // Called once per window, not per token, and with mutex_ held, so a slow callback delays calls
    // from other threads.
    if (!emissions.empty() && partialCallback_) partialCallback_(currentTranscript());
}

void StreamingUnifiedAsrManager::addTiming(const UnifiedRnntDecoder::Emission& emission) {
    const auto piece = models_.tokenizer->piece(emission.token);
    // An id without a piece adds neither a timing nor text.
    if (!piece) return;
    const std::string text = withSpacesForWordMarkers(*piece);
    // Length of a frame in seconds: 1280 samples at 16000 Hz would give 0.08, so frame 25 would
    // start at 2.0.
    const double d = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    const double start = d * static_cast<double>(emission.frame);
    // Each token is first given one frame of length. If the next starts within it, the earlier end
    // is pulled back to that start, but not before its own start: two tokens of one frame leave
    // the first with zero length.
    if (!pendingTokenTimings_.empty() && start < pendingTokenTimings_.back().endTime)
        pendingTokenTimings_.back().endTime = std::max(start, pendingTokenTimings_.back().startTime);
    const TokenTiming timing{text, emission.token, start, start + d, emission.prob};
    pendingTokenTimings_.push_back(timing);
    // Without boosting the text is final at once. With it, the token waits in vocabTimings_ and
    // currentTranscript adds it from there.
    if (!vocabularyBoosting_) {
        transcriptCache_ += text;
        return;
    }
    // The same correction again, because the two lists are emptied at different times and may end
    // in different tokens.
    if (!vocabTimings_.empty() && start < vocabTimings_.back().endTime)
        vocabTimings_.back().endTime = std::max(start, vocabTimings_.back().startTime);
    vocabTimings_.push_back(timing);
}

// Returns how many leading tokens may be committed. Without force it cuts before the last token
// that opens a word, as that word may still grow: " he", "llo", " wor" gives 2. If only the first
// token opens a word, there is no cut.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    for (std::size_t i = timings.size(); i-- > 0;)
        if (!timings[i].token.empty() && timings[i].token.front() == ' ')
            return i == 0 ? std::nullopt : std::optional<std::size_t>(i);
    return std::nullopt;
}

// Shifts the times so that zero is the first held audio sample. Tokens that start earlier are left
// out, and the caller notices this by comparing the sizes.
std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const TokenTiming& t : timings) {
        if (!(t.startTime >= segmentStartSeconds)) continue;
        TokenTiming moved = t;
        moved.startTime = t.startTime - segmentStartSeconds;
        moved.endTime = std::max(0.0, t.endTime - segmentStartSeconds);
        local.push_back(std::move(moved));
    }
    return local;
}

// Erases samples and moves the offset by the same amount, so the first held sample keeps its true
// stream position. The clamp limits a request to what is held.
void StreamingUnifiedAsrManager::dropVocabAudio(int64_t count) {
    count = std::clamp<int64_t>(count, 0, static_cast<int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
    vocabAudioGlobalStart_ += count;
}

void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    if (!vocabularyBoosting_) return;
    const auto held = static_cast<int64_t>(vocabAudio_.size());
    if (vocabTimings_.empty()) {
        // No token is waiting, so only the latest window's length of audio is kept; during long
        // silence the buffer would otherwise grow without end.
        if (held > config_.windowSamples()) dropVocabAudio(held - config_.windowSamples());
        return;
    }
    const double rate = static_cast<double>(config_.sampleRate);
    // An unforced call waits until enough audio has gathered, so a segment gives the rescorer some
    // context.
    if (!force && static_cast<double>(held) < rate * vocabSegmentSeconds) return;
    const auto cut = vocabSegmentCut(vocabTimings_, force);
    if (!cut) return;
    const std::vector<TokenTiming> segment(vocabTimings_.begin(),
                                           vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    std::string text;
    for (const TokenTiming& t : segment) text += t.token;
    const auto local = segmentLocalTimings(segment, static_cast<double>(vocabAudioGlobalStart_) / rate);
    std::string newText = text;
    // Tokens that lie before the held audio cannot be aligned with it: commit them as recognised.
    if (local.size() == *cut) {
        if (const auto output = vocabularyBoosting_->rescore(text, local, vocabAudio_)) {
            // A leading space of the recognised text is put in front of the replacement too, to
            // keep it apart from the word committed before it.
            if (output->wasModified) newText = (text.starts_with(' ') ? " " : "") + output->text;
            for (const RescoringResult& r : output->replacements)
                if (r.shouldReplace) pendingVocabReplacements_.push_back(r);
        }
    }
    rescoredTranscript_ += newText;
    // The text has just been added to rescoredTranscript_, so its tokens must leave the list
    // before the callback below; currentTranscript joins both and would show them twice.
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    if (vocabTimings_.empty()) {
        dropVocabAudio(static_cast<int64_t>(vocabAudio_.size()));
    } else {
        // Audio is kept from a little before the first waiting token. At 16000 Hz, with that token
        // at 12.0 s and a pre-roll of 0.5 s, keep is 184000. Near the start of the stream keep can
        // be negative, and then nothing is dropped.
        const auto keep = static_cast<int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) * rate);
        if (vocabAudioGlobalStart_ < keep) dropVocabAudio(keep - vocabAudioGlobalStart_);
    }
    // Unchanged text was already part of the transcript, so only a rewrite is announced.
    if (newText != text && partialCallback_) partialCallback_(currentTranscript());
}

void StreamingUnifiedAsrManager::trimSamples() {
    // No later window starts before this point, because its end lies at or after consumedSamples
    // and it spans at most windowSamples. With 1000 consumed and a window of 800, the first 200
    // samples can go.
    const int64_t keep = windower_.consumedSamples - config_.windowSamples();
    if (samplesGlobalStart_ < keep && static_cast<int64_t>(samples_.size()) >= keep - samplesGlobalStart_) {
        samples_.erase(samples_.begin(), samples_.begin() + (keep - samplesGlobalStart_));
        samplesGlobalStart_ = keep;
    }
}

// Takes no lock itself; its callers hold mutex_. With boosting, the committed text comes first and
// the waiting tokens follow in stream order.
std::string StreamingUnifiedAsrManager::currentTranscript() const {
    if (!vocabularyBoosting_) return trimmedSpacesAndTabs(transcriptCache_);
    std::string text = rescoredTranscript_;
    for (const TokenTiming& t : vocabTimings_) text += t.token;
    return trimmedSpacesAndTabs(text);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return currentTranscript();
}

// Hands each timing out once. A token already taken is no longer in the list, so a later token
// can't shorten its end.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    std::lock_guard lock(mutex_);
    std::vector<TokenTiming> taken = std::move(pendingTokenTimings_);
    pendingTokenTimings_.clear();
    return taken;
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    // The lock is released when consumeTokenTimings returns, so the words are built without
    // holding up other threads.
    return buildWordTimings(consumeTokenTimings());
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Clears the stream but keeps the models, the callback and the boosting session.
void StreamingUnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    pendingVocabReplacements_.clear();
    // Both offsets and the windower return to zero together, since they count on one time line;
    // resetting only some would misplace the next stream's windows.
    vocabAudioGlobalStart_ = 0;
    samplesGlobalStart_ = 0;
    windower_ = UnifiedStreamingWindower{config_};
    // The decoder carries state from window to window, which must not reach into the next stream.
    if (models_.rnntDecoder) models_.rnntDecoder->resetState();
}

void StreamingUnifiedAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    try {
        // reset locks mutex_ again on the same thread, so the mutex has to be recursive. An
        // exception is only logged, so the models are unloaded in any case.
        reset();
    } catch (...) {
        logger_.error("Failed to reset: " + localizedDescription(std::current_exception()));
    }
    models_.unload();
    windowMelExtractor_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(std::shared_ptr<UnifiedVocabularyBoosting> session,
                                                             std::size_t termCount) {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    // Rescoring audio starts with the next appended sample. Tokens decoded later from audio
    // received before this point start earlier than the offset and are committed as recognised.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<int64_t>(samples_.size());
    // With a session, currentTranscript no longer reads transcriptCache_, so the text so far moves
    // to where it will be read.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

// Exchanges only the session; unlike configureVocabularyBoosting it leaves the held audio, its
// offset and the transcript texts as they are.
void StreamingUnifiedAsrManager::setVocabularyBoosting(std::shared_ptr<UnifiedVocabularyBoosting> session) {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

std::shared_ptr<UnifiedVocabularyBoosting> StreamingUnifiedAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

// Hands over the accepted replacements in the order they were made, each once.
std::vector<RescoringResult> StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
    std::lock_guard lock(mutex_);
    std::vector<RescoringResult> taken = std::move(pendingVocabReplacements_);
    pendingVocabReplacements_.clear();
    return taken;
}

int64_t StreamingUnifiedAsrManager::vocabAudioGlobalStart() const {
    std::lock_guard lock(mutex_);
    return vocabAudioGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::vocabAudioCount() const {
    std::lock_guard lock(mutex_);
    return vocabAudio_.size();
}

coreml::MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// Read when models are loaded, so a change takes effect with the next load.
void StreamingUnifiedAsrManager::setMlConfiguration(coreml::MLModelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = std::move(configuration);
}

// Returns a copy taken under the lock, which later windows don't change.
UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
    std::lock_guard lock(mutex_);
    return windower_;
}

int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
    std::lock_guard lock(mutex_);
    return samplesGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

// Empty while no encoder is loaded; otherwise read from the loaded model, not from
// mlConfiguration_, which may have been changed since.
std::optional<coreml::MLComputeUnits> StreamingUnifiedAsrManager::encoderComputeUnits() const {
    std::lock_guard lock(mutex_);
    if (!models_.encoder) return std::nullopt;
    return models_.encoder->configuration().computeUnits;
}

std::optional<coreml::MLComputeUnits> StreamingUnifiedAsrManager::decoderComputeUnits() const {
    std::lock_guard lock(mutex_);
    if (!models_.decoder) return std::nullopt;
    return models_.decoder->configuration().computeUnits;
}

}  // namespace vocalith

/*
 * Transcribes a whole clip at once by cutting it into overlapping 15 s windows, encoding and
 * decoding each window by itself and merging the token lists over the overlaps. The merged tokens
 * become text and timings, which an optional vocabulary session then rescores against the full
 * audio. The streaming calls sit on the same path: audio is only collected until finishing runs
 * the batch over the buffer. Models must be loaded before any transcription. One mutex guards the
 * shared state, and because some locked methods call others that lock too, it has to be
 * re-entrant.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace vocalith {
namespace {

// Empty text counts as whitespace too, since the search then finds nothing.
bool isOnlyWhitespace(const std::string& text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

std::vector<int64_t> idsOf(const ChunkProcessor::Tokens& tokens) {
    std::vector<int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) ids.push_back(t.token);
    return ids;
}

// The merger's id-to-piece map; ids beyond its key type have no piece there.
ChunkProcessor::Vocabulary mergerVocabulary(const std::unordered_map<int64_t, std::string>& vocabulary) {
    ChunkProcessor::Vocabulary out;
    // Without the range check, narrowing a large id could turn it into another token's id and
    // attach the wrong piece.
    for (const auto& [id, piece] : vocabulary)
        if (id >= INT_MIN && id <= INT_MAX) out.emplace(static_cast<int>(id), piece);
    return out;
}

}  // namespace

// Integer division rounds 15 s down to whole frames, so that window edges fall on frame
// boundaries. At 16 kHz with 1280-sample frames, 240000 / 1280 gives 187 frames, or 239360
// samples.
int64_t UnifiedBatchLayout::windowSamples() const {
    const int64_t f = config.frameSamples;
    return f * (15 * config.sampleRate / f);
}

// Two seconds rounded down to whole frames, but at most half a window. With 1280-sample frames at
// 16 kHz this is 25 frames, or 32000 samples, which leaves a stride of 207360.
int64_t UnifiedBatchLayout::overlapSamples() const {
    const int64_t f = config.frameSamples;
    return f * (std::min(windowSamples() / 2, 2 * config.sampleRate) / f);
}

int64_t UnifiedBatchLayout::strideSamples() const { return windowSamples() - overlapSamples(); }

// A further window starts only if more than one overlap of audio remains at its start; otherwise
// the window before it already reaches the end of the clip. With a stride of 207360 and an overlap
// of 32000, a clip of 239360 samples gives only start 0, while 240000 gives 0 and 207360. An empty
// clip gives no windows.
std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<int64_t> starts{0};
    const int64_t s = strideSamples();
    const int64_t o = overlapSamples();
    // A stride of zero or less would keep the loop below from ever reaching the end.
    if (s <= 0 || s >= totalSamples) return starts;
    for (int64_t g = s; g < totalSamples; g += s)
        if (g + o < totalSamples) starts.push_back(g);
    return starts;
}

// Loads nothing. The layout gets the same configuration as the manager, so window edges and token
// frames are counted in the same frame size.
UnifiedAsrManager::UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(
          configuration ? *configuration
                        : MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine)) {
}

UnifiedAsrManager::~UnifiedAsrManager() = default;

std::string UnifiedAsrManager::displayName() const { return config_.family.displayName() + " (offline 15s batch)"; }

// The model set loads first because the merger vocabulary is built from its tokenizer. If that
// load throws, the vocabulary and mel extractor from an earlier load stay as they were.
void UnifiedAsrManager::loadModels(const std::filesystem::path& from) {
    std::lock_guard lock(mutex_);
    const std::string name = config_.family.displayName();
    logger_.info("Loading " + name + " offline CoreML models from " + from.string() + "...");
    models_.load(from, config_.family.offlineEncoderFile(encoderPrecision_), config_, encoderPrecision_,
                 mlConfiguration_, logger_);
    mergerVocabulary_ = TokenVocabulary::make(mergerVocabulary(models_.tokenizer->vocabulary()));
    // Sized for the full 15 s buffer that each window is padded to, not for the slightly shorter
    // frame-aligned window.
    windowMelExtractor_.emplace(config_.melFeatures, 15 * config_.sampleRate);
    logger_.info(name + " offline models loaded (15 s window, 2 s overlap).");
}

// A given configuration replaces the stored one before anything is fetched, and it stays in force
// for later loads. The callback enters the folder overload, which locks the mutex again while this
// call holds it.
void UnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                   std::optional<coreml::MLModelConfiguration> configuration,
                                   const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (configuration) mlConfiguration_ = *configuration;
    const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    UnifiedModelSet::fetch(config_, config_.family.offlineEncoderFile(encoderPrecision_), variant, to, progressHandler,
                           stop, [this](const std::filesystem::path& folder) { loadModels(folder); });
}

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

// A null session switches rescoring off, because the transcription paths test the pointer. The
// term count is only logged.
void UnifiedAsrManager::configureVocabularyBoosting(std::shared_ptr<UnifiedVocabularyBoosting> session,
                                                    std::size_t termCount) {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms");
}

std::shared_ptr<UnifiedVocabularyBoosting> UnifiedAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

// Decodes one window into tokens whose timestamps are frames of the whole clip, not of the window.
// A window starting at sample 207360 with 1280-sample frames passes 162 as its frame offset.
// Window ends are exclusive.
ChunkProcessor::Tokens UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples, int64_t chunkStart,
                                                           int64_t chunkEnd, const std::stop_token& stop) {
    if (!windowMelExtractor_ || !models_.encoder || !models_.rnntDecoder) throw ASRError::notInitialized();
    const int64_t bufferSamples = 15 * config_.sampleRate;
    const int64_t n = chunkEnd - chunkStart;
    // The copy below uses raw iterator offsets, so a range outside the clip or longer than the
    // buffer has to be refused first.
    if (chunkStart < 0 || n < 0 || n > bufferSamples || chunkEnd > static_cast<int64_t>(samples.size()))
        throw ASRError::processingFailed("Offline window out of range");
    // The encoder input has a fixed length, so a short last window is filled up with zeros. The
    // real sample count is passed along with it.
    std::vector<float> window(static_cast<std::size_t>(bufferSamples), 0.0f);
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
    const auto [encoded, validFrames] =
        encodeUnifiedWindow(*windowMelExtractor_, *models_.encoder, window, n, models_.promptId, stop);
    models_.rnntDecoder->resetState();  // no decoder state crosses from one window to the next
    ChunkProcessor::Tokens tokens;
    // A window without valid frames is not an error; it adds no tokens.
    if (validFrames <= 0) return tokens;
    // A NaN probability becomes 0 here, so it cannot spread into later confidence values.
    for (const auto& e : models_.rnntDecoder->decode(*encoded, 0, validFrames, chunkStart / config_.frameSamples))
        tokens.push_back({e.token, e.frame, std::isnan(e.prob) ? 0.0f : e.prob, 0});
    return tokens;
}

// Folds the windows from left to right into one token list, merging each new window with
// everything gathered so far. A stop is checked before each window and ends the whole call, so no
// partial result is returned.
ChunkProcessor::Tokens UnifiedAsrManager::decodedTokens(const std::vector<float>& samples, std::stop_token stop) {
    const auto n = static_cast<int64_t>(samples.size());
    // The merger reads only its overlap; it needs no copy of the clip.
    const ArrayAudioSampleSource source(std::vector<float>{});
    const ChunkProcessor merger(source, n, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    const std::shared_ptr<const TokenVocabulary> shared = mergerVocabulary_;
    const auto& vocabulary = shared->pieces;
    const auto& spliceSafe = shared->spliceSafeTokenIds;
    const auto& caseVariants = shared->caseVariantCanonicalIds;
    const int64_t w = layout_.windowSamples();
    const int64_t f = config_.frameSamples;

    ChunkProcessor::Tokens merged;
    std::optional<WindowFrames> previous;
    for (const int64_t start : layout_.chunkStarts(n)) {
        platform::checkCancellation(stop);
        const int64_t end = std::min(n, start + w);
        // Frame bounds round down, so a partial frame at the end of the clip is not counted.
        const WindowFrames frames{start / f, end / f};
        std::optional<SeamWindows> seam;
        if (config_.seamTimingRealignment && previous) seam = SeamWindows{*previous, frames};
        // Called before the window is encoded, so the observer also sees a window whose decoding
        // then fails.
        if (windowObserver) windowObserver(start, end, seam);
        auto tokens = transcribeWindow(samples, start, end, stop);
        // An empty list means this is the first window or that the earlier ones gave no tokens, so
        // there is nothing to merge against.
        merged =
            merged.empty() ? std::move(tokens) : merger.mergeChunks(merged, tokens, spliceSafe, caseVariants, seam);
        // Updated even when the window gave no tokens, so that the seam describes two neighbouring
        // windows.
        previous = frames;
    }
    // The sort must be stable: tokens that share a frame keep their order, and with it the order
    // of the text pieces. Duplicates are collapsed afterwards, on the time-ordered list.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    return merger.collapseSeamWordDuplicates(merged, vocabulary);
}

// Gives each token one frame of length, then cuts an end back where the next token starts earlier.
// At 0.08 s per frame, two tokens on frame 10 both start at 0.80, so the first shrinks from
// 0.80–0.88 to zero length. Tokens without a piece are skipped, so there can be fewer timings than
// tokens.
std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const ChunkProcessor::Tokens& tokens, double secondsPerFrame,
                                                         const std::unordered_map<int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const auto& t : tokens) {
        const auto piece = vocabulary.find(t.token);
        if (piece == vocabulary.end()) continue;
        const double start = static_cast<double>(t.timestamp) * secondsPerFrame;
        // Taking the maximum with the start keeps a length from going negative if the next token
        // starts before this one.
        if (!timings.empty() && start < timings.back().endTime)
            timings.back().endTime = std::max(start, timings.back().startTime);
        timings.push_back(
            {withSpacesForWordMarkers(piece->second), t.token, start, start + secondsPerFrame, t.confidence});
    }
    // The last token may run past the audio: on a 1.0 s clip, frame 12 spans 0.96 to 1.04 and is
    // cut to end at 1.0.
    if (clipDuration && !timings.empty() && *clipDuration < timings.back().endTime)
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    return timings;
}

// The mean token confidence, held between 0.1 and 1. A NaN counts as 0 but still adds to the
// divisor, so 0.9 and NaN give 0.45. Blank text or no tokens give the floor of 0.1.
float UnifiedAsrManager::confidence(const std::string& text, const ChunkProcessor::Tokens& tokens) {
    if (isOnlyWhitespace(text) || tokens.empty()) return 0.1f;
    double sum = 0;
    for (const auto& t : tokens) sum += std::isnan(t.confidence) ? 0.0 : static_cast<double>(t.confidence);
    const double mean = sum / static_cast<double>(tokens.size());
    // Needed before the clamp: comparisons with NaN are false, so the minimum below would turn a
    // NaN mean into 1.0.
    if (std::isnan(mean)) return 0.1f;
    return static_cast<float>(std::max(0.1, std::min(1.0, mean)));
}

// Replaces the text and the term fields of a copy; timings, confidence and duration still describe
// the text before rescoring. Only accepted replacements are kept, and an empty list is reported as
// no value.
ASRResult UnifiedAsrManager::applying(const UnifiedRescoreOutput& output, const ASRResult& result) {
    std::vector<RescoringResult> kept;
    std::vector<std::string> applied;
    for (const auto& r : output.replacements)
        if (r.shouldReplace) {
            kept.push_back(r);
            // An accepted replacement without a word stays in the replacement list but adds no
            // applied term.
            if (r.replacementWord) applied.push_back(*r.replacementWord);
        }
    ASRResult out = result;
    out.text = output.text;
    out.ctcDetectedTerms = output.detectedTerms;
    out.ctcAppliedTerms = applied.empty() ? std::nullopt : std::optional(applied);
    out.ctcReplacements = kept.empty() ? std::nullopt : std::optional(kept);
    return out;
}

// Turns frames into seconds, for example 1280 / 16000 = 0.08 s per frame, and bounds the last
// token by the clip length. It reads the tokenizer unchecked, so callers must have tested it.
std::vector<TokenTiming> UnifiedAsrManager::timingsOf(const ChunkProcessor::Tokens& tokens,
                                                      std::size_t sampleCount) const {
    const double rate = static_cast<double>(config_.sampleRate);
    return tokenTimings(tokens, static_cast<double>(config_.frameSamples) / rate, models_.tokenizer->vocabulary(),
                        static_cast<double>(sampleCount) / rate);
}

// No value means the decoded text stands, either because boosting is off or because the session
// returned nothing.
std::optional<UnifiedRescoreOutput> UnifiedAsrManager::rescoreIfConfigured(const std::string& text,
                                                                           const ChunkProcessor::Tokens& merged,
                                                                           const std::vector<float>& samples) {
    if (!vocabularyBoosting_ || !models_.tokenizer) return std::nullopt;
    return vocabularyBoosting_->rescore(text, timingsOf(merged, samples.size()), samples);
}

// The caller must hold the mutex. Shared by plain transcription and by finishing a buffered
// stream.
std::string UnifiedAsrManager::transcribeLocked(const std::vector<float>& samples, std::stop_token stop) {
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const auto tokens = decodedTokens(samples, stop);
    const std::string text = models_.tokenizer->decode(idsOf(tokens));
    const auto out = rescoreIfConfigured(text, tokens, samples);
    return out ? out->text : text;
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return transcribeLocked(samples, stop);
}

std::string UnifiedAsrManager::transcribe(const platform::PcmBuffer& buffer, std::stop_token stop) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, stop);
}

ASRResult UnifiedAsrManager::transcribeDetailed(const std::vector<float>& samples, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (!models_.tokenizer) throw ASRError::notInitialized();
    // Taken after the lock, so the processing time leaves out waiting for another call but
    // includes rescoring.
    const auto started = std::chrono::steady_clock::now();
    const auto tokens = decodedTokens(samples, stop);
    const std::string text = models_.tokenizer->decode(idsOf(tokens));
    auto timings = timingsOf(tokens, samples.size());
    std::optional<UnifiedRescoreOutput> out;
    // Rescoring reads the timings, so it has to come before they are moved into the result.
    if (vocabularyBoosting_) out = vocabularyBoosting_->rescore(text, timings, samples);
    ASRResult result;
    result.text = text;
    result.confidence = confidence(text, tokens);
    result.duration = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
    result.tokenTimings = std::move(timings);
    result.processingTime = secondsSince(started);
    return out ? applying(*out, result) : result;
}

// The timings belong to the decoded tokens even when rescoring changes the text, so the two may
// differ in wording.
UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(const std::vector<float>& samples,
                                                                                     std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const auto tokens = decodedTokens(samples, stop);
    std::string text = models_.tokenizer->decode(idsOf(tokens));
    auto timings = timingsOf(tokens, samples.size());
    if (vocabularyBoosting_)
        if (const auto out = vocabularyBoosting_->rescore(text, timings, samples)) text = out->text;
    return {std::move(text), std::move(timings)};
}

void UnifiedAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, bufferedSamples_);
}

// Does nothing by design: windows are laid out over the complete clip, so the work waits for the
// finish call.
void UnifiedAsrManager::processBufferedAudio(std::stop_token) {}

// The buffer is cleared only after transcription succeeds, so after an error or a stop the audio
// is still there for another attempt. The transcript is stored before the callback, which runs
// with the mutex held and receives the full final text.
std::string UnifiedAsrManager::finish(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (!models_.tokenizer) throw ASRError::notInitialized();
    std::string text = transcribeLocked(bufferedSamples_, stop);
    bufferedSamples_.clear();
    lastTranscript_ = text;
    if (partialCallback_) partialCallback_(text);
    return text;
}

// Clears audio and text before touching the decoder, so both are gone even if the decoder reset
// throws. Models, callback and vocabulary session stay.
void UnifiedAsrManager::reset() {
    std::lock_guard lock(mutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (models_.rnntDecoder) models_.rnntDecoder->resetState();
}

void UnifiedAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    // A failing decoder reset must not keep the models from being unloaded, so its error is
    // dropped.
    try {
        reset();
    } catch (...) {}
    models_.unload();
    windowMelExtractor_.reset();
    mergerVocabulary_.reset();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// Changes only when a stream is finished or reset; direct transcription calls leave it alone.
std::string UnifiedAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

coreml::MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// Only stored here; models already loaded keep their settings until the next load.
void UnifiedAsrManager::setMlConfiguration(coreml::MLModelConfiguration configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = std::move(configuration);
}

std::size_t UnifiedAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return bufferedSamples_.size();
}

// Read from the loaded encoder itself, so it can differ from the stored configuration if that was
// changed after loading.
std::optional<coreml::MLComputeUnits> UnifiedAsrManager::encoderComputeUnits() const {
    std::lock_guard lock(mutex_);
    if (!models_.encoder) return std::nullopt;
    return models_.encoder->configuration().computeUnits;
}

}  // namespace vocalith

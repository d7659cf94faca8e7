/*
 * Keeps the installed model set behind one mutex and routes audio to a finished result. A buffer
 * or file is resampled and joins the sample overload, except that a large file may take the
 * disk-backed route. The sample overload wraps long passes in a progress session, and
 * `transcribeWithState` then picks the chunked route or pads the audio to a single window. The
 * single-window tokens are filtered, joined to text and timed in `processTranscriptionResult`.
 * Models have to be installed before any samples are transcribed.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/PieceText.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenPostProcessing.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/ModelBuffers/MLArrayCache.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/audio/AudioFile.hpp"

#include <cmath>

namespace vocalith {

namespace {

// SentencePiece marks the start of a word with this character, so turning it into a space restores
// the gaps between words.
constexpr const char* kWordStartMarker = "\u2581";

}  // namespace

// Public because `make_shared` has to reach it, but only AsrManager can create a Key, so engines
// come from `make` and are owned by a shared_ptr, as `weak_from_this` requires. The punctuation
// ids start from the constants until `install` or the setter replaces them.
AsrManager::AsrManager(Key, ASRConfig config)
    : config_(std::move(config)),
      audioConverter_(static_cast<double>(ASRConstants::sampleRate)),
      punctuationTokenIds_(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end()) {}

std::shared_ptr<AsrManager> AsrManager::make(ASRConfig config, std::optional<AsrModels> models) {
    auto engine = std::make_shared<AsrManager>(Key{}, std::move(config));
    if (models) engine->install(*models);
    // Inline rather than in the background: nothing outlives the engine's construction.
    sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, coreml::MLMultiArrayDataType::float32},
                                  {{1}, coreml::MLMultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, coreml::MLMultiArrayDataType::float32}});
    engine->progressEmitter_.ensureSession();
    return engine;
}

// ---- Installed fields ------------------------------------------------------------------------

using Vocabulary = std::unordered_map<int, std::string>;

// Getters return a copy made under the lock, so a caller's shared_ptr keeps its model alive after
// another thread replaces the field. Each setter changes its one field and leaves `asrModels_` as
// it was.
#define VOCALITH_FIELD(Type, getter, setter, member) \
    Type AsrManager::getter() const {                \
        std::lock_guard guard(lock_);                \
        return member;                               \
    }                                                \
    void AsrManager::setter(Type value) {            \
        std::lock_guard guard(lock_);                \
        member = std::move(value);                   \
    }
VOCALITH_FIELD(std::shared_ptr<coreml::MLModel>, preprocessorModel, setPreprocessorModel, preprocessorModel_)
VOCALITH_FIELD(std::shared_ptr<coreml::MLModel>, encoderModel, setEncoderModel, encoderModel_)
VOCALITH_FIELD(std::vector<EncoderLadderFunction>, encoderLadder, setEncoderLadder, encoderLadder_)
VOCALITH_FIELD(std::shared_ptr<coreml::MLModel>, decoderModel, setDecoderModel, decoderModel_)
VOCALITH_FIELD(std::shared_ptr<coreml::MLModel>, jointModel, setJointModel, jointModel_)
VOCALITH_FIELD(std::set<int>, punctuationTokenIds, setPunctuationTokenIds, punctuationTokenIds_)
#undef VOCALITH_FIELD

std::optional<AsrModels> AsrManager::asrModels() const {
    std::shared_ptr<const AsrModels> models;
    {
        std::lock_guard guard(lock_);
        models = asrModels_;
    }
    // Only the pointer is copied under the lock; the full copy of the set is made here, after
    // release, so other threads wait briefly.
    return models ? std::optional(*models) : std::nullopt;
}

// Replaces the stored set alone: `modelVersion` changes with it, while the preprocessor, encoder,
// decoder and joint stay. Use `install` to change them together.
void AsrManager::setAsrModels(std::optional<AsrModels> models) {
    std::shared_ptr<const AsrModels> shared = models ? std::make_shared<const AsrModels>(std::move(*models)) : nullptr;
    std::lock_guard guard(lock_);
    asrModels_ = std::move(shared);
}

std::shared_ptr<const TokenVocabulary> AsrManager::vocabulary() const {
    std::lock_guard guard(lock_);
    return vocabulary_;
}

void AsrManager::setVocabulary(Vocabulary vocabulary) {
    // The tables are made before the lock is taken: a call in progress keeps reading its own.
    std::shared_ptr<const TokenVocabulary> shared = TokenVocabulary::make(std::move(vocabulary));
    std::lock_guard guard(lock_);
    vocabulary_ = std::move(shared);
}

// Reads all the fields under one lock, so they belong to the same moment; calling the getters one
// by one could mix two installations. The values are listed in the member order of `Installed`,
// which must be kept when a field is added.
AsrManager::Installed AsrManager::snapshot() const {
    std::lock_guard guard(lock_);
    return {asrModels_,    preprocessorModel_, encoderModel_, encoderLadder_,
            decoderModel_, jointModel_,        vocabulary_,   punctuationTokenIds_};
}

// The costly parts, such as the copy of the set and the vocabulary tables, are built before the
// lock. The fields are then replaced under a single lock, so `snapshot` sees the old set or the
// new one, not a mixture.
void AsrManager::install(const AsrModels& models) {
    std::set<int> punctuation = ASRConstants::punctuationTokenIds(models.vocabulary);
    auto shared = std::make_shared<const AsrModels>(models);
    std::shared_ptr<const TokenVocabulary> vocabulary = TokenVocabulary::make(models.vocabulary);
    std::lock_guard guard(lock_);
    asrModels_ = std::move(shared);
    preprocessorModel_ = models.preprocessor;
    encoderModel_ = models.encoder;
    encoderLadder_ = models.encoderLadder;
    decoderModel_ = models.decoder;
    jointModel_ = models.joint;
    vocabulary_ = std::move(vocabulary);
    punctuationTokenIds_ = std::move(punctuation);
}

// Falls back to 2 layers when no model set is stored. `modelVersion` takes the lock itself and the
// mutex is not recursive, so do not call this with the lock held.
int AsrManager::decoderLayerCount() const {
    const auto version = modelVersion();
    return version ? decoderLayers(*version) : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    std::lock_guard guard(lock_);
    return asrModels_ ? std::optional(asrModels_->version) : std::nullopt;
}

bool AsrManager::hasEncoderLadder() const {
    std::lock_guard guard(lock_);
    return !encoderLadder_.empty();
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
    std::lock_guard guard(lock_);
    std::vector<double> seconds;
    for (const auto& rung : encoderLadder_) seconds.push_back(rung.seconds);
    return seconds;
}

// A configured override wins, even when it is false. Without one the answer is true for v2, for
// tdtCtc110m and when no set is stored, and false for other versions. `config_` is const, so it is
// read without the lock.
bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    const auto version = modelVersion();
    return !version || *version == AsrModelVersion::v2 || *version == AsrModelVersion::tdtCtc110m;
}

// An empty function switches reporting off, since `reportWindow` returns early without a handler.
void AsrManager::setWindowHandler(WindowHandler handler) {
    std::lock_guard guard(lock_);
    windowHandler_ = std::move(handler);
}

void AsrManager::reportWindow(int index, int windowCount, int64_t startFrame, int64_t endFrame,
                              const std::vector<int>& tokenIds) const {
    WindowHandler handler;
    std::shared_ptr<const TokenVocabulary> vocab;
    {
        std::lock_guard guard(lock_);
        if (!windowHandler_) return;
        handler = windowHandler_;
        vocab = vocabulary_;
    }
    // Called on copies after the lock is released, so the handler may call back into the engine or
    // replace itself without a deadlock.
    handler(WindowProgress{index, windowCount, double(startFrame) * ASRConstants::secondsPerEncoderFrame,
                           double(endFrame) * ASRConstants::secondsPerEncoderFrame, text(vocab->pieces, tokenIds)});
}

std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto models = asrModels();
    if (!models) return nullptr;
    // The clone is built from `asrModels_` and the config, so models put in through single-field
    // setters and the window handler are not carried over.
    return make(config_, std::move(models));
}

std::shared_ptr<ProgressStream> AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

std::function<void(double)> AsrManager::progressHandler() {
    std::weak_ptr<AsrManager> weak = weak_from_this();
    return [weak](double progress) {
        // `lock()` keeps the engine alive while it reports; once the engine is gone it gives null
        // and the report is dropped.
        if (auto engine = weak.lock()) engine->progressEmitter_.report(progress);
    };
}

// The encoder is required only when a stored set has a version other than tdtCtc110m. With no
// stored set, decoder, joint and preprocessor are enough.
bool AsrManager::isAvailable(const Installed& installed) {
    if (!installed.decoder || !installed.joint || !installed.preprocessor) return false;
    if (!installed.asrModels || installed.asrModels->version == AsrModelVersion::tdtCtc110m) return true;
    return installed.encoder != nullptr;
}

// Same rule as the static overload, read straight from the fields to avoid copying the ladder and
// id set for a snapshot. Change both together.
bool AsrManager::isAvailable() const {
    std::lock_guard guard(lock_);
    if (!decoderModel_ || !jointModel_ || !preprocessorModel_) return false;
    if (!asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m) return true;
    return encoderModel_ != nullptr;
}

void AsrManager::loadModels(AsrModels models) {
    logger_.info("Loading AsrManager with provided models");
    install(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() { sharedMLArrayCache().clear(); }

// A call already working on a snapshot holds its own shared_ptrs, so its models live until it
// ends. Later calls fail with notInitialized until models are installed again.
void AsrManager::cleanup() {
    {
        std::lock_guard guard(lock_);
        asrModels_.reset();
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
        encoderLadder_.clear();
    }
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// ---- Entry points ----------------------------------------------------------------------------

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // Uses the same strict comparison as `transcribeWithState`, so a session is opened exactly
    // when the chunked route is due; audio of exactly one window opens none.
    const bool long_ = samples.size() > size_t(ASRConstants::maxModelSamples);
    if (long_) progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, stop);
        if (long_) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        // The failure goes to the progress session and is then rethrown, so both the stream and
        // the caller learn of it.
        if (long_) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const platform::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    if (config_.streamingEnabled) {
        double estimate = 0;
        {
            platform::AudioFile file(url);
            const double rate = file.sampleRate();
            // A header's rate and length are the file's word: check them before they become a count.
            if (!(rate > 0) || !std::isfinite(rate))
                throw ASRError::processingFailed("Cannot estimate the length of " + url.string() +
                                                 ": its sample rate is not positive");
            // Length after resampling, rounded up: with a configured rate of 16000, 80000 frames
            // at 8000 Hz give 16000 / 8000 * 80000 = 160000 samples.
            estimate = std::ceil(double(config_.sampleRate) / rate * double(file.length()));
            // The constant is 2^63, the first double too large for int64_t; converting such a
            // value would be undefined, so this check must come before the cast below.
            if (!std::isfinite(estimate) || estimate < 0 || estimate >= 9223372036854775808.0)
                throw ASRError::processingFailed("Cannot estimate the length of " + url.string() +
                                                 ": it is out of range");
        }
        // A file estimated at exactly the threshold is still converted in memory.
        if (static_cast<int64_t>(estimate) > config_.streamingThreshold)
            return transcribeDiskBacked(url, decoderState, language, stop);
    }
    return transcribe(audioConverter_.resampleAudioFile(url), decoderState, language, stop);
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
    // Checked before the length, so short audio on an engine without models reports the missing
    // models.
    if (!isAvailable()) throw ASRError::notInitialized();
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(double(config_.sampleRate))) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();
    if (n > ASRConstants::maxModelSamples) {
        // The call blocks until the pass ends, so the caller's samples outlive the source.
        const SpanAudioSampleSource source(samples);
        // This route takes no decoder state, so the caller's `decoderState` is left untouched.
        return processLongAudio(source, n, start, language, stop);
    }
    auto [padded, aligned] = frameAlignedAudio(samples, true);
    // Fills the window with silence. `aligned` travels separately because the vector's size no
    // longer tells where the audio ends.
    padded.resize(size_t(ASRConstants::maxModelSamples), 0.0f);
    // A lone window is both first and last: no context adjustment, `isLastChunk` true and a global
    // frame offset of 0.
    auto [hypothesis, encoderLength] = executeMLInferenceWithTimings(
        padded, aligned, std::nullopt, decoderState, 0, true, 0, language, std::nullopt, std::nullopt, stop);
    const double elapsed = secondsSince(start);
    // Passes `n`, the count before padding, so 80000 samples at 16000 Hz report 5 seconds rather
    // than a whole window.
    return processTranscriptionResult(hypothesis.tokenIds, hypothesis.timestamps, hypothesis.confidences,
                                      hypothesis.tokenDurations, encoderLength, n, elapsed);
}

// ---- Results ---------------------------------------------------------------------------------

std::string AsrManager::normalizedTimingToken(const std::string& piece) {
    // Not trimmed, unlike `text`, so a leading space still shows that the piece starts a word.
    std::string out = piece;
    replaceAll(out, kWordStartMarker, " ");
    return out;
}

// Pieces are joined before the markers are replaced: "▁to", "day", "▁is" become "▁today▁is", then
// " today is", and trimming leaves "today is". Ids without a piece, empty pieces and the unknown
// token add nothing.
std::string AsrManager::text(const std::unordered_map<int, std::string>& vocabulary, const std::vector<int>& tokenIds) {
    if (tokenIds.empty()) return "";
    std::string joined;
    for (int id : tokenIds) {
        auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty() || it->second == ASRConstants::sentencePieceUnknownToken)
            continue;
        joined += it->second;
    }
    replaceAll(joined, kWordStartMarker, " ");
    return piecetext::trimming(joined, piecetext::isWhitespace);
}

std::vector<std::string> AsrManager::pieces(const std::unordered_map<int, std::string>& vocabulary,
                                            const std::vector<int>& tokenIds) {
    std::vector<std::string> out;
    out.reserve(tokenIds.size());
    for (int id : tokenIds) {
        auto it = vocabulary.find(id);
        // An unknown id yields an empty string instead of being skipped, so entry i still matches
        // token i and its timestamp.
        out.push_back(it == vocabulary.end() ? std::string() : it->second);
    }
    return out;
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    return text(vocabulary()->pieces, tokenIds);
}

ASRResult AsrManager::processTranscriptionResult(const std::vector<int>& tokenIds,
                                                 const std::vector<int64_t>& timestamps,
                                                 const std::vector<float>& confidences,
                                                 const std::vector<int>& tokenDurations, int64_t,
                                                 int64_t audioSampleCount, double processingTime) const {
    // The temporary shared_ptr lives until this full expression ends, so the vocabulary outlasts
    // the call even if another thread installs a new one.
    return processTranscriptionResult(*vocabulary(), tokenIds, timestamps, confidences, tokenDurations,
                                      audioSampleCount, processingTime);
}

ASRResult AsrManager::processTranscriptionResult(const TokenVocabulary& vocabulary, const std::vector<int>& tokenIds,
                                                 const std::vector<int64_t>& timestamps,
                                                 const std::vector<float>& confidences,
                                                 const std::vector<int>& tokenDurations, int64_t audioSampleCount,
                                                 double processingTime) const {
    const auto& vocab = vocabulary.pieces;
    // The four lists are filtered together because entry i of each describes the same token. Text,
    // timings and confidence below all work from the filtered lists and so agree on the tokens.
    TokenLists lists = droppingUnknownTokens(vocab, TokenLists{tokenIds, timestamps, confidences, tokenDurations});
    ASRResult result;
    result.text = text(vocab, lists.tokenIds);
    result.duration = double(audioSampleCount) / double(config_.sampleRate);
    result.tokenTimings =
        createTokenTimings(vocab, lists.tokenIds, lists.timestamps, lists.confidences, lists.tokenDurations);
    const bool empty = piecetext::trimming(result.text, piecetext::isWhitespaceOrNewline).empty();
    result.confidence = calculateConfidence(static_cast<int>(lists.tokenIds.size()), empty, lists.confidences, logger_);
    result.processingTime = processingTime;
    return result;
}

}  // namespace vocalith

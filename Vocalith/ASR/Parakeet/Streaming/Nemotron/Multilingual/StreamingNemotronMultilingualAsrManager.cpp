// Construction and the stream operations: intake and chunking, finishing, the three levels of
// resetting, language, prompt and forced prefix, partial publication and terminal punctuation.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <limits>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vocalith {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<coreml::MLModelConfiguration> configuration)
    : mlConfiguration_(
          configuration ? *configuration
                        : MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine)) {
    // Until other settings replace the default record, decoding would start from its blank (13087)
    // and its prompt (101).
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

bool StreamingNemotronMultilingualAsrManager::hasDecodePath() const {
    // One of the three combined models is enough alone, whereas the separate decoder and joint
    // count only as a pair.
    return decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
}

void StreamingNemotronMultilingualAsrManager::requireReady(bool needsTokenizer) const {
    // A folder without decode models still loads and streams up to its first decode step, which
    // names what is missing; so readiness asks only for what every chunk needs.
    if (!melExtractor_ || !encoder_ || (needsTokenizer && !tokenizer_)) throw ASRError::notInitialized();
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// This only buffers the converted samples. They are decoded by the next process() or finish().
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::PcmBuffer& buffer) {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::PcmBuffer& audioBuffer,
                                                             std::stop_token stop) {
    // The lock is taken again by the overload called below, as reset() does under cleanup(), so
    // mutex_ has to be recursive.
    std::lock_guard lock(mutex_);
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    return process(std::span<const float>(samples), stop);
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // Checked before the samples are stored, so a call made too early throws without buffering
    // anything.
    requireReady(false);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    // If decoding throws, the new samples are already buffered. A retry should therefore not pass
    // the same audio again; an empty span is enough to resume.
    decodePending(stop);
    // The return value is always empty. Text comes from the partial callback,
    // getPartialTranscript() or finish().
    return "";
}

void StreamingNemotronMultilingualAsrManager::decodePending(std::stop_token stop) {
    // With the default geometry this is 112 × 160 = 17920 samples, or 1.12 s at 16 kHz.
    const auto cs = static_cast<std::size_t>(config_.chunkSamples());
    while (audioBuffer_.size() - audioBufferOffset_ >= cs) {
        // Cancellation is tested between chunks, before the offset moves, so a stop leaves the
        // undecoded audio pending.
        platform::checkCancellation(stop);
        // Rebuilt on each pass because the erase below moves the samples. The spans point into
        // audioBuffer_, which must not be resized while the chunk is being processed.
        const std::span<const float> pending(audioBuffer_.data() + audioBufferOffset_,
                                             audioBuffer_.size() - audioBufferOffset_);
        std::optional<std::span<const float>> next;
        // The following chunk is offered only when it is complete: with chunks of 17920 samples,
        // at least 35840 must be pending.
        if (pending.size() >= 2 * cs) next = pending.subspan(cs, cs);
        try {
            processChunkTracked(pending.first(cs), next, stop);
        } catch (...) {
            // A decoded chunk whose rescue failed is not decoded twice by a retry.
            if (trackedChunkDecoded_) audioBufferOffset_ += cs;
            throw;
        }
        audioBufferOffset_ += cs;
        // Consumed samples are dropped only now and then, bounding both the copying and the memory.
        if (audioBufferOffset_ > 16 * cs) {
            audioBuffer_.erase(audioBuffer_.begin(),
                               audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
            audioBufferOffset_ = 0;
        }
    }
}

// The caller must hold mutex_. The order matters: pending audio is decoded, an open rescue span is
// closed, the ids become text, the results are saved for later queries, and only then is the
// utterance cleared.
std::string StreamingNemotronMultilingualAsrManager::finishLocked(std::stop_token stop) {
    platform::checkCancellation(stop);
    // The tokenizer is required here but not in process(), because this call has to produce text.
    // It is checked before any audio is consumed.
    requireReady(true);
    // Every pending full chunk first: dropping them would lose speech that appendAudio buffered.
    decodePending(stop);
    const auto cs = static_cast<std::size_t>(config_.chunkSamples());
    const std::size_t rest = audioBuffer_.size() - audioBufferOffset_;
    if (rest >= 1) {
        // decodePending() left less than one chunk, so this only grows the buffer, filling up with
        // silence. With 5000 samples left and chunks of 17920, 12920 zeros are added. When nothing
        // is left, no silent chunk is run.
        audioBuffer_.resize(audioBufferOffset_ + cs, 0.0f);
        try {
            processChunkTracked(std::span<const float>(audioBuffer_.data() + audioBufferOffset_, cs), std::nullopt,
                                stop);
        } catch (...) {
            // A chunk that failed before it was decoded stays in the buffer, already padded to
            // full length, so the next finish() picks it up through decodePending(). A decoded one
            // is discarded, as a retry would add its tokens twice.
            if (trackedChunkDecoded_) {
                audioBuffer_.clear();
                audioBufferOffset_ = 0;
            }
            throw;
        }
    }
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
    if (rescueActive()) {
        // The span is closed before the ids are decoded below, so that whatever this changes in
        // them still reaches the returned text.
        if (rescueSpanOpen_) closeSpanAndMaybeRescue();
        publishPartialTranscript(partialCallback_, true);
    }

    const NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
    // A language set earlier, by a forced prefix or a partial transcript, wins over the tag found
    // now.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    // Copied before the clearing below, since lastDecodeStats() and finishWithTokenTimings() read
    // these after the utterance is gone.
    lastFinishTokenCount_ = static_cast<int64_t>(accumulatedTokenIds_.size());
    lastFinishDetectedLanguage_ = firstDetectedLanguage_;
    lastFinishProcessedChunks_ = processedChunks_;
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    // Only the transcript and the matching state are cleared. The model states, processedChunks_,
    // absoluteFrameBase_ and firstDetectedLanguage_ carry over to further audio until reset() is
    // called.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    lastDeliveredPartialText_.reset();
    if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
    return decoded.text;
}

std::string StreamingNemotronMultilingualAsrManager::finish(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    return finishLocked(stop);
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings(
    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // finishLocked() has to run before the timings are read, because it fills them. Holding one
    // lock across both keeps another thread's finish() from replacing them in between.
    std::string text = finishLocked(stop);
    return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) return "";
    const NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
    // The language a decode finds is the utterance's when nothing set it before.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    // These belong to the utterance in progress and are empty after finish(), which hands its own
    // copy out through finishWithTokenTimings().
    return accumulatedTokenTimings_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

// A state is used only from platform version 15 on, and only when the encoder model declares at
// least one.
bool StreamingNemotronMultilingualAsrManager::encoderIsStateful() const {
    return encoder_ && coreml::isPlatformVersionAtLeast({15, 0, 0}) &&
           !encoder_->modelDescription().stateDescriptionsByName.empty();
}

// The innermost of the three resets: it replaces the tensors and the last token only.
// resetStates() adds the rescue state and the last delivered partial text; reset() adds the audio,
// the transcript and the counters.
void StreamingNemotronMultilingualAsrManager::resetModelStates() {
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    // Needs the encoder to be loaded; with none, or one that declares no state, encoderState_ is
    // left alone.
    if (encoderIsStateful()) encoderState_ = encoder_->makeState();
    cacheLen_->setValue(int64_t{0}, 1.0);
    melCache_.reset();
    // An encoding computed ahead belongs to the old stream and must not be used with the audio of
    // a new one.
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    // Layers, batch, hidden size: {2, 1, 640} by default. Both arrays are new objects, so old
    // holders of the previous state are not affected.
    const std::vector<int64_t> lstmShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(lstmShape, MLMultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(lstmShape, MLMultiArrayDataType::float32);
    // The blank stands for "nothing emitted yet" when decoding starts over.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    lastDeliveredPartialText_.reset();
    resetRescueState();
    resetModelStates();
}

void StreamingNemotronMultilingualAsrManager::reset() {
    // A language, a prompt and the forced prefix setting survive a reset. Of the saved finish()
    // results only the token timings are cleared here.
    std::lock_guard lock(mutex_);
    lastDeliveredPartialText_.reset();
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    try {
        resetStates();
    } catch (...) {
        // The failure is logged and not passed on, so a caller cannot tell from the return that
        // the model states were not renewed. The transcript and the counters are cleared by then.
        logger_.error("Failed to reset states: " + localizedDescription(std::current_exception()));
    }
    // Seeding must follow resetStates(), which would otherwise replace the seeded decoder state
    // with zeros and set the last token back to blank.
    if (useForcedPrefix_) {
        try {
            applyForcedPrefixIfNeeded();
        } catch (...) {
            logger_.error("Forced prefix seeding failed: " + localizedDescription(std::current_exception()));
        }
    }
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    // Runs before anything is released: it allocates new caches and decoder arrays, which would
    // stay behind if they were dropped first.
    reset();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& code) {
    std::lock_guard lock(mutex_);
    // validate() keeps every prompt of a loaded table within int32; the default record's are too.
    currentPromptId_ = static_cast<int32_t>(config_.promptId(code));
    // The code is kept as given even when the prompt fell back to the default, because the forced
    // prefix looks up its tag by this exact spelling.
    currentLanguageCode_ = code;
    logger_.info("Prompt id set to " + std::to_string(currentPromptId_) + " for language " + code.value_or("auto"));
    if (!useForcedPrefix_) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (...) {
        // The prompt change stands even when seeding fails; the caller gets a log line and no
        // exception.
        logger_.error("Forced prefix seeding failed: " + localizedDescription(std::current_exception()));
    }
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(mutex_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    // Switching off does not undo a seed already applied; that lasts until the states are reset.
    if (!enabled) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + localizedDescription(std::current_exception()));
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t id) {
    std::lock_guard lock(mutex_);
    // The encoder takes a 32-bit prompt; a wider id would reach it truncated to another prompt.
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
        logger_.warning("Prompt id " + std::to_string(id) + " does not fit in 32 bits; keeping " +
                        std::to_string(currentPromptId_));
        return;
    }
    // The language code is not touched, so a forced prefix still uses the tag of the last
    // setLanguage().
    currentPromptId_ = static_cast<int32_t>(id);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return firstDetectedLanguage_;
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    // Seeding needs the separate decoder model and existing state arrays, so a folder with only
    // combined decode models is passed over silently.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    const std::string& code = *currentLanguageCode_;
    const auto tag = tokenizer_->langTagTokenId(code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    // The tag is fed as one step, a 1 × 1 token with length 1, as though the decoder had just
    // emitted it.
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    token->setValue(int64_t{0}, static_cast<double>(*tag));
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setValue(int64_t{0}, 1.0);
    const auto output = decoder_->prediction(coreml::MLDictionaryFeatureProvider({
        {"token", MLFeatureValue::featureValueWithMultiArray(std::move(token))},
        {"token_length", MLFeatureValue::featureValueWithMultiArray(std::move(length))},
        {"h_in", MLFeatureValue::featureValueWithMultiArray(hState_)},
        {"c_in", MLFeatureValue::featureValueWithMultiArray(cState_)},
    }));
    const auto h = output->featureValue("h_out");
    const auto c = output->featureValue("c_out");
    // Both outputs are checked before either is stored, so a faulty result cannot leave a new h
    // beside an old c.
    if (!h || !h->multiArrayValue() || !c || !c->multiArrayValue()) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = h->multiArrayValue();
    cState_ = c->multiArrayValue();
    // Tag ids are checked to fit in 32 bits when the metadata is loaded.
    lastToken_ = static_cast<int32_t>(*tag);
    // The forced language is reported as detected before any audio is heard, unless one was
    // already known.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = enabled;
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

int64_t StreamingNemotronMultilingualAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

int64_t StreamingNemotronMultilingualAsrManager::absoluteFrameBase() const {
    std::lock_guard lock(mutex_);
    return absoluteFrameBase_;
}

std::size_t StreamingNemotronMultilingualAsrManager::audioBufferCount() const {
    std::lock_guard lock(mutex_);
    // Includes samples already consumed but not yet erased; the pending number is this minus
    // audioBufferOffset().
    return audioBuffer_.size();
}

std::size_t StreamingNemotronMultilingualAsrManager::audioBufferOffset() const {
    std::lock_guard lock(mutex_);
    return audioBufferOffset_;
}

int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
    std::lock_guard lock(mutex_);
    return jointNoEncProjBatchedK_;
}

int64_t StreamingNemotronMultilingualAsrManager::vadConsecutiveLowChunks() const {
    std::lock_guard lock(mutex_);
    return vadConsecutiveLowChunks_;
}

bool StreamingNemotronMultilingualAsrManager::hasEncoderState() const {
    std::lock_guard lock(mutex_);
    return encoderState_ != nullptr;
}

bool StreamingNemotronMultilingualAsrManager::hasPrefetchedChunk() const {
    std::lock_guard lock(mutex_);
    return prefetchedEncoded_ != nullptr;
}

std::optional<std::filesystem::path> StreamingNemotronMultilingualAsrManager::modelDirectory() const {
    std::lock_guard lock(mutex_);
    return modelDirectory_;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(
    const std::string& text, const std::optional<std::string>& language) {
    // White space and line breaks are the Unicode White_Space property.
    std::size_t begin = 0;
    while (begin < text.size()) {
        int32_t at = static_cast<int32_t>(begin);
        UChar32 c = 0;
        U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
        // A negative c marks malformed UTF-8. Trimming stops there, so such bytes are kept as
        // content.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = static_cast<std::size_t>(at);
    }
    std::size_t end = text.size();
    while (end > begin) {
        int32_t at = static_cast<int32_t>(end);
        UChar32 c = 0;
        // Walks backwards by whole characters and does not pass begin, so the two trims cannot
        // cross.
        U8_PREV(text.data(), static_cast<int32_t>(begin), at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(at);
    }
    // Text that is empty or only white space comes back untouched, without a full stop.
    if (begin == end) return text;
    const std::string trimmed = text.substr(begin, end - begin);

    // The first character (grapheme cluster) upper-cased as a whole.
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(trimmed);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The fallback when there is no break iterator: one code point, which may be two UTF-16 units.
    int32_t firstEnd = unicode.length() > 0 ? unicode.moveIndex32(0, 1) : 0;
    if (U_SUCCESS(status) && graphemes) {
        graphemes->setText(unicode);
        const int32_t boundary = graphemes->following(0);
        if (boundary != icu::BreakIterator::DONE) firstEnd = boundary;
    }
    icu::UnicodeString first(unicode, 0, firstEnd);
    // Upper-casing may change the length ("ß" becomes "SS"), so the first character is converted
    // apart and the rest appended unchanged.
    first.toUpper(icu::Locale::getRoot());
    std::string result;
    first.toUTF8String(result);
    icu::UnicodeString(unicode, firstEnd).toUTF8String(result);

    static constexpr std::string_view terminals[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    // An existing terminal mark is respected in any language, so "really?" becomes "Really?" with
    // nothing added.
    for (std::string_view t : terminals)
        if (std::string_view(result).ends_with(t)) return result;
    // Matches by prefix, so "zh-CN" and "ja-JP" count too. "hola mundo" with "es", or with no
    // known language, gives "Hola mundo."
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\u3002" : ".");
}

}  // namespace vocalith

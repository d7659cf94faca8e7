/*
 * Turns speech into text in two ways: transcribe cuts a recording into segments and decodes each
 * from a reset context, while the live calls feed 96-frame chunks into a context that runs on
 * between chunks. Both paths go from samples to log-mel frames to encoder rows, which fill
 * placeholder positions in a token prompt, and then pick tokens greedily one at a time. lock_
 * covers a whole operation, and mutex_ is taken inside it for short stretches only, so cancelling
 * or reading the live transcript need not wait for a decode. A live session must be started before
 * audio is appended or the session finished.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioManager.hpp"

#include "Vocalith/ASR/LFM3Audio/LFM3AudioBackbone.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioError.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"

#include <algorithm>
#include <chrono>

namespace vocalith {

namespace {

constexpr double managerMaxSegment = 30, managerSinglePass = 40, managerSearch = 5;

// An all-blank text lets begin run up to end and gives an empty string, which transcribe uses to
// leave the segment out.
std::string managerTrimmed(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Held from the end of acquire until the scope ends, whatever way it ends.
class ManagerHeld {
public:
    // If acquire throws, the destructor does not run, so a lock that was not obtained is not
    // released.
    explicit ManagerHeld(platform::FirstComeLock& lock) : lock_(lock) { lock_.acquire(); }
    ~ManagerHeld() { lock_.release(); }
    // A copy would release the same lock a second time.
    ManagerHeld(const ManagerHeld&) = delete;
    ManagerHeld& operator=(const ManagerHeld&) = delete;

private:
    platform::FirstComeLock& lock_;
};

}  // namespace

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                                    const LFM3AudioComputeUnits& computeUnits,
                                                                    const DownloadProgressHandler& progressHandler) {
    return std::make_unique<LFM3AudioManager>(
        LFM3AudioModels::downloadAndLoad(backend, includeSpeech, computeUnits, progressHandler));
}

LFM3AudioManager::LFM3AudioManager(const LFM3AudioModels& models)
    : LFM3AudioManager(LFM3AudioTokenizer(models.tokenizerURL),
                       std::make_unique<LFM3AudioCoreMLBackbone>(
                           models.config, models.embedding, models.languageModel.stages, models.languageModel.head),
                       std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder),
                       models.speech ? std::make_unique<LFM3AudioSpeechRuntime>(*models.speech, nullptr) : nullptr) {}

LFM3AudioManager::LFM3AudioManager(LFM3AudioTokenizer tokenizer, std::unique_ptr<LFM3AudioLanguageModel> languageModel,
                                   std::unique_ptr<LFM3AudioCoreMLEncoder> encoder,
                                   std::unique_ptr<LFM3AudioSpeechRuntime> speech)
    : tokenizer_(std::move(tokenizer)),
      languageModel_(std::move(languageModel)),
      encoder_(std::move(encoder)),
      speech_(std::move(speech)) {
    // Checked once here because the other constructor delegates to this one; later methods
    // dereference both pointers without a test.
    if (!languageModel_ || !encoder_) throw LFM3AudioError(LFM3AudioError::ModelNotFound{"LFM3-Audio models"});
    // Encoded once, so processChunk can copy it at each context restart without taking mutex_ for
    // the tokenizer.
    livePrompt_ = tokenizer_.encode(LFM3AudioConfig::liveAsrPrompt());
}

// Takes mutex_ itself, so it must not be called with mutex_ held: std::mutex is not recursive.
bool LFM3AudioManager::liveActive() const {
    std::lock_guard guard(mutex_);
    return live_.has_value();
}

// The caller must hold lock_, since this resets the language model and advances its context with
// every feed.
std::vector<std::int32_t> LFM3AudioManager::decodeSegment(std::span<const float> samples,
                                                          const std::optional<std::string>& language) {
    const LFM3AudioMelBuffer mel = mel_(samples);
    std::vector<platform::Half> audio = encoder_->encode(mel);
    // The encoder output is one flat array, so its length divided by the row width gives the
    // number of audio rows.
    const std::size_t rows = audio.size() / std::size_t(LFM3AudioCoreMLEncoder::rowWidth);
    const LFM3AudioConfig::AsrPrompt prompt = LFM3AudioConfig::asrPrompt(language);
    std::vector<std::int32_t> ids;
    {
        // liveTranscript uses the tokenizer without lock_, so each tokenizer use here needs mutex_
        // as well.
        std::lock_guard guard(mutex_);
        ids = tokenizer_.encode(prompt.prefix);
        // One placeholder id per encoder row: the feed below pairs the ids with the audio, so the
        // two counts have to agree.
        ids.insert(ids.end(), rows, LFM3AudioConfig::Token::audioPlaceholder);
        const auto suffix = tokenizer_.encode(prompt.suffix);
        ids.insert(ids.end(), suffix.begin(), suffix.end());
    }
    LFM3AudioWant want{LFM3AudioWant::Greedy{{125031, 125032, 125012, 125015}}};
    // Clears whatever the previous segment or live session left, so this text depends on its own
    // audio alone.
    languageModel_->reset();
    std::int32_t token = languageModel_
                             ->feed({LFM3AudioRows::Interleaved{
                                        std::move(ids), LFM3AudioConfig::Token::audioPlaceholder, std::move(audio)}},
                                    want)
                             .token;
    std::vector<std::int32_t> out;
    out.reserve(std::size_t(maxSegmentTokens));
    const auto& eos = LFM3AudioConfig::Token::eos;
    // The end token is tested before it is stored, so it never reaches the result, and an
    // immediate end gives an empty list. At the cap, the 1024th token is still fed and the token
    // predicted after it is dropped.
    while (std::find(eos.begin(), eos.end(), token) == eos.end() && std::int64_t(out.size()) < maxSegmentTokens) {
        out.push_back(token);
        token = languageModel_->feed({LFM3AudioRows::Ids{{token}}}, want).token;
    }
    return out;
}

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples,
                                                    const std::optional<std::string>& language) {
    // Tested before queueing for lock_, so a caller fails at once instead of waiting behind a live
    // operation.
    if (liveActive()) throw LFM3AudioError(LFM3AudioError::LiveSessionActive{});
    ManagerHeld held(lock_);
    const auto start = std::chrono::steady_clock::now();
    LFM3AudioTranscription result;
    std::string joined;
    for (std::span<const float> segment : LFM3AudioConfig::splitLongAudio(
             samples, managerMaxSegment, managerSinglePass, managerSearch, int(LFM3AudioLogMel::sampleRate))) {
        const std::vector<std::int32_t> ids = decodeSegment(segment, language);
        std::string text;
        {
            std::lock_guard guard(mutex_);
            text = managerTrimmed(tokenizer_.decode(ids, true));
        }
        // The separator comes only between non-empty texts: "a", "" and "b" join to "a b". The
        // blank segment's tokens still count below.
        if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
        result.tokenCount += std::int64_t(ids.size());
    }
    result.text = std::move(joined);
    result.audioDuration = double(samples.size()) / double(LFM3AudioLogMel::sampleRate);
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& file,
                                                    const std::optional<std::string>& language) {
    const std::vector<float> samples = AudioConverter(double(LFM3AudioLogMel::sampleRate)).resampleAudioFile(file);
    return transcribe(std::span<const float>(samples), language);
}

// Does not lock; the caller holds mutex_, because decoding touches the tokenizer's cache.
std::string LFM3AudioManager::transcriptOf(const std::vector<std::int32_t>& tokens) const {
    return tokenizer_.decode(tokens, true);
}

void LFM3AudioManager::startLiveTranscription() {
    ManagerHeld held(lock_);
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(mutex_);
        if (live_) throw LFM3AudioError(LFM3AudioError::LiveSessionActive{});
        // Comes after the session test, so a refused start leaves the running session's encoder
        // state alone.
        encoder_->resetState();
        live_.emplace();
        live_->melStream = LFM3AudioMelStream(mel_);
        generation = ++generation_;
    }
    try {
        // Runs without mutex_, so a cancel or a transcript read is not held up while the functions
        // are prepared.
        languageModel_->prepare(13);
    } catch (...) {
        std::lock_guard guard(mutex_);
        if (generation_ == generation) live_.reset();
        throw;
    }
}

// Does not wait for lock_: an append in progress decodes to its end, then finds live_ empty and
// stores nothing.
void LFM3AudioManager::cancelLiveTranscription() {
    std::lock_guard guard(mutex_);
    live_.reset();
}

std::string LFM3AudioManager::liveTranscript() const {
    std::lock_guard guard(mutex_);
    return live_ ? transcriptOf(live_->tokens) : std::string();
}

// Encodes one chunk and decodes the tokens it yields into state. The caller holds lock_ and passes
// its own state, not live_, so mutex_ is not needed here.
void LFM3AudioManager::processChunk(LiveState& state, const LFM3AudioMelBuffer& frames, bool final) {
    std::vector<platform::Half> audio;
    encoder_->run(state.planner.push(frames, final), 12, audio);
    // chunks counts the chunks before this one, so the context restarts at the first chunk and
    // then at counts 31, 62 and so on, which bounds its length. The prompt replaces any pending
    // id, as the context that id belonged to is gone.
    if (state.fresh || (state.chunks >= 1 && state.chunks % liveRestartChunks == 0)) {
        languageModel_->reset();
        state.pendingIds = livePrompt_;
        state.fresh = false;
    }
    ++state.chunks;
    const std::size_t n = audio.size() / std::size_t(LFM3AudioCoreMLEncoder::rowWidth);
    // Without new rows a non-final chunk keeps pendingIds for the next one, so a prompt or closing
    // id is not lost. The final chunk still feeds them, to draw out the remaining text.
    if (n == 0 && (!final || state.pendingIds.empty())) return;
    std::vector<std::int32_t> ids = std::move(state.pendingIds);
    state.pendingIds.clear();
    ids.insert(ids.end(), n, LFM3AudioConfig::Token::audioPlaceholder);
    std::set<std::int32_t> suppress{125031, 125032};
    // Until the final chunk these ids are barred as well, among them 124900 and 124895, which end
    // the final decode.
    if (!final) suppress.insert({125012, 125015, 124900, 125016, 124895});
    const std::set<std::int32_t> stops{124900, 124895, 124899};
    const std::int64_t budget = final ? liveFinalBudget : liveBudget;
    const LFM3AudioWant want{LFM3AudioWant::Greedy{suppress}};
    std::int32_t token = languageModel_
                             ->feed({LFM3AudioRows::Interleaved{
                                        std::move(ids), LFM3AudioConfig::Token::audioPlaceholder, std::move(audio)}},
                                    want)
                             .token;
    std::int64_t count = 0;
    while (token != 125014 && !(final && stops.count(token))) {
        state.tokens.push_back(token);
        ++count;
        token = languageModel_->feed({LFM3AudioRows::Ids{{token}}}, want).token;
        // Tested after the feed, so every stored token is also in the context when the budget ends
        // the loop.
        if (count >= budget) break;
    }
    // The loop does not feed 125014 when it is picked, so it opens the next chunk's ids instead. A
    // decode cut off by the budget is closed the same way.
    if (!final) state.pendingIds = {125014};
}

std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples) {
    ManagerHeld held(lock_);
    LiveState state;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(mutex_);
        if (!live_) throw LFM3AudioError(LFM3AudioError::NoLiveSession{});
        // Work goes on in a copy, so an exception below leaves the stored session and its
        // transcript as they were.
        state = *live_;
        generation = generation_;
    }
    state.melBuffer.append(state.melStream.push(samples, false));
    // With 250 buffered frames this runs two chunks and keeps 58 frames for the next append.
    while (state.melBuffer.frames >= liveChunkFrames) {
        const LFM3AudioMelBuffer chunk = state.melBuffer.columns(0, liveChunkFrames);
        state.melBuffer = state.melBuffer.columns(liveChunkFrames, state.melBuffer.frames);
        processChunk(state, chunk, false);
    }
    std::lock_guard guard(mutex_);
    // A cancel during the decode has emptied live_; storing now would bring the session back. The
    // caller still gets the text.
    if (live_ && generation_ == generation) live_ = state;
    return transcriptOf(state.tokens);
}

// The strict comparison makes 192 frames give 96 and 96, with no empty chunk after them; 200 give
// 96, 96 and 8. No frames give one chunk of 0, so a finish always has a final chunk.
std::vector<std::int64_t> LFM3AudioManager::finishChunkFrames(std::int64_t frames) {
    std::vector<std::int64_t> chunks;
    for (; frames > liveChunkFrames; frames -= liveChunkFrames) chunks.push_back(liveChunkFrames);
    chunks.push_back(std::max<std::int64_t>(frames, 0));
    return chunks;
}

std::string LFM3AudioManager::finishLiveTranscription() {
    ManagerHeld held(lock_);
    LiveState state;
    {
        std::lock_guard guard(mutex_);
        if (!live_) throw LFM3AudioError(LFM3AudioError::NoLiveSession{});
        // Taken out before any decoding, so the session is over even if a later step throws.
        state = std::move(*live_);
        live_.reset();
    }
    state.melBuffer.append(state.melStream.push({}, true));
    const std::vector<std::int64_t> chunks = finishChunkFrames(state.melBuffer.frames);
    std::int64_t first = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Only the last chunk is final: it lifts the extra suppression, allows the stop ids and
        // has the larger budget.
        processChunk(state, state.melBuffer.columns(first, first + chunks[i]), i + 1 == chunks.size());
        first += chunks[i];
    }
    std::lock_guard guard(mutex_);
    return managerTrimmed(transcriptOf(state.tokens));
}

}  // namespace vocalith

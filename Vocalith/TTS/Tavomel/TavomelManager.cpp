/*
 * Drives text to speech from plain text or ready phonemes to one sample buffer. Text is split into
 * sentences, phonemized in the voice's dialect, cut into pieces the models accept, encoded to ids
 * and synthesized piece by piece; ready phonemes enter at the cutting step. initialize() must have
 * loaded the models and the grapheme-to-phoneme part before text can be spoken. The mutex guards
 * the ready flag and the two cached phonemizers, and is not held during downloads or model runs.
 */
#include "Vocalith/TTS/Tavomel/TavomelManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroBritishFallback.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/Tavomel/Assets/TavomelModelStore.hpp"
#include "Vocalith/TTS/Tavomel/Pipeline/TavomelSynthesizer.hpp"
#include "Vocalith/TTS/Tavomel/TavomelError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace unicode = platform::unicode;

// A function-local static: built on first use, and initialized once even if several threads arrive
// together.
const AppLogger& tavomelManagerLogger() {
    static const AppLogger logger("TavomelManager");
    return logger;
}

void tavomelLexiconWarning(bool british, const std::string& description) {
    tavomelManagerLogger().warning(std::string(british ? "British" : "American") + " English lexicon unavailable (" +
                                   description + "); using BART G2P only");
}

// Spaces (Zs) and the tab, the set sentences are trimmed of.
bool tavomelTrimmed(char32_t scalar) { return scalar == U'\t' || unicode::isSpaceSeparator(scalar); }

// Works on scalars, not bytes, so that multi-byte spaces such as U+00A0 are recognized. A sentence
// of nothing but spaces becomes an empty string, which sentences() drops.
std::string tavomelTrim(const std::string& sentence) {
    const std::u32string scalars = unicode::scalars(sentence);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && tavomelTrimmed(scalars[begin])) ++begin;
    while (end > begin && tavomelTrimmed(scalars[end - 1])) --end;
    return unicode::utf8(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

// The directory is copied into the store because the G2P lookup needs it as well. Each dialect has
// its own lexicon cache.
TavomelManager::TavomelManager(TavomelVersion version, TavomelVariant variant, std::optional<fs::path> directory,
                               coreml::MLComputeUnits computeUnits)
    : version_(version),
      store_(std::make_shared<TavomelModelStore>(version, variant, directory, computeUnits)),
      englishG2P_(G2PModel::shared(directory)),
      americanLexiconCache_(std::make_shared<LexiconAssetCache>()),
      britishLexiconCache_(std::make_shared<LexiconAssetCache>()) {}

TavomelManager::~TavomelManager() = default;

void TavomelManager::initialize(std::stop_token stop) {
    // Runs on every call, even when the front end is ready, so that initialize() after cleanup()
    // opens the models again.
    store_->loadIfNeeded(stop);
    if (frontendReady()) return;
    // The assets must be on disk before the G2P model is loaded from them.
    KokoroAneResourceDownloader::ensureG2PAssets(store_->directory(), {}, stop);
    englishG2P_->loadIfNeeded();
    // Fetched ahead of use; a failure here is only a warning, and every sentence asks again.
    KokoroAneResourceDownloader::ensureEnglishLexicon(store_->directory(), false, stop);
    // The flag is set last: if a step above throws, it stays false and the next call tries again.
    std::lock_guard lock(mutex_);
    englishFrontendReady_ = true;
}

bool TavomelManager::isAvailable() const {
    try {
        // models() throws unless both models are held. The front end is not asked, so this can be
        // true while text is still refused.
        store_->models();
        return true;
    } catch (const TavomelError&) {
        return false;
    }
}

bool TavomelManager::frontendReady() const {
    std::lock_guard lock(mutex_);
    return englishFrontendReady_;
}

void TavomelManager::checkVoice(TavomelVoice voice) const {
    const auto offered = voices();
    if (std::find(offered.begin(), offered.end(), voice) == offered.end())
        throw TavomelError::unsupportedVoice(std::string(TavomelVoices::rawValue(voice)),
                                             std::string(TavomelVersions::rawValue(version_)));
}

// Ends a sentence at a newline, or at white space directly after a full stop, exclamation mark,
// question mark or ellipsis. "Hi! Go.\nNow" gives "Hi!", "Go." and "Now", while "3.14" stays whole
// because no space follows its point.
std::vector<std::string> TavomelManager::sentences(std::string_view text) {
    std::vector<std::string> found;
    std::string current;
    // The last character added to the current sentence; none at its start.
    std::optional<std::string> previous;
    bool skippingWhite = false;
    // Closes the current sentence. The string is cleared after the move because a moved-from
    // string has no specified content.
    const auto end = [&] {
        found.push_back(std::move(current));
        current.clear();
        previous.reset();
        skippingWhite = true;
    };
    for (const std::string& character : unicode::characters(text)) {
        // A character may consist of several scalars; the first one decides its class.
        const char32_t first = unicode::scalars(character).front();
        const bool white = unicode::isWhiteSpace(first);
        // Swallows the whole run of white space after an ending, newlines included, so blank lines
        // do not produce further sentences.
        if (skippingWhite && white) continue;
        skippingWhite = false;
        if (unicode::isNewline(first)) {
            end();
            continue;
        }
        if (white && previous && (*previous == "." || *previous == "!" || *previous == "?" || *previous == "\u2026")) {
            end();
            continue;
        }
        current += character;
        previous = character;
    }
    // The rest of the text needs no closing mark. It may be empty, as may a first entry when the
    // text starts with a newline; the loop below removes both.
    found.push_back(std::move(current));
    std::vector<std::string> kept;
    for (const std::string& sentence : found)
        if (std::string trimmed = tavomelTrim(sentence); !trimmed.empty()) kept.push_back(std::move(trimmed));
    return kept;
}

// Returns a copy of the dialect's cached phonemizer or builds one. When the vocabulary or lexicon
// cannot be had, the result has no lexicon and is not cached, so the next sentence tries again.
KokoroAneEnglishPhonemizer TavomelManager::ensurePhonemizer(bool british) {
    {
        // The lock covers just the lookup, as building may download. Two threads can therefore
        // build the same phonemizer; the later one replaces the earlier.
        std::lock_guard lock(mutex_);
        const auto& slot = british ? britishPhonemizer_ : americanPhonemizer_;
        if (slot) return *slot;
    }
    KokoroAneEnglishPhonemizer phonemizer;
    phonemizer.british = british;
    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        vocab = store_->vocabulary();
    } catch (const TavomelError& error) {
        tavomelLexiconWarning(british, error.what());
        return phonemizer;
    }
    std::unordered_set<std::string> tokens;
    for (const auto& [symbol, id] : vocab->map()) {
        tokens.insert(symbol);
        const std::u32string scalars = unicode::scalars(symbol);
        // An empty symbol has no first scalar to test.
        if (scalars.empty()) continue;
        // Whatever is neither letter, number nor white space counts as punctuation, so the marks
        // let through are ones the models have an id for.
        if (!unicode::isLetterCharacter(symbol) && !unicode::isNumberCharacter(symbol) &&
            !unicode::isWhiteSpace(scalars.front()))
            phonemizer.allowedPunctuation.insert(symbol);
    }
    const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(store_->directory(), british);
    if (!folder) return phonemizer;
    LexiconAssetCache& cache = british ? *britishLexiconCache_ : *americanLexiconCache_;
    try {
        cache.ensureLoaded(*folder, tokens, LexiconAssetCache::englishFileName(british));
    } catch (...) {
        tavomelLexiconWarning(british, localizedDescription(std::current_exception()));
        return phonemizer;
    }
    const LexiconAssetCache::Lexicons lexicons = cache.lexicons();
    phonemizer.wordToPhonemes = lexicons.word;
    phonemizer.caseSensitiveWordToPhonemes = lexicons.caseSensitive;
    // Reached only with the lexicon in place, so an incomplete phonemizer does not end up in the
    // cache.
    std::lock_guard lock(mutex_);
    (british ? britishPhonemizer_ : americanPhonemizer_) = phonemizer;
    return phonemizer;
}

std::string TavomelManager::phonemizePiece(std::string_view text, bool british) {
    const KokoroAneEnglishPhonemizer phonemizer = ensurePhonemizer(british);
    const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
    const std::shared_ptr<G2PModel> g2p = englishG2P_;
    // Pronounces a word with the G2P model. For a British voice the tokens are joined first, since
    // the conversion from American takes the word as one string: {"a", "b"} is converted as "ab"
    // and returned as a single element. No result or an empty one is passed on unchanged.
    const KokoroAneEnglishPhonemizer::Fallback fallback =
        [&](const std::string& word) -> std::optional<std::vector<std::string>> {
        auto tokens = g2p->phonemize(word);
        if (!british || !tokens || tokens->empty()) return tokens;
        std::string joined;
        for (const std::string& token : *tokens) joined += token;
        return std::vector<std::string>{KokoroBritishFallback::fromAmerican(joined)};
    };
    std::string phonemes = phonemizer.phonemize(normalized, fallback);
    // Replaces the tap and the glottal stop in the finished string, so that lexicon and fallback
    // pronunciations are both covered, in either dialect.
    replaceAll(phonemes, "\u027E", "T");
    replaceAll(phonemes, "\u0294", "t");
    return phonemes;
}

std::vector<float> TavomelManager::synthesize(std::string_view text, TavomelVoice voice, float speed,
                                              std::uint64_t noiseSeed, std::stop_token stop) {
    // Comes first, so an unsupported voice is reported even before initialization.
    checkVoice(voice);
    std::vector<std::string> chunks;
    for (const std::string& sentence : sentences(text)) {
        // Checked per sentence: text without any sentence gets past it and is turned down in
        // synthesizeChunks instead.
        if (!frontendReady()) throw TavomelError::notInitialized();
        const std::string phonemes = phonemizePiece(sentence, TavomelVoices::isBritish(voice));
        // Pieces never span two sentences.
        for (std::string& piece : PhonemeChunker::chunk(phonemes, TavomelConstants::maxPhonemeLength, true))
            chunks.push_back(std::move(piece));
    }
    return synthesizeChunks(chunks, voice, speed, noiseSeed, stop);
}

std::vector<float> TavomelManager::synthesizePhonemes(std::string_view phonemes, TavomelVoice voice, float speed,
                                                      std::uint64_t noiseSeed, std::stop_token stop) {
    checkVoice(voice);
    // Needs the models and vocabulary but not the English front end, so the ready flag is not
    // checked.
    return synthesizeChunks(PhonemeChunker::chunk(phonemes, TavomelConstants::maxPhonemeLength, true), voice, speed,
                            noiseSeed, stop);
}

std::string TavomelManager::phonemes(std::string_view text, TavomelVoice voice) {
    if (!frontendReady()) throw TavomelError::notInitialized();
    // The text is phonemized as one piece, without sentence splitting; the voice only selects the
    // dialect.
    return phonemizePiece(text, TavomelVoices::isBritish(voice));
}

std::vector<float> TavomelManager::synthesizeChunks(const std::vector<std::string>& chunks, TavomelVoice voice,
                                                    float speed, std::uint64_t noiseSeed, const std::stop_token& stop) {
    // The local shared pointers keep models and vocabulary alive to the end of the call, even if
    // cleanup() runs on another thread meanwhile.
    const TavomelModelStore::Models models = store_->models();
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    // The 1.0 models are given no voice input; later ones receive the speaker's index.
    const std::optional<TavomelVoice> modelVoice =
        version_ == TavomelVersion::v10 ? std::nullopt : std::optional<TavomelVoice>(voice);
    std::vector<float> samples;
    // Chunk i is synthesized with noiseSeed + i: seed 42 gives 42, 43, 44, so a request can be
    // repeated exactly while its chunks differ in noise.
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        platform::checkCancellation(stop);
        const std::vector<std::int32_t> ids = vocab->encode(chunks[i]);
        // Only the two 0 ids: nothing of the chunk is in the vocabulary. Its seed is still used up.
        if (ids.size() < static_cast<std::size_t>(TavomelConstants::minInputIds)) continue;
        // Wraps modulo 2^64 by unsigned arithmetic.
        const std::vector<float> chunk =
            TavomelSynthesizer::synthesize(ids, modelVoice, speed, noiseSeed + i, *models.text, *models.acoustic, stop);
        // Chunks are joined without a pause between them.
        samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    // Covers both an empty chunk list and one whose chunks were all skipped; a synthesized chunk
    // adds at least 1800 samples (3 ids, one frame each, 600 samples per frame).
    if (samples.empty()) throw TavomelError::inputProcessingFailed("no speakable phonemes in input");
    return samples;
}

// Drops the models, the vocabulary and the phonemizers built from it. The ready flag stays set, so
// the next initialize() reloads the models but skips the G2P steps.
void TavomelManager::cleanup() {
    store_->unload();
    std::lock_guard lock(mutex_);
    americanPhonemizer_.reset();
    britishPhonemizer_.reset();
}

}  // namespace vocalith

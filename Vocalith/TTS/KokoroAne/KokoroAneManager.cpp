/*
 * Carries a request from text to audio in stages: resolveFrontend() yields phonemes, the chunker
 * cuts them, runChain() turns a piece into samples and wav() wraps the result. The calls that take
 * ready phonemes enter at runChain(), past the front end and the chunker. initialize() does the
 * slow loading ahead of time, but runChain() also asks the store to load, so the models can arrive
 * with the first request. The state shared between threads is the default voice, the English
 * custom lexicon, the built English phonemizer and the ready flag; lock_ is taken briefly around
 * them and released before slow work.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "sidecar/native/text_processing/textnorm.h"

#include <unordered_set>

namespace vocalith {
namespace Downloader = KokoroAneResourceDownloader;

namespace {

constexpr const char* kBnnsReport = "https://developer.apple.com/forums/tags/bnns";

// GCC 12 takes the copies inside replace() for ones that may overlap, of sizes no string has: a false
// alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string managerReplaceFlap(std::string phonemes) {
    static const std::string flap = "\u027E";
    // The search resumes one byte after the "T" just written, so neighbouring flaps are both
    // found: "ɾɾ" becomes "Tɾ" and then "TT". The two-byte flap shrinks to one byte, which is why
    // the end is found through npos and not a length taken beforehand.
    for (std::size_t at = phonemes.find(flap); at != std::string::npos; at = phonemes.find(flap, at + 1))
        phonemes.replace(at, flap.size(), "T");
    return phonemes;
}
#pragma GCC diagnostic pop

// Passes as soon as one letter is found. An empty string, or one of blanks and punctuation such as
// "?!", throws, so that the request fails with a readable error instead of going on to the model
// with nothing to speak.
void managerNonEmpty(const std::string& phonemes, std::string_view text) {
    for (const std::string& character : platform::unicode::characters(phonemes))
        if (platform::unicode::isLetterCharacter(character)) return;
    throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for '" + std::string(text) + "'.");
}

bool managerInJapaneseIPARange(char32_t c) {
    // The ASCII ranges leave a gap at 0x30 to 0x39, the digits, and start at 0x20, so a line break
    // (0x0A) is refused as well. Kana and kanji lie far above the last range, so one such
    // character marks the text as ordinary Japanese.
    return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E) || (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || c == 0xAB ||
           c == 0xBB || (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2039 && c <= 0x203A);
}

}  // namespace

// Members are initialised in the order the class declares them, so store_ must stay declared
// before englishG2P_, which asks it for the directory. The free function defaultVoice() is written
// with its namespace because the member of the same name would hide it.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoiceName,
                                   std::optional<std::filesystem::path> directory,
                                   std::optional<KokoroAneComputeUnits> computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore, KokoroAneVersion version)
    : logger_("KokoroAneManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(
                              std::move(directory), computeUnits.value_or(KokoroAneComputeUnits::defaultUnits()),
                              variant, version)),
      variant_(variant),
      defaultVoice_(defaultVoiceName.value_or(std::string(vocalith::defaultVoice(variant)))),
      englishLexiconCache_(std::make_shared<LexiconAssetCache>()),
      englishG2P_(G2PModel::shared(store_->directory())) {}

std::string KokoroAneManager::normalizedByGrammar(const std::string& text, const char* language) {
    // The library reads up to a NUL and would answer for a shortened text.
    if (text.find('\0') != std::string::npos) return text;
    // Null means the library gave no result, and the text then goes on as it came.
    char* result = textnorm_tn_fst(text.c_str(), language);
    if (!result) return text;
    // Copied before the buffer goes back to the library, which has to release it with its own
    // function.
    std::string copy(result);
    textnorm_free_string(result);
    return copy;
}

// True for an empty string, since no scalar fails the test; a caller for whom empty text is not
// IPA has to check that first, as resolveFrontend() does.
bool KokoroAneManager::looksLikePrecomputedJapaneseIPA(std::string_view text) {
    for (const char32_t c : platform::unicode::scalars(text))
        if (!managerInJapaneseIPARange(c)) return false;
    return true;
}

// Loads the models first, then what the variant's front end needs, then the requested voices. A
// failure at one step propagates and the later steps do not run.
void KokoroAneManager::initialize(const std::optional<std::vector<std::string>>& preloadVoices, std::stop_token stop) {
    const coreml::OperatingSystemVersion os = coreml::platformVersion();
    // Matches 26.4 and 26.5 and does no more than log; loading goes on as usual.
    if (os.majorVersion == 26 && (os.minorVersion == 4 || os.minorVersion == 5))
        logger_.warning(std::string("This OS build has a known Apple BNNS bug that can intermittently crash Kokoro "
                                    "synthesis (EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS "
                                    "26.6 fixes it; on iOS the 26.6 line still crashes. See ") +
                        kBnnsReport);
    store_->loadIfNeeded(stop);
    switch (variant_) {
        case KokoroAneVariant::english: prepareEnglishFrontend(stop); break;
        case KokoroAneVariant::spanish: store_->spanishLexicon(stop); break;
        case KokoroAneVariant::french:
            store_->frenchG2PPipeline(stop);
            Downloader::ensureMultilingualG2PAssets(store_->directory(), {}, stop);
            break;
        // Nothing is prepared here for these two: resolveFrontend() asks the store for their
        // pipelines when the first text needs them.
        case KokoroAneVariant::mandarin:
        case KokoroAneVariant::japanese: break;
    }
    if (preloadVoices)
        for (const std::string& voice : *preloadVoices) store_->voicePack(voice, stop);
}

// Speaks for the models in the store alone and says nothing of the front end or the voices.
bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard guard(lock_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    // Returns a copy made under the lock; a reference would let the caller read the string while
    // setDefaultVoice() replaces it.
    std::lock_guard guard(lock_);
    return defaultVoice_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    // Goes straight to the store without lock_, because no field of this class changes.
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard guard(lock_);
    englishCustomLexicon_ = std::move(lexicon);
    // The built phonemizer holds its own copy of the former lexicon and would go on using it, so
    // it is dropped and built again on the next English text.
    englishPhonemizer_.reset();
}

void KokoroAneManager::cleanup() {
    // Runs before lock_ is taken, so threads reading the default voice don't wait for the store.
    // The default voice and the custom lexicon are kept.
    store_->cleanup();
    std::lock_guard guard(lock_);
    englishPhonemizer_.reset();
}

// The flag is read under the lock, but the work runs outside it, so two threads arriving together
// may both do it. The flag is set after the last step, so a throw or a stop on the way leaves it
// false and the next call tries again.
void KokoroAneManager::prepareEnglishFrontend(std::stop_token stop) {
    {
        std::lock_guard guard(lock_);
        if (englishFrontendReady_) return;
    }
    Downloader::ensureG2PAssets(store_->directory(), {}, stop);
    // Has to follow the asset step above, which provides the files.
    englishG2P_->loadIfNeeded();
    Downloader::ensureEnglishLexicon(store_->directory(), false, stop);
    std::lock_guard guard(lock_);
    englishFrontendReady_ = true;
}

// Builds the phonemizer in stages and returns a copy. `bare` starts with the custom lexicon alone,
// and a stage that can't be completed returns it as far as it got, leaving other words to the G2P
// model. Such a partial one is not stored, so the next call tries again for the full lexicon; the
// complete one is cached.
KokoroAneEnglishPhonemizer KokoroAneManager::ensureEnglishPhonemizer(std::stop_token stop) {
    KokoroAneEnglishPhonemizer bare;
    {
        std::lock_guard guard(lock_);
        if (englishPhonemizer_) return *englishPhonemizer_;
        bare.customLexicon = englishCustomLexicon_;
    }
    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        store_->loadIfNeeded(stop);
        vocab = store_->vocabulary();
    } catch (...) {
        // A stop must end the request. Without this test it would be taken for a missing lexicon
        // and synthesis would go on.
        if (platform::isCancellationError(std::current_exception())) throw;
        logger_.warning("English lexicon unavailable (" + localizedDescription(std::current_exception()) +
                        "); using BART G2P only");
        return bare;
    }
    std::unordered_set<std::string> tokens;
    for (const auto& [symbol, id] : vocab->map()) {
        // Every vocabulary symbol goes into the token set given to the lexicon loader, but only
        // those that are not letters, digits or blanks become allowed punctuation: "," enters
        // both, "a" and " " the first alone.
        tokens.insert(symbol);
        const char32_t first = platform::unicode::scalars(symbol).front();
        if (!platform::unicode::isLetterCharacter(symbol) && !platform::unicode::isNumberCharacter(symbol) &&
            !platform::unicode::isWhiteSpace(first))
            bare.allowedPunctuation.insert(symbol);
    }
    const auto folder = Downloader::ensureEnglishLexicon(store_->directory(), false, stop);
    if (!folder) return bare;
    try {
        englishLexiconCache_->ensureLoaded(*folder, tokens, "us_lexicon_cache.json");
    } catch (...) {
        logger_.warning("English lexicon unavailable (" + localizedDescription(std::current_exception()) +
                        "); using BART G2P only");
        return bare;
    }
    const LexiconAssetCache::Lexicons lexicons = englishLexiconCache_->lexicons();
    bare.wordToPhonemes = lexicons.word;
    bare.caseSensitiveWordToPhonemes = lexicons.caseSensitive;
    // Has to agree with the US lexicon file named above.
    bare.british = false;
    std::lock_guard guard(lock_);
    // Stored only now, with every field filled, so another thread can't pick up a half-built one.
    // If two threads built it at once, the later one replaces the earlier.
    englishPhonemizer_ = bare;
    return bare;
}

std::string KokoroAneManager::englishRow(const std::string& normalized, std::stop_token stop, std::size_t sentBytes) {
    const KokoroAneEnglishPhonemizer phonemizer = ensureEnglishPhonemizer(stop);
    // A local owner of the model for the lambda, which the phonemizer calls for words it passes on
    // to the G2P model.
    const std::shared_ptr<G2PModel> g2p = englishG2P_;
    return managerReplaceFlap(phonemizer.phonemize(
        normalized, [&](const std::string& word) { return g2p->phonemize(word); }, sentBytes));
}

std::string KokoroAneManager::englishPhonemes(std::string_view text, std::stop_token stop) {
    prepareEnglishFrontend(stop);
    // The size passed on is that of the caller's text, not of the normalised one, which may be
    // longer.
    return englishRow(EnglishTextNormalizer::normalizeForFrontend(text), stop, text.size());
}

// Returns the phonemes together with the normalised text they came from. normalizedText stays
// empty where the input itself is taken as phonemes, which tells the caller that no conversion
// took place.
KokoroAneManager::Frontend KokoroAneManager::resolveFrontend(std::string_view text, std::stop_token stop) {
    // Before the normalisation library, whose memory grows with the text as the phonemisers' does. The
    // phonemisers are held to the same check of the caller's text: what the normaliser writes from it
    // may be several times longer, and is as bounded as the text it came from.
    FrontendTextLimit::check(text.size(), KokoroAneError::inputProcessingFailed);
    const std::size_t sent = text.size();
    switch (variant_) {
        case KokoroAneVariant::english: {
            std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
            std::string phonemes = englishRow(normalized, stop, sent);
            return {std::move(normalized), std::move(phonemes)};
        }
        case KokoroAneVariant::mandarin: {
            store_->loadIfNeeded(stop);
            std::string normalized = normalizedByGrammar(std::string(text), "zh");
            // Text without Hanzi is taken as ready phonemes, but after normalisation, so it may
            // differ from what the caller sent.
            if (!MandarinG2P::looksLikeHanzi(normalized)) return {std::nullopt, std::move(normalized)};
            std::string phonemes = store_->mandarinG2PPipeline(stop)->phonemize(normalized, sent);
            return {std::move(normalized), std::move(phonemes)};
        }
        case KokoroAneVariant::japanese: {
            // Tested on the raw text, so ready IPA skips normalisation and is passed on unchanged.
            // Plain Latin text such as "konnichiwa" also passes the test and is used as phonemes,
            // while "10円" fails at its first digit.
            if (!text.empty() && looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, std::string(text)};
            // Half-width forms are folded before the grammar sees the text, and the phonemizer
            // then works on the result of both steps.
            std::string normalized = normalizedByGrammar(JapaneseCutlet::foldingHalfWidthForms(text), "ja");
            std::string phonemes = store_->japaneseG2PPipeline(stop)->phonemize(normalized, stop, sent);
            return {std::move(normalized), std::move(phonemes)};
        }
        case KokoroAneVariant::spanish: {
            std::string normalized = normalizedByGrammar(std::string(text), "es");
            const KokoroAneLexicon lexicon = store_->spanishLexicon(stop);
            std::string phonemes = SpanishG2P::phonemize(normalized, lexicon, sent);
            // Given the caller's text and not the normalised one, so the error quotes what was
            // actually sent.
            managerNonEmpty(phonemes, text);
            return {std::move(normalized), std::move(phonemes)};
        }
        case KokoroAneVariant::french: {
            std::string normalized = normalizedByGrammar(std::string(text), "fr");
            std::string phonemes = store_->frenchG2PPipeline(stop)->phonemize(normalized, sent);
            managerNonEmpty(phonemes, text);
            return {std::move(normalized), std::move(phonemes)};
        }
    }
    // Reached only if variant_ holds none of the values above, as each case returns.
    return {};
}

std::string KokoroAneManager::phonemes(std::string_view text, std::stop_token stop) {
    return resolveFrontend(text, std::move(stop)).phonemes;
}

KokoroAneSynthesisResult KokoroAneManager::runChain(std::string_view phonemes,
                                                    std::optional<std::string> normalizedText,
                                                    const std::optional<std::string>& voice, float speed,
                                                    std::stop_token stop) {
    // Must come before vocabulary(), which hands out what loading has put in place.
    store_->loadIfNeeded(stop);
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    const std::shared_ptr<const KokoroAneVoicePack> pack = store_->voicePack(voice ? *voice : defaultVoice(), stop);
    const std::vector<std::int32_t> ids = vocab->encode(phonemes);
    // The style is chosen by the length of the phoneme string, not by the number of ids.
    // phonemeLength() is also the measure that synthesizeDetailed() holds against the limit, so
    // the two should stay in step.
    const KokoroAneStyle style = pack->slice(KokoroAneVocab::phonemeLength(phonemes));
    KokoroAneSynthesisResult result =
        store_->version() == KokoroAneVersion::v3
            ? store_->synthesizeV3(ids, style.styleS, style.styleTimbre, speed, stop)
            : KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_, stop);
    result.normalizedText = std::move(normalizedText);
    // Copied out of the view, so the result does not depend on the caller's buffer.
    result.phonemes = std::string(phonemes);
    return result;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              std::stop_token stop) {
    Frontend frontend = resolveFrontend(text, stop);
    const std::vector<std::string> pieces =
        PhonemeChunker::chunk(frontend.phonemes, int(KokoroAneConstants::maxPhonemeLength), true);
    if (pieces.size() < 2) {
        // One piece goes whole, outer blanks and all; only when those blanks alone push it past
        // the limit is it sent trimmed, since whole it could not be encoded at all.
        std::string_view whole = frontend.phonemes;
        // With a limit of 510, a 509-character row with two outer blanks measures 511 and goes as
        // its trimmed piece, while a 500-character row measures 502 and goes whole. With no piece
        // at all the row is passed on as it is. `whole` points into frontend or pieces, so both
        // must outlive the call below.
        if (pieces.size() == 1 && KokoroAneVocab::phonemeLength(whole) > KokoroAneConstants::maxPhonemeLength)
            whole = pieces.front();
        return runChain(whole, frontend.normalizedText, voice, speed, stop);
    }
    std::vector<KokoroAneSynthesisResult> results;
    results.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        platform::checkCancellation(stop);
        // No normalised text is given per piece, because it belongs to the whole request and can't
        // be split along the phoneme cuts. Samples stay in memory until the last piece is done; a
        // throw before that discards them all.
        results.push_back(runChain(piece, std::nullopt, voice, speed, stop));
    }
    KokoroAneSynthesisResult joined = KokoroAneSynthesisResult::concatenating(results);
    // The whole text and the uncut phonemes replace what joining left in these fields. Moving them
    // is fine here, since the pieces are strings of their own.
    joined.normalizedText = std::move(frontend.normalizedText);
    joined.phonemes = std::move(frontend.phonemes);
    return joined;
}

std::vector<std::uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) const {
    try {
        return AudioWAV::data(result.samples, double(result.sampleRate), false);
    } catch (const std::exception& error) {
        // Whatever std::exception the WAV writer throws reaches the caller as this engine's own
        // error, with the original message kept as its text.
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed, std::stop_token stop) {
    return wav(synthesizeDetailed(text, voice, speed, std::move(stop)));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed, std::stop_token stop) {
    // Neither the front end nor the chunker runs here, so the string must already fit the model's
    // limit; a long one is not cut.
    return runChain(phonemes, std::nullopt, voice, speed, std::move(stop));
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed, std::stop_token stop) {
    return wav(synthesizeFromPhonemesDetailed(phonemes, voice, speed, std::move(stop)));
}

}  // namespace vocalith

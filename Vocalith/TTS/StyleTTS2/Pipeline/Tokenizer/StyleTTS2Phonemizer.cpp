/*
 * Turns English text into a phoneme string and, through the symbol table, into token ids.
 * phonemize repairs, trims, normalises and splits the text, then tries for each token, in this
 * order: punctuation, letter-name override, lexicon, initialism spelling and the G2P function, and
 * at last passes the token on as written. Both lexicon tables are set at construction and searched
 * through Table::find, where composed and decomposed spellings meet. lookupLexicon returns
 * shorthand that its caller must expand, while spellAsLetterNames expands its own.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vocalith {
namespace {

namespace unicode = platform::unicode;

// Built on first use; C++ makes that initialisation thread-safe, so concurrent phonemize calls can
// share the logger.
const AppLogger& stylePhonemizerLogger() {
    static const AppLogger logger("StyleTTS2Phonemizer");
    return logger;
}

// Characters of the input quoted when nothing resolved.
constexpr std::size_t kStyleQuotedCharacters = 40;

bool styleIsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text is its own NFC, so such words skip the Unicode normaliser.
std::string styleNfc(std::string_view text) { return styleIsAscii(text) ? std::string(text) : unicode::nfc(text); }

// The first scalar of a character (a non-empty piece of valid UTF-8).
char32_t styleFirstScalar(std::string_view character) {
    // A UTF-8 scalar takes at most four bytes, so the cut keeps the first one whole. It may split
    // a later one, but only the front is used.
    const std::u32string scalars = unicode::scalars(character.substr(0, std::min<std::size_t>(character.size(), 4)));
    return scalars.empty() ? U'\uFFFD' : scalars.front();
}

// Works on scalars and not on bytes, because Unicode white space can take several bytes. In blank
// text begin reaches end and the result is empty.
std::string styleTrimmed(std::string_view text) {
    const std::u32string scalars = unicode::scalars(text);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && unicode::isWhiteSpace(scalars[begin])) ++begin;
    while (end > begin && unicode::isWhiteSpace(scalars[end - 1])) --end;
    return unicode::utf8(std::u32string_view(scalars).substr(begin, end - begin));
}

bool isStylePunctuation(const std::string& character) {
    // Split by the same nfcCharacters that cuts the tokens, so both sides are compared in one
    // form. The set holds the space too.
    static const std::vector<std::string> set = StyleTTS2TextCleaner::nfcCharacters(StyleTTS2TextCleaner::punctuation);
    return std::find(set.begin(), set.end(), character) != set.end();
}

std::string concatenated(const std::vector<std::string>& tokens) {
    std::string text;
    for (const auto& token : tokens) text += token;
    return text;
}

}  // namespace

StyleTTS2Phonemizer::WordG2P StyleTTS2Phonemizer::modelG2P(std::shared_ptr<G2PModel> model) {
    // The function owns a share of the model and so keeps it alive for as long as a phonemizer
    // holds the function.
    return [model = std::move(model)](const std::string& word) { return model->phonemize(word); };
}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(PhonemeLexicon wordToPhonemes, PhonemeLexicon caseSensitiveWordToPhonemes)
    : StyleTTS2Phonemizer(
          LexiconAssetCache::Lexicons{std::make_shared<const PhonemeLexicon>(std::move(wordToPhonemes)),
                                      std::make_shared<const PhonemeLexicon>(std::move(caseSensitiveWordToPhonemes))},
          modelG2P(G2PModel::shared())) {}

// Calling an empty std::function throws, so an empty normaliser is replaced here. An empty g2p is
// kept as it is, and phonemize tests for it before the call.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(LexiconAssetCache::Lexicons lexicons, WordG2P g2p, Normalizer normalizer)
    : wordToPhonemes_(makeTable(std::move(lexicons.word))),
      caseSensitiveWordToPhonemes_(makeTable(std::move(lexicons.caseSensitive))),
      g2p_(std::move(g2p)),
      normalizer_(normalizer ? std::move(normalizer) : Normalizer([](std::string_view text) {
          return EnglishTextNormalizer::normalizeForFrontend(text);
      })) {}

// Leaves `entries` non-null, so find needs no null check. The aliases let a key stored as "e" plus
// U+0301 be found by the composed "é" without copying or changing the shared lexicon.
StyleTTS2Phonemizer::Table StyleTTS2Phonemizer::makeTable(std::shared_ptr<const PhonemeLexicon> entries) {
    Table table;
    table.entries = entries ? std::move(entries) : std::make_shared<const PhonemeLexicon>();
    auto aliases = std::make_shared<std::unordered_map<std::string, std::string>>();
    for (const auto& entry : *table.entries) {
        if (styleIsAscii(entry.first)) continue;
        // When two stored spellings compose to the same key, emplace keeps the first one met.
        std::string composed = unicode::nfc(entry.first);
        // A key stored in NFC itself wins over another spelling of it.
        if (composed != entry.first && !table.entries->contains(composed)) aliases->emplace(composed, entry.first);
    }
    table.aliases = std::move(aliases);
    return table;
}

// The pointer leads into the shared lexicon and is valid while that lexicon lives. at() finds its
// key because makeTable took each alias target from these same entries.
const std::vector<std::string>* StyleTTS2Phonemizer::Table::find(const std::string& word) const {
    const std::string key = styleNfc(word);
    if (const auto found = entries->find(key); found != entries->end()) return &found->second;
    if (const auto alias = aliases->find(key); alias != aliases->end()) return &entries->at(alias->second);
    return nullptr;
}

// Going byte by byte is sound in UTF-8, where the bytes of a multi-byte character are all 0x80 or
// above and cannot equal one of these capitals. "hO" becomes "hoʊ". The replacements contain none
// of the five capitals, so a second pass changes nothing.
std::string StyleTTS2Phonemizer::expandKokoroShorthand(std::string_view phonemes) {
    std::string expanded;
    expanded.reserve(phonemes.size() + 8);
    for (const char c : phonemes) {
        switch (c) {
            case 'A': expanded += "e\u026A"; break;
            case 'O': expanded += "o\u028A"; break;
            case 'I': expanded += "a\u026A"; break;
            case 'Y': expanded += "\u0254\u026A"; break;
            case 'W': expanded += "a\u028A"; break;
            default: expanded += c; break;
        }
    }
    return expanded;
}

// "Don't stop." gives "Don't", "stop" and ".". A character's first scalar decides whether it is
// white space, so CR LF, one cluster, separates words like a single space.
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        // A moved-from string has an unspecified value; clear makes it empty again for the next
        // word.
        word.clear();
    };
    for (auto& character : StyleTTS2TextCleaner::nfcCharacters(text)) {
        if (unicode::isWhiteSpace(styleFirstScalar(character))) {
            endWord();
        } else if (unicode::isLetterCharacter(character) || unicode::isNumberCharacter(character) || character == "'" ||
                   character == "-") {
            word += character;
        } else {
            // The pending word goes out first, or the punctuation would come before the word it
            // follows.
            endWord();
            tokens.push_back(std::move(character));
        }
    }
    endWord();
    return tokens;
}

// The hyphen that splitWords keeps inside words is dropped here: "Well-known" becomes "wellknown".
// A word of hyphens alone gives an empty key.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    std::u32string kept;
    for (const char32_t c : unicode::scalars(unicode::lowercased(word))) {
        if (unicode::isLetterOrMark(c) || unicode::isDecimalDigit(c) || c == U'\'') kept.push_back(c);
    }
    return unicode::utf8(kept);
}

// Tries the word as written in the case-sensitive table, then its normalised key there, then that
// key in the general table. An entry whose tokens join to nothing counts as a miss, so the next
// try still runs.
std::optional<std::string> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const auto nonEmpty = [](const std::vector<std::string>* entry) -> std::optional<std::string> {
        if (entry == nullptr) return std::nullopt;
        std::string text = concatenated(*entry);
        if (text.empty()) return std::nullopt;
        return text;
    };
    if (auto hit = nonEmpty(caseSensitiveWordToPhonemes_.find(word))) return hit;
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (auto hit = nonEmpty(caseSensitiveWordToPhonemes_.find(key))) return hit;
    return nonEmpty(wordToPhonemes_.find(key));
}

// All or nothing: one character without a name gives no result, so a word is not left half
// spelled. Characters are looked up in their own case first and last, without normalizeKey, so "a"
// and "A" are different keys.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    const auto characters = StyleTTS2TextCleaner::nfcCharacters(word);
    if (characters.empty()) return std::nullopt;
    std::string spelled;
    for (const auto& character : characters) {
        const auto* entry = caseSensitiveWordToPhonemes_.find(character);
        if (entry == nullptr) return std::nullopt;
        const std::string name = concatenated(*entry);
        if (name.empty()) return std::nullopt;
        if (!spelled.empty()) spelled += ' ';
        spelled += expandKokoroShorthand(name);
    }
    return spelled;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    // Repair comes first because trimming, splitting and the quoted input below all work on valid
    // UTF-8.
    const std::string valid = isValidUTF8(text) ? std::string(text) : repairedUTF8(text);
    const std::string trimmed = styleTrimmed(valid);
    if (trimmed.empty()) return "";
    const std::vector<std::string> tokens = splitWords(normalizer_(trimmed));

    const AppLogger& logger = stylePhonemizerLogger();
    std::vector<std::string> output;
    output.reserve(tokens.size());
    std::size_t lexiconHits = 0, g2pCount = 0;
    // Stays false when every token was passed on as graphemes or when the normaliser left no
    // tokens; both end in the error below. Punctuation sets it, so "..." alone succeeds.
    bool resolved = false;
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        const auto characters = StyleTTS2TextCleaner::nfcCharacters(token);
        if (std::all_of(characters.begin(), characters.end(), isStylePunctuation)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        // Checked ahead of the lexicon, which could otherwise answer with a reading of the token
        // as a word.
        if (overrides.contains(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger.notice("Letter-name override '" + token +
                          "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                          "pronunciation");
        }
        if (auto entry = lookupLexicon(token)) {
            output.push_back(expandKokoroShorthand(*entry));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Comes after the lexicon, so an initialism with an entry of its own keeps that
        // pronunciation.
        if (EnglishInitialisms::isCandidate(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // A throwing G2P function costs only its own token: the handler passes the graphemes on
        // and the loop continues.
        try {
            const auto answer = g2p_ ? g2p_(token) : std::nullopt;
            const std::string phonemes = answer ? concatenated(*answer) : std::string();
            if (!phonemes.empty()) {
                output.push_back(expandKokoroShorthand(phonemes));
                ++g2pCount;
                resolved = true;
            } else {
                logger.notice("G2P returned nil for '" + token + "'; passing graphemes");
                // `resolved` is left alone here, since unconverted letters do not count as a
                // pronunciation.
                output.push_back(token);
            }
        } catch (...) {
            logger.warning("G2P failed for '" + token + "': " + localizedDescription(std::current_exception()) +
                           "; passing graphemes");
            output.push_back(token);
        }
    }
    if (!wordToPhonemes_.empty()) {
        logger.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                     std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pCount));
    }
    if (!resolved) {
        const auto bounds = unicode::characterBoundaries(valid);
        // The boundaries are byte offsets that include the end of the text, so the quote is cut
        // between characters: 12 characters use bounds[12], the whole input, and 100 use
        // bounds[40].
        const std::size_t end = bounds[std::min(kStyleQuotedCharacters, bounds.size() - 1)];
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  valid.substr(0, end) + "')");
    }
    return joined(output, " ");
}

// The spaces that join the tokens are symbols with an id, so word gaps reach the model. Blank text
// gives the pad id alone.
std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace vocalith

#pragma once
// The English text front end of the StyleTTS2 engine (also Verdane's): text normalised, split into
// words and punctuation, each word resolved by letter names, the pronunciation lexicon or the neural
// grapheme-to-phoneme model, and joined into one phoneme string. Characters are grapheme clusters
// compared in NFC, also as lexicon keys. A value: any thread may use it; words are resolved one
// after another, in order.
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

class G2PModel;

class StyleTTS2Phonemizer {
public:
    // One word in, its phoneme tokens or none out; may throw. The engine passes its G2PModel.
    using WordG2P = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;
    // Text for synthesis rewritten as words (numbers, dates, …).
    using Normalizer = std::function<std::string(std::string_view text)>;

    static WordG2P modelG2P(std::shared_ptr<G2PModel> model);

    // The lexicon tables (either may be empty) with the default directory's G2PModel and the English
    // front-end normaliser.
    StyleTTS2Phonemizer(PhonemeLexicon wordToPhonemes, PhonemeLexicon caseSensitiveWordToPhonemes);
    // Null tables are empty; an empty normaliser is EnglishTextNormalizer::normalizeForFrontend.
    StyleTTS2Phonemizer(LexiconAssetCache::Lexicons lexicons, WordG2P g2p, Normalizer normalizer = {});

    // The phoneme string, tokens joined by single spaces; "" for blank text, which reaches neither
    // the normaliser nor the G2P model. StyleTTS2Error::phonemizationFailed when no token resolved.
    std::string phonemize(std::string_view text) const;
    // phonemize, then StyleTTS2TextCleaner::encode with the pad id first.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // "A", "O", "I", "Y" and "W" expanded to the diphthongs they stand for.
    static std::string expandKokoroShorthand(std::string_view phonemes);
    // Words (letters, numbers, U+0027 and U+002D), and every other character but white space as a
    // token of its own.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased (full mapping, no locale), keeping letters, marks, decimal digits and U+0027.
    static std::string normalizeKey(std::string_view word);

    // The first non-empty entry for the word, tokens concatenated (without shorthand expansion).
    std::optional<std::string> lookupLexicon(const std::string& word) const;
    // The letter names of every character from the case-sensitive table, joined by spaces; none when
    // a letter has no entry or the word is empty.
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

private:
    struct Table {
        std::shared_ptr<const PhonemeLexicon> entries;
        // NFC key → the key as stored, for the stored keys that are not in NFC.
        std::shared_ptr<const std::unordered_map<std::string, std::string>> aliases;
        const std::vector<std::string>* find(const std::string& word) const;
        bool empty() const { return !entries || entries->empty(); }
    };
    static Table makeTable(std::shared_ptr<const PhonemeLexicon> entries);

    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    WordG2P g2p_;
    Normalizer normalizer_;
};

}  // namespace vocalith

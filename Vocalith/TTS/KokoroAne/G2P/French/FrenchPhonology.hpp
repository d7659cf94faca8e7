#pragma once
// The French rule pipeline behind FrenchG2P: sentence steps (tokens, fixed phrases, spelled
// acronyms, elision, stress classes, hyphenated compounds, joining), the pronunciation and stress
// of one word, the rewrite of non-lexicon pronunciations into the lexicon's alphabet, and liaison.
// Stateless; its tables are built once and only read, so any thread may call it.
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

struct FrenchPhonology {
    enum class Stress { primary, secondary, none };

    // A lexicon entry is already in the output alphabet; a raw pronunciation (a citation form or
    // a neural answer) still goes through mapToEspeak, and a leading "ʼ" marks an h-aspiré word.
    struct Pronunciation {
        enum class Kind { lexiconEntry, raw };
        Kind kind = Kind::raw;
        std::string phonemes;
        bool hAspire = false;
        bool operator==(const Pronunciation&) const = default;
    };

    struct Token {
        std::string text;
        bool isWord = false;
        bool spaceBefore = false;
        bool operator==(const Token&) const = default;
    };

    struct WordPhonemes {
        std::string phonemes;
        bool hAspire = false;
        bool operator==(const WordPhonemes&) const = default;
    };

    using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
    using IsLexiconEntry = std::function<bool(const std::string& word)>;

    static std::string phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry, const Lookup& lookup);
    static std::vector<Token> tokenize(std::string_view text);

    static std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon);
    static WordPhonemes wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);
    static std::string addStress(std::string_view phonemes, Stress stress);
    static std::string stripStress(std::string_view phonemes);
    // The last vowel, or the vowel before a final schwa; -1 without a vowel.
    static long lastVowelIndex(std::u32string_view phonemes);
    static bool isSpelledAcronym(std::string_view word);
    static std::string spell(std::string_view lowerWord);
    static std::string mapToEspeak(std::string_view phonemes, std::string_view word);

    static bool startsWithVowel(std::string_view phonemes);
    static std::string applyLiaison(std::string_view word, std::string_view phonemes);
};

}  // namespace vocalith

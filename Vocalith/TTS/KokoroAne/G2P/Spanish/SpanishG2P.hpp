#pragma once
// Spanish text (already normalised: numbers spelled out) to the phoneme string of the Kokoro
// Spanish voice: the lexicon for stressed words, rules for everything else (letters to sound
// segments, syllables and stress, allophones), assimilation across word boundaries. Stateless;
// its tables are built once and only read, so any thread may call it.
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct SpanishG2P {
    enum class Stress { primary, secondary, none };
    enum class SegmentKind { consonant, vowel, glide };

    struct Segment {
        std::string phone;  // one sound; empty for the medial silent h
        SegmentKind kind = SegmentKind::consonant;
        bool accented = false;
        bool operator==(const Segment&) const = default;
    };

    struct Syllable {
        std::vector<std::size_t> onset;
        std::vector<std::size_t> nucleus;  // never empty
        std::vector<std::size_t> coda;
        bool operator==(const Syllable&) const = default;
    };

    struct Token {
        std::string text;
        bool isWord = false;
        bool operator==(const Token&) const = default;
    };

    // Throws KokoroAneError.inputProcessingFailed for a text over FrontendTextLimit.
    // `sentBytes`: see FrontendTextLimit::sent; a text given over FrontendTextLimit::derivedBytes is refused too.
    static std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon,
                                 std::size_t sentBytes = FrontendTextLimit::theText);
    static std::vector<Token> tokenize(std::string_view text);
    static bool isAcronym(std::string_view word);
    static std::string spell(std::string_view word);

    static std::string foldForeign(std::string_view lowerWord);
    static std::vector<Segment> segment(const std::vector<std::string>& letters);

    static std::string phonemizeWord(std::string_view word, Stress stress);
    // Turns the glides that must be syllable peaks into vowels; none without a vowel or glide.
    static std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
    static std::size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                        const std::vector<Syllable>& syllables);
    // The nucleus before the stress mark and from it on.
    static std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments);

    // `previous` is the last sound of the word before (none after a pause or at the start).
    static std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous,
                                       bool firstPhoneOnly);
};

}  // namespace vocalith

#pragma once
// What the converter's two sources share: its tables and the phoneme classes.
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"

#include <string>
#include <string_view>

namespace vocalith {

struct LuxTtsG2p::Tables {
    std::unordered_map<std::string, Row> entries;
    std::unordered_map<std::string, PhraseEntry> phrases;
    std::int64_t maxPhraseLength = 1;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs;
    WordSet verbf;
    WordSet verbsf;
    WordSet nounf;
    WordSet pastf;
    WordSet verbextend;
    WordSet pauseWords;
    WordSet allcapsWords;
    std::unordered_map<std::string, std::string> letters;
};

namespace LuxTtsPhonemes {
// a e i o u æ ɑ ɐ ɔ ə ɛ ɜ ɪ ʊ ʌ ʉ ɒ ɚ ᵻ
bool isVowel(char32_t scalar);
// ˈ and ˌ
bool isStressMark(char32_t scalar);
inline constexpr std::string_view primaryStress = "\xCB\x88";
inline constexpr std::string_view secondaryStress = "\xCB\x8C";
// The word with every "’" read as "'".
std::string foldedApostrophes(std::string_view word);
}  // namespace LuxTtsPhonemes

}  // namespace vocalith

#pragma once
// The StyleTTS2 model's symbol table: the pad symbol, 16 punctuation characters, the Latin letters
// and 108 IPA characters, 177 in all, each with its position as id. A "character" is a grapheme
// cluster compared in NFC: a letter with a combining mark that is not itself in the table is one
// character and has no id.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
extern const std::string_view punctuation;
extern const std::string_view letters;
// 109 code points, 108 characters: U+0027 U+0329 is one.
extern const std::string_view ipaLetters;

const std::vector<std::string>& symbols();
const std::unordered_map<std::string, std::int32_t>& dictionary();
int vocabularySize();

// The ids of the text's characters in order, those without one left out; with prependPad the pad
// id 0 first. Never fails; invalid UTF-8 is read with U+FFFD, which has no id.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

// The characters of the text (grapheme clusters of its UTF-8, repaired when invalid), each in NFC.
std::vector<std::string> nfcCharacters(std::string_view text);

}  // namespace vocalith::StyleTTS2TextCleaner

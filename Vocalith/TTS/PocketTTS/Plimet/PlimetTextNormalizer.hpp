#pragma once
// Turns arbitrary user text into the restricted plain English the Plimet pack reads: quotes and
// dashes folded, most Latin accents removed, symbols, Greek letters, superscripts, star ratings,
// degrees and emoji put into words or spaces, brackets and colons turned into commas, whitespace
// collapsed; then the word-level rewriter. UTF-8 in and out; invalid bytes read as U+FFFD.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vocalith {

namespace PlimetCharTables {

// Letters of the Basic Multilingual Plane whose canonical decomposition starts with an ASCII
// letter, mapped to it, less the accented letters the model reads itself (U+00C0-U+00FC in part,
// U+212B).
const std::unordered_map<char32_t, char32_t>& folds();

}  // namespace PlimetCharTables

namespace PlimetTextNormalizer {

// A prompt of at most this many words gets the longer tail after the end-of-speech mark.
inline constexpr size_t shortPromptWords = 4;
inline constexpr int framesAfterEosShort = 3;
inline constexpr int framesAfterEosLong = 1;

struct TextPrompt {
  std::string text;
  int framesAfterEos = framesAfterEosShort;
};

std::string normalize(std::string_view text);
// A capital first letter, a closing full stop after a letter or digit, and the frame count.
TextPrompt prepareTextPrompt(std::string_view text);

}  // namespace PlimetTextNormalizer

}  // namespace vocalith

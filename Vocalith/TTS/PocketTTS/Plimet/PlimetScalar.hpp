#pragma once
// Scalar-level helpers of the Plimet text front end: its rules look at single code points and
// their neighbours, so text is held as arrays of Unicode scalars. Whitespace is the White_Space
// property throughout.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

namespace PlimetScalar {

bool isWhitespace(char32_t scalar);
bool isAsciiDigit(char32_t scalar);
bool isAsciiLetter(char32_t scalar);
bool isAsciiUpper(char32_t scalar);
// Code points 33-47, 58-64, 91-96 and 123-126.
bool isAsciiPunctuation(char32_t scalar);
bool isAlphabetic(char32_t scalar);
// ASCII letters and digits; above U+007F, Alphabetic or a number category (Nd, Nl, No).
bool isAlphanumeric(char32_t scalar);
std::u32string trimWhitespace(std::u32string_view scalars);
// The maximal runs of non-whitespace scalars.
std::vector<std::u32string> splitWhitespace(std::u32string_view scalars);
// The pieces between separators, empty ones kept: an empty input gives one empty piece.
std::vector<std::u32string> split(std::u32string_view scalars, char32_t separator);
// The scalars as text when all are ASCII.
std::optional<std::string> ascii(std::u32string_view scalars);
// ASCII text as scalars.
std::u32string fromAscii(std::string_view text);
// Invalid bytes become U+FFFD.
std::u32string fromUTF8(std::string_view text);
std::string toUTF8(std::u32string_view scalars);

}  // namespace PlimetScalar

// An output buffer that tidies punctuation as it grows: a "." or "," swallows the whitespace and
// stray ASCII punctuation before it, but not marks that are spoken ('"', "#", "%", "&", "'", "+",
// "@", and "$" after a digit).
struct PlimetStringAppender {
  std::u32string scalars;

  void push(char32_t scalar);
  void pushString(std::u32string_view text);
  void pushString(std::string_view asciiText);
  // One space, unless the buffer is empty or already ends in whitespace.
  void pushWhitespace();
  void trimTrailingWhitespace();
  // Ignoring one final ".", the buffer ends in a standalone "n" or "N".
  bool endsWithN() const;
  // The last non-whitespace scalar is a "1" not preceded by a digit, "," or ".".
  bool endsWithOne() const;
  // The buffer ends in whitespace after an ASCII digit.
  bool endsWithSpacedDigit() const;
};

}  // namespace vocalith

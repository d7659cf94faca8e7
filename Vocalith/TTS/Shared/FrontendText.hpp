#pragma once
// The small UTF-16 text operations the synthesis front end shares: user-perceived characters
// (extended grapheme clusters), their classes, blank trimming and the strict integer parse.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The start of every character of the text, in order, then the text's length.
std::vector<std::size_t> characterBoundaries(std::u16string_view text);

// The first scalar of a non-empty piece of text.
char32_t firstScalar(std::u16string_view text);

// A character is numeric when its first scalar has a numeric type (any Unicode number, not only
// 0–9), a letter when its first scalar is alphabetic.
bool isNumericCharacter(std::u16string_view character);
bool isLetterCharacter(std::u16string_view character);
// Any scalar with the property Emoji or Emoji_Presentation (the digits, "#" and "*" are Emoji).
bool isEmojiCharacter(std::u16string_view character);
// Whether no character of the text is numeric.
bool isNumericFree(std::u16string_view text);

// Horizontal white space: tab and the space separators (Zs).
bool isBlank(char32_t c);
std::u16string_view trimmedOfBlanks(std::u16string_view text);

// An optional "+" or "-", then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parsedInteger(std::u16string_view text);

// Full default lower-casing, no locale.
std::u16string lowercased(std::u16string_view text);

// Every occurrence of `from` replaced by `to`.
std::u16string replacingAll(std::u16string_view text, char16_t from, char16_t to);

}  // namespace vocalith

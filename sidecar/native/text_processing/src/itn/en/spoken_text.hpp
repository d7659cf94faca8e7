#pragma once
// Text helpers shared by the inverse-normalisation classes: Unicode white space,
// full lower-casing with a map back to the original bytes, and word splitting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::itn::en::text {

bool isWhiteSpace(char32_t c);
std::string_view trim(std::string_view s);
// The pieces between runs of white space.
std::vector<std::string_view> splitWords(std::string_view s);
std::string join(const std::vector<std::string_view>& words, std::size_t from = 0,
                 std::size_t to = std::string_view::npos);

// Decodes the scalar value at s[pos]; advances pos. Invalid bytes decode as U+FFFD one byte long.
char32_t decode(std::string_view s, std::size_t& pos);
void appendUtf8(std::string& out, char32_t c);

bool isUppercase(char32_t c);
bool isAlphanumeric(char32_t c);

// Full Unicode lower-casing (İ becomes i + U+0307, so byte lengths may change).
std::string lower(std::string_view s);

// Lower-cased text that remembers where each of its bytes came from, so that a match found in
// the lower-cased text can be cut out of the original in its own letter case.
struct LowerMap {
    std::string lower;
    // origin[i]: offset in the original of the character that produced lower[i];
    // origin[lower.size()] is the original's length.
    std::vector<std::size_t> origin;
    // True where lower[i] begins the lowering of one original character.
    std::vector<bool> boundary;

    explicit LowerMap(std::string_view original);
    // Original byte range of lower[from, to); nullopt when either end splits one character's lowering.
    std::optional<std::pair<std::size_t, std::size_t>> originalRange(std::size_t from, std::size_t to) const;
};

// ASCII-only helpers.
bool isAsciiLetter(char c);
bool isAsciiDigit(char c);
std::string asciiUpper(std::string_view s);

template <class Int>
std::string decimal(Int v) {
    // Works for any signed integer width, including __int128.
    if (v == 0) return "0";
    bool negative = v < 0;
    std::string digits;
    while (v != 0) {
        Int digit = v % 10;
        digits.push_back(static_cast<char>('0' + (digit < 0 ? -digit : digit)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

// Removes suffix from the end of s as often as it repeats there.
std::string_view stripSuffixRepeated(std::string_view s, std::string_view suffix);
std::string_view stripPrefixRepeated(std::string_view s, std::string_view prefix);

}  // namespace textnorm::itn::en::text

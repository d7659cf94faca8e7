#pragma once
// Helpers of the inverse-normalisation classes beyond the shared Unicode ones: lower-casing
// that maps back to the original bytes, word joining and suffix stripping.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::itn::en::text {

// Lower-cased text that remembers where each of its bytes came from, so that a match found in
// the lower-cased text can be cut out of the original in its own letter case even where
// lower-casing changes byte lengths (İ becomes i + U+0307).
struct LowerMap {
    std::string lower;
    // origin[i]: offset in the original of the character that produced lower[i];
    // origin[lower.size()] is the original's length.
    std::vector<std::size_t> origin;
    // True where lower[i] begins the lowering of one original character.
    std::vector<bool> boundary;

    explicit LowerMap(std::string_view original);
    // Original byte range of lower[from, to); nothing when an end splits one character's lowering.
    std::optional<std::pair<std::size_t, std::size_t>> originalRange(std::size_t from, std::size_t to) const;
};

// The stretch of `original` whose lower-casing is to_lower(original)[from, to), in its own letter
// case; nothing when an end falls inside one character's lowering.
std::optional<std::string_view> originalOf(std::string_view original, std::size_t from, std::size_t to);

// The first and the last run of characters between white space (empty for a blank text), and the
// number of such runs; they spare a split where a class only looks at the ends.
std::string_view firstWord(std::string_view s);
std::string_view lastWord(std::string_view s);
// Counting stops once it passes `limit`.
std::size_t wordCount(std::string_view s, std::size_t limit = static_cast<std::size_t>(-1));
// Whether s holds the lower-case ASCII needle, ignoring ASCII letter case (exact for needles
// without "k": no other character lower-cases to an ASCII letter).
bool containsAsciiCi(std::string_view s, std::string_view lowerNeedle);

// words[from, to) joined by single spaces.
std::string join(const std::vector<std::string_view>& words, std::size_t from = 0,
                 std::size_t to = std::string_view::npos);

bool isUppercase(char32_t c);
bool isAlphanumeric(char32_t c);

// Removes the affix from the text as often as it repeats there.
std::string_view stripSuffixRepeated(std::string_view s, std::string_view suffix);
std::string_view stripPrefixRepeated(std::string_view s, std::string_view prefix);

// Plain decimal digits of a signed integer of any width, with "-" when negative.
template <class Int>
std::string decimal(Int v) {
    if (v == 0) return "0";
    const bool negative = v < 0;
    std::string digits;
    while (v != 0) {
        const Int digit = v % 10;
        digits.push_back(static_cast<char>('0' + (digit < 0 ? -digit : digit)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    return std::string(digits.rbegin(), digits.rend());
}

}  // namespace textnorm::itn::en::text

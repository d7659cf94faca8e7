/*
 * Reads a Roman numeral that follows a single word. parse cuts at the first space, has
 * numeral_value turn the rest into a number, and lets the word before it choose between a cardinal
 * and an ordinal. numeral_value accepts loose writings, so the choice also rests on isWellFormed,
 * which writes the value again with standard_numeral and compares the two. Heading words skip that
 * comparison.
 */
#include "sidecar/native/text_processing/src/tn/en/roman.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>

namespace textnorm::tn::en::roman {
namespace {

// Zero marks a character that is no numeral letter; numeral_value gives up when it meets one.
std::int64_t letterValue(char c) {
    switch (c) {
        case 'I':
        case 'i': return 1;
        case 'V':
        case 'v': return 5;
        case 'X':
        case 'x': return 10;
        case 'L':
        case 'l': return 50;
        case 'C':
        case 'c': return 100;
        case 'D':
        case 'd': return 500;
        case 'M':
        case 'm': return 1000;
        default: return 0;
    }
}

// After these words a numeral in either case and in loose writing is accepted, so "part iv"
// becomes "part four". Adding a word here also lifts the standard-writing check for it.
bool isHeadingWord(std::string_view word) {
    const std::string lower = ascii_lower(word);
    for (const std::string_view heading : {"part", "class", "chapter", "article", "section", "paragraph"}) {
        if (lower == heading) return true;
    }
    return false;
}

// Names English follows with the cardinal: "World War II" is "World War two", "Super Bowl LVII"
// "Super Bowl fifty seven"; the numeral must be written in capitals and well formed.
bool isCardinalName(std::string_view word) {
    const std::string lower = ascii_lower(word);
    for (const std::string_view name : {"war", "bowl", "phase", "type", "stage", "level", "grade", "act", "scene",
                                        "volume", "book", "episode", "season", "round", "title", "mark", "appendix"}) {
        if (lower == name) return true;
    }
    return false;
}

// One capital and then only a to z: "Henry" passes, while "A", "NASA" and names with a hyphen or
// an accented letter do not.
bool isCapitalised(std::string_view word) {
    if (word.size() < 2 || word.front() < 'A' || word.front() > 'Z') return false;
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] < 'a' || word[i] > 'z') return false;
    }
    return true;
}

// The standard writing of the value, all in capitals or all in lower case.
bool isWellFormed(std::string_view numeral, std::int64_t value) {
    // "IIII" has the value 4, which is written "IV", so it fails. Mixed case such as "Iv" fails
    // too, and so does a value outside 1 to 3999.
    const auto standard = standard_numeral(value);
    if (!standard) return false;
    return numeral == *standard || numeral == ascii_lower(*standard);
}

}  // namespace

std::optional<std::int64_t> numeral_value(std::string_view numeral) {
    if (numeral.empty()) return std::nullopt;
    std::int64_t total = 0;
    std::int64_t largest = 0;
    // Testing before the decrement lets the unsigned index count down to 0 without wrapping. "XIV"
    // runs as V: 5, I: 5 - 1 = 4, X: 4 + 10 = 14. Equal letters add, because only a strictly
    // smaller one subtracts.
    for (std::size_t i = numeral.size(); i-- > 0;) {
        const std::int64_t value = letterValue(numeral[i]);
        if (value == 0) return std::nullopt;
        // A text long enough to leave 64 bits cannot be held in memory (2^63 / 1000 letters).
        if (value < largest) {
            total -= value;
        } else {
            total += value;
            largest = value;
        }
    }
    return total;
}

std::optional<std::string> standard_numeral(std::int64_t value) {
    if (value < 1 || value > 3999) return std::nullopt;
    // Must stay in falling order with the two-letter parts in their places, because the loop below
    // takes the largest part that fits. Without the 4 and 9 forms, 9 would come out as "VIIII".
    static constexpr std::array<std::pair<std::int64_t, std::string_view>, 13> kParts{{
        {1000, "M"},
        {900, "CM"},
        {500, "D"},
        {400, "CD"},
        {100, "C"},
        {90, "XC"},
        {50, "L"},
        {40, "XL"},
        {10, "X"},
        {9, "IX"},
        {5, "V"},
        {4, "IV"},
        {1, "I"},
    }};
    std::string out;
    for (const auto& [part, letters] : kParts) {
        // 1994 gives "M" (994 left), "CM" (94), "XC" (4) and "IV", so "MCMXCIV".
        while (value >= part) {
            out += letters;
            value -= part;
        }
    }
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    // Everything after the first space has to be the numeral. The text must therefore hold one
    // word and its numeral: "World War II" would leave "War II", which numeral_value refuses at
    // the space.
    const std::size_t space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view word = s.substr(0, space);
    const std::string_view numeral = trim(s.substr(space + 1));
    const auto total = numeral_value(numeral);
    if (!total) return std::nullopt;
    if (isHeadingWord(word)) {
        // Loose numerals still read ("Part IIII"), but "IIIIIIV" would be "minus one".
        if (*total < 1) return std::nullopt;
        return std::string(word) + " " + number_to_words(*total);
    }
    if (isCardinalName(word)) {
        // isWellFormed also lets lower case through, so the second test insists on capitals: "book
        // mix" stays as it is, though "mix" is a proper writing of 1009. The dereference relies on
        // the first test, which has shown that a standard writing exists.
        if (!isWellFormed(numeral, *total) || numeral != *standard_numeral(*total)) return std::nullopt;
        return std::string(word) + " " + number_to_words(*total);
    }
    // A single letter is not enough after an ordinary capitalised word, so "Then I" is not read as
    // an ordinal.
    if (numeral.size() > 1 && isCapitalised(word) && isWellFormed(numeral, *total)) {
        return std::string(word) + " " + ordinal::number_to_ordinal_words(*total);
    }
    return std::nullopt;
}

}  // namespace textnorm::tn::en::roman

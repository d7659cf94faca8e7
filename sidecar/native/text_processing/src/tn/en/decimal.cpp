/*
 * Reads a number that has a decimal point or a scale ending, in two steps: splitScale cuts the
 * scale off the end, then parse says the number and appends the scale as it was written. With a
 * point, the integer part is read as a 64-bit cardinal and the fraction is spelled digit by digit.
 * Without a point a scale is required.
 */
#include "sidecar/native/text_processing/src/tn/en/decimal.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <cstdint>

namespace textnorm::tn::en::decimal {
namespace {

constexpr std::array<std::string_view, 6> kScaleWords{"thousand", "million",     "billion",
                                                      "trillion", "quadrillion", "quintillion"};
constexpr std::string_view kScaleLetters = "KMBGT";

// Removes White_Space at the end only.
struct Split {
    // Both members are views into the text given to splitScale, and an empty scale means that none
    // was found.
    std::string_view number;
    std::string_view scale;
};

Split splitScale(std::string_view s) {
    for (const std::string_view word : kScaleWords) {
        if (!s.ends_with(word)) continue;
        const std::string_view number = trim_end(s.substr(0, s.size() - word.size()));
        // A scale word with no number before it is not split off: "million" alone comes back with
        // an empty scale, and parse refuses it.
        if (!number.empty()) return {number, s.substr(s.size() - word.size())};
    }
    // A letter scale stands apart from the number: "2.5K" is no "2.5 K".
    if (s.size() >= 3 && kScaleLetters.find(s.back()) != std::string_view::npos && s[s.size() - 2] == ' ') {
        const std::string_view number = trim_end(s.substr(0, s.size() - 1));
        if (!number.empty()) return {number, s.substr(s.size() - 1)};
    }
    return {s, {}};
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    const auto [number, scale] = splitScale(s);
    std::string reading;
    const std::size_t dot = number.find('.');
    if (dot != std::string_view::npos) {
        std::string_view integer = number.substr(0, dot);
        const std::string_view fraction = number.substr(dot + 1);
        const bool negative = integer.starts_with('-');
        // The sign is taken off and kept apart because a zero integer part would lose it: "-0.5"
        // gives "minus zero point five".
        if (negative) integer.remove_prefix(1);
        // The fraction needs digits and nothing else, so "5." and "1.2.3" are refused. The integer
        // part may be empty: ".5" gives "point five".
        if (!is_ascii_digits(fraction) || (!integer.empty() && !is_ascii_digits(integer))) return std::nullopt;
        if (negative) reading = "minus ";
        if (integer.empty()) {
            reading += "point ";
        } else {
            const auto value = parse_i64_digits(integer);
            if (!value) return std::nullopt;
            reading += number_to_words(*value);
            reading += " point ";
        }
        reading += spell_digits(fraction);
    } else {
        if (scale.empty()) return std::nullopt;
        const bool negative = number.starts_with('-');
        const auto value = parse_signed_i64(number, false);
        if (!value) return std::nullopt;
        if (negative) {
            // "-0 million" keeps its sign; other negatives carry it in their words.
            reading = *value == 0 ? "minus zero" : number_to_words(*value);
        } else {
            reading = number_to_words(*value);
        }
    }
    if (!scale.empty()) {
        reading += ' ';
        reading += scale;
    }
    return reading;
}

}  // namespace textnorm::tn::en::decimal

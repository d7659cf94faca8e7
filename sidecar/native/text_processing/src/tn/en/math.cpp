/*
 * Reads an equation piece by piece. parse puts spaces around each operator character, splits the
 * result at white space and speaks every piece by itself, without checking that operators and
 * operands alternate. One piece that is no operator, number or plain word drops the whole reading.
 */
#include "sidecar/native/text_processing/src/tn/en/math.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <vector>

namespace textnorm::tn::en::math {
namespace {

std::string_view operatorWord(std::string_view word) {
    if (word == "*") return "times";
    if (word == "+") return "plus";
    if (word == "-") return "minus";
    if (word == "/") return "divided by";
    if (word == "=") return "equals";
    return {};
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    // The equals sign is what marks an equation: "2+2" alone gives nothing.
    if (s.find('=') == std::string_view::npos) return std::nullopt;
    // Spaced operators split apart, so a sign glued to its number ("=-3") is read as "minus".
    std::string spaced;
    // Three bytes per character covers the worst case, a text made of operators alone.
    spaced.reserve(s.size() * 3);
    for (const char c : s) {
        if (c == '=' || c == '+' || c == '-' || c == '*' || c == '/') {
            spaced += ' ';
            spaced += c;
            spaced += ' ';
        } else {
            spaced += c;
        }
    }
    std::string out;
    for (const std::string_view word : split_white_space(spaced)) {
        if (!out.empty()) out += ' ';
        if (const std::string_view spoken = operatorWord(word); !spoken.empty()) {
            out += spoken;
        } else if (is_ascii_digits(word)) {
            const auto value = parse_i64_digits(word);
            // Digits that do not fit the 64-bit parse reject the equation instead of being cut
            // short.
            if (!value) return std::nullopt;
            out += number_to_words(*value);
        } else if (is_ascii_word(word)) {
            out += word;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace textnorm::tn::en::math

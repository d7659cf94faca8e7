/*
 * Writes a number said with "point", or a number followed by a scale word, in digits. parse cuts
 * off a trailing scale word, has the part before it read as a decimal or a whole number, and puts
 * the scale word back as a word instead of multiplying. parse_point_decimal handles the sign and
 * the integer part and leaves the words after "point" to fractionDigits.
 */
#include "sidecar/native/text_processing/src/itn/en/decimal.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <unordered_map>

namespace textnorm::itn::en::decimal {
namespace {

// The table position gives the value: "forty" is at index 2, so 20 + 10 * 2 = 40. Zero means the
// word is no tens word.
int tensValue(std::string_view word) {
    static constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty",  "forty",  "fifty",
                                                           "sixty",  "seventy", "eighty", "ninety"};
    for (std::size_t i = 0; i < kTens.size(); ++i)
        if (word == kTens[i]) return static_cast<int>(20 + 10 * i);
    return 0;
}

// The digits after "point". Digit words give one digit each; a tens word followed by a digit
// word from one to nine is one two-digit group ("twenty five" -> "25", never "205"); any other
// word gives the digits of its own value.
std::optional<std::string> fractionDigits(std::string_view fractionText) {
    const auto words = split_white_space(fractionText);
    std::string digits;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (const auto digit = cardinal::single_digit_char(words[i])) {
            digits.push_back(*digit);
            continue;
        }
        if (const int tens = tensValue(words[i]); tens != 0 && i + 1 < words.size()) {
            // A zero word does not join the tens word, so "twenty oh" gives "20" and then "0",
            // together "200".
            if (const auto unit = cardinal::single_digit_char(words[i + 1]); unit && *unit != '0') {
                digits.append(std::to_string(tens + (*unit - '0')));
                ++i;
                continue;
            }
        }
        // Words are read one at a time, so "fifteen" adds "15". One unreadable word refuses the
        // whole decimal.
        const auto value = cardinal::words_to_number(words[i]);
        if (!value) return std::nullopt;
        digits.append(text::decimal(*value));
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

}  // namespace

std::optional<std::string> parse_point_decimal(std::string_view text) {
    bool negative = false;
    if (text.size() >= 6 && text.starts_with("minus ")) {
        negative = true;
        text.remove_prefix(6);
    } else if (text.size() >= 9 && text.starts_with("negative ")) {
        negative = true;
        text.remove_prefix(9);
    }
    std::string integerDigits;
    std::string_view fractionText;
    // With nothing said before "point" the integer part stays empty, so "point five" becomes ".5"
    // without a leading zero.
    if (text.size() >= 6 && text.starts_with("point ")) {
        fractionText = text.substr(6);
    } else {
        // The first " point " splits the text. A second one lands in the fraction, where "point"
        // is no number word, so "one point two point three" is refused.
        const std::size_t at = text.find(" point ");
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view integerText = text.substr(0, at);
        fractionText = text.substr(at + 7);
        if (!integerText.empty()) {
            const auto value = cardinal::words_to_number(integerText);
            if (!value) return std::nullopt;
            integerDigits = text::decimal(*value);
        }
    }
    const auto digits = fractionDigits(fractionText);
    if (!digits) return std::nullopt;
    return (negative ? "-" : "") + integerDigits + "." + *digits;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Every reading says "point" or ends in a scale word.
    if (quick_refusal::enabled() && !text::containsAsciiCi(trimmed, "point")) {
        const std::string last = to_lower(text::lastWord(trimmed));
        if (!last.ends_with("illion") && !last.ends_with("thousand")) return std::nullopt;
    }
    const std::string lowerText = to_lower(trimmed);
    const std::string_view lower = lowerText;

    // The byte length of the scale word at the end; zero means there is none.
    std::size_t suffixLength = 0;
    if (lower.ends_with("trillion"))
        suffixLength = 8;
    else if (lower.size() >= 7 && (lower.ends_with("billion") || lower.ends_with("million")))
        suffixLength = 7;
    else if (lower.ends_with("thousand"))
        suffixLength = 8;

    if (suffixLength != 0) {
        const std::string_view prefix = trim(lower.substr(0, lower.size() - suffixLength));
        // The scale word is copied from the input to keep its casing. Offsets in the lower-case
        // text need mapping back, because lower-casing can change byte lengths.
        const std::string_view scale = text::originalOf(trimmed, lower.size() - suffixLength, lower.size())
                                           .value_or(lower.substr(lower.size() - suffixLength));
        // "two point five million" reads "two point five" as "2.5" and gives "2.5 million"; "five
        // million" gives "5 million". If the prefix cannot be read, the whole text is tried as a
        // point decimal below.
        std::optional<std::string> number;
        // "point five million" has no integer part but is the same kind of decimal.
        if (prefix.find(" point ") != std::string_view::npos || prefix.starts_with("point "))
            number = parse_point_decimal(prefix);
        else if (const auto value = cardinal::words_to_number(prefix))
            number = text::decimal(*value);
        if (number) return *number + " " + std::string(scale);
    }
    return parse_point_decimal(lower);
}

}  // namespace textnorm::itn::en::decimal

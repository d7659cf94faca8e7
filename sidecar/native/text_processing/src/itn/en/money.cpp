/*
 * Turns spoken amounts of money into a sign with digits, or digits with a currency word. parse
 * lower-cases the text and offers it to one helper after another: large won, yen and yuan amounts,
 * scaled dollars, dollars with a point, dollars with cents, plain dollars and cents alone. The
 * first helper to return a value wins, and one that returns nothing leaves the text to the next.
 * Helpers for narrower wordings come first, because plainDollars accepts whatever stands before
 * "dollars" as a count.
 */
#include "sidecar/native/text_processing/src/itn/en/money.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <vector>

namespace textnorm::itn::en::money {
namespace {

// Scale words are kept in the output instead of being multiplied out, so "five million dollars" is
// written "$5 million".
constexpr std::array<std::string_view, 3> kScales{"trillion", "billion", "million"};

// Pads to two places, so five cents after the point reads "05" and not "5". Callers refuse counts
// above 99 first.
std::string cents2(__int128 cents) {
    std::string digits = text::decimal(cents);
    return digits.size() < 2 ? "0" + digits : digits;
}

// "$D.CC" for dollars and cents read from words; cents are hundredths, so 100 or more is no amount.
std::optional<std::string> dollarsAndCents(std::string_view dollarText, std::string_view centsText) {
    const auto dollars = cardinal::words_to_number(dollarText);
    const auto cents = cardinal::words_to_number(centsText);
    if (!dollars || !cents || *cents > 99) return std::nullopt;
    return "$" + text::decimal(*dollars) + "." + cents2(*cents);
}

// A decimal amount "n point d" with digit words after the point.
std::optional<std::pair<std::string, std::string>> pointAmount(std::string_view integerText,
                                                               std::string_view digitText) {
    const auto integer = cardinal::words_to_number(integerText);
    const auto digits = parse_decimal_digits(digitText);
    // A blank digit text yields an empty string, not a missing value, so it needs its own check.
    if (!integer || !digits || digits->empty()) return std::nullopt;
    return std::pair{text::decimal(*integer), *digits};
}

// Reads an amount only when a scale word stands before the currency, so "five yen" is left alone.
// A currency with a sign takes whole counts only, as in "two million won" to "₩2 million"; the
// other path also accepts a decimal count and writes the word "yuan" at the end.
std::optional<std::string> wonYenYuan(std::string_view lower) {
    struct Currency {
        std::string_view word;
        std::string_view sign;
    };
    constexpr std::array<Currency, 3> kCurrencies{{{"won", "\u20A9"}, {"yen", "\u00A5"}, {"yuan", ""}}};
    for (const auto& currency : kCurrencies) {
        for (const auto scale : kScales) {
            const std::string suffix = " " + std::string(scale) + " " + std::string(currency.word);
            if (!lower.ends_with(suffix)) continue;
            const std::string_view count = text::stripSuffixRepeated(lower, suffix);
            if (!currency.sign.empty()) {
                if (const auto n = cardinal::words_to_number(count))
                    return std::string(currency.sign) + text::decimal(*n) + " " + std::string(scale);
                return std::nullopt;
            }
            if (count.find(" point ") != std::string_view::npos) {
                const auto pieces = split_all(count, " point ");
                // Exactly one spoken point is allowed; "one point two point three" makes three
                // pieces and is refused.
                if (pieces.size() != 2) return std::nullopt;
                if (const auto amount = pointAmount(pieces[0], pieces[1]))
                    return amount->first + "." + amount->second + " " + std::string(scale) + " yuan";
                return std::nullopt;
            }
            if (const auto n = cardinal::words_to_number(count))
                return text::decimal(*n) + " " + std::string(scale) + " yuan";
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Takes both forms of the text: lower for matching, and trimmed so the scale word keeps its
// spelling, as in "Five Million dollars" to "$5 Million".
std::optional<std::string> scaledDollars(std::string_view lower, std::string_view trimmed) {
    for (const auto scale : kScales) {
        const std::string suffix = " " + std::string(scale) + " dollars";
        if (!lower.ends_with(suffix)) continue;
        // The added 1 skips the space that begins the suffix. In "five million dollars" the text
        // has 20 characters and the suffix 16, so the scale starts at 5.
        const std::size_t scaleAt = lower.size() - suffix.size() + 1;
        const std::string written(text::originalOf(trimmed, scaleAt, scaleAt + scale.size()).value_or(scale));
        const std::string_view count = lower.substr(0, lower.size() - suffix.size());
        if (count.find(" point ") != std::string_view::npos) {
            const auto pieces = split_all(count, " point ");
            if (pieces.size() != 2) return std::nullopt;
            if (const auto amount = pointAmount(pieces[0], pieces[1]))
                return "$" + amount->first + "." + amount->second + " " + written;
            return std::nullopt;
        }
        if (const auto n = cardinal::words_to_number(count)) return "$" + text::decimal(*n) + " " + written;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> pointDollars(std::string_view lower) {
    if (lower.size() >= 8 && lower.ends_with(" dollars") && lower.find(" point ") != std::string_view::npos) {
        const std::string_view rest = text::stripSuffixRepeated(lower, " dollars");
        const std::size_t at = rest.find(" point ");
        // The point can vanish along with the suffix: "five point dollars" leaves "five point",
        // which no longer holds " point " with a space on both sides.
        if (at == std::string_view::npos) return std::nullopt;
        if (const auto amount = pointAmount(rest.substr(0, at), rest.substr(at + 7)))
            return "$" + amount->first + "." + amount->second;
        return std::nullopt;
    }
    // The minimum of 14 is the length of "point " plus " dollars". In "point dollars", 13
    // characters long, the two share one space, and the length computed below would wrap around.
    // The result has no leading zero: "point five dollars" gives "$.5".
    if (lower.size() >= 14 && lower.starts_with("point ") && lower.ends_with(" dollars")) {
        const auto digits = parse_decimal_digits(lower.substr(6, lower.size() - 6 - 8));
        if (digits && !digits->empty()) return "$." + *digits;
    }
    return std::nullopt;
}

std::optional<std::string> withCents(std::string_view lower) {
    // The longest separator comes first because it ends in " dollars and "; matching that one
    // first would leave "five united states" as the dollar count.
    constexpr std::array<std::string_view, 3> kSeparators{" united states dollars and ", " dollar and ",
                                                          " dollars and "};
    for (const auto separator : kSeparators) {
        const std::size_t at = lower.find(separator);
        if (at == std::string_view::npos) continue;
        const std::string_view dollarText = lower.substr(0, at);
        std::string_view rest = lower.substr(at + separator.size());
        // The size check makes sure the ending lies inside rest and does not borrow the
        // separator's space, as it would in "five dollars and cents".
        const bool endsCents = rest.size() >= 6 && lower.ends_with(" cents");
        const bool endsCent = rest.size() >= 5 && lower.ends_with(" cent");
        if (!endsCents && !endsCent) continue;
        rest = text::stripSuffixRepeated(text::stripSuffixRepeated(rest, " cents"), " cent");
        return dollarsAndCents(dollarText, rest);
    }
    const std::size_t at = lower.find(" dollars ");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view dollarText = lower.substr(0, at);
    // "five dollars and fifty": the cents may follow an "and".
    std::string_view rest = lower.substr(at + 9);
    if (rest.starts_with("and ")) rest.remove_prefix(4);
    // With "cents" spoken, dollarsAndCents refuses only counts above 99: "five dollars twenty
    // cents" becomes "$5.20".
    if (rest.size() > 5 && lower.ends_with(" cents"))
        return dollarsAndCents(dollarText, rest.substr(0, rest.size() - 6));
    const auto dollars = cardinal::words_to_number(dollarText);
    const auto cents = cardinal::words_to_number(rest);
    // Without the word "cents" the trailing number must be 1 to 99, so a zero is refused here
    // although dollarsAndCents would accept it.
    if (!dollars || !cents || *cents < 1 || *cents > 99) return std::nullopt;
    return "$" + text::decimal(*dollars) + "." + cents2(*cents);
}

std::optional<std::string> plainDollars(std::string_view lower) {
    if (lower == "one dollar") return "$1";
    std::string_view rest;
    if (lower.ends_with(" dollars"))
        rest = text::stripSuffixRepeated(lower, " dollars");
    else if (lower.size() > 6 && lower.ends_with(" dollar"))
        rest = text::stripSuffixRepeated(lower, " dollar");
    else
        return std::nullopt;
    // Uses the money reader, not the plain number reader, so "five fifty dollars" becomes "$550".
    if (const auto n = parse_money_number(rest)) return "$" + text::decimal(*n);
    return std::nullopt;
}

// The singular is accepted only in "one cent"; other counts need "cents", and amounts of a dollar
// or more are refused.
std::optional<std::string> onlyCents(std::string_view lower) {
    if (lower == "one cent") return "$0.01";
    if (lower.size() < 6 || !lower.ends_with(" cents")) return std::nullopt;
    const auto cents = cardinal::words_to_number(text::stripSuffixRepeated(lower, " cents"));
    if (!cents || *cents > 99) return std::nullopt;
    return "$0." + cents2(*cents);
}

}  // namespace

// Each word must stand for one digit, and a single failure refuses the whole text. Digits stay
// text, so trailing zeros survive.
std::optional<std::string> parse_decimal_digits(std::string_view text) {
    std::string digits;
    for (const auto word : split_white_space(text)) {
        const auto digit = cardinal::single_digit_char(word);
        if (!digit) return std::nullopt;
        digits.push_back(*digit);
    }
    return digits;
}

// Tries the spoken shortcuts first, "hundred" after a small count and then a digit before a
// two-digit number, and falls back to the plain number reader when neither fits.
std::optional<__int128> parse_money_number(std::string_view text) {
    const auto tokens = split_white_space(text);
    if (tokens.size() >= 2 && tokens.back() == "hundred") {
        // Only a count below a hundred multiplies: "one thousand five hundred" is 1500, not 100500.
        if (const auto v = cardinal::words_to_number(text::join(tokens, 0, tokens.size() - 1)); v && *v < 100)
            return *v * 100;
    }
    if (tokens.size() >= 2) {
        const auto first = cardinal::single_digit_char(tokens[0]);
        if (first && *first != '0') {
            // The rest must be 10 to 99 to fill the two lower places: "five fifty" is 5 * 100 + 50
            // = 550, while "five five" is not joined this way.
            if (const auto r = cardinal::words_to_number(text::join(tokens, 1)); r && *r >= 10 && *r <= 99)
                return (*first - '0') * 100 + *r;
        }
    }
    return cardinal::words_to_number(text);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Every reading holds "dollar" or ends in a currency word.
    const std::string last = to_lower(text::lastWord(trimmed));
    if (quick_refusal::enabled() && !text::containsAsciiCi(trimmed, "dollar") && !last.ends_with("won") &&
        !last.ends_with("yen") && !last.ends_with("yuan") && !last.ends_with("cent") && !last.ends_with("cents"))
        return std::nullopt;
    const std::string lowerText = to_lower(trimmed);
    const std::string_view lower = lowerText;
    // plainDollars would otherwise strip the plural and read this as one dollar.
    if (lower == "one dollars") return std::nullopt;
    if (auto r = wonYenYuan(lower)) return r;
    if (auto r = scaledDollars(lower, trimmed)) return r;
    if (auto r = pointDollars(lower)) return r;
    if (auto r = withCents(lower)) return r;
    if (auto r = plainDollars(lower)) return r;
    return onlyCents(lower);
}

}  // namespace textnorm::itn::en::money

/*
 * Reads digits with a written suffix and turns cardinal words into ordinal ones. parse cuts off
 * the last two letters, gets the value of what is left and compares the written suffix with the
 * one suffix_for works out. If they agree, the value goes through number_to_words and then
 * cardinal_to_ordinal, which changes the last word only. If not, the number and the written suffix
 * are spoken side by side.
 */
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>
#include <vector>

namespace textnorm::tn::en::ordinal {
namespace {

// Matched against the whole last word. A word missing here falls through to a plain "th", so
// without its entry "twenty" would become "twentyth".
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kIrregular{{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"four", "fourth"},
    {"five", "fifth"},
    {"six", "sixth"},
    {"seven", "seventh"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"ten", "tenth"},
    {"eleven", "eleventh"},
    {"twelve", "twelfth"},
    {"thirteen", "thirteenth"},
    {"fourteen", "fourteenth"},
    {"fifteen", "fifteenth"},
    {"sixteen", "sixteenth"},
    {"seventeen", "seventeenth"},
    {"eighteen", "eighteenth"},
    {"nineteen", "nineteenth"},
    {"twenty", "twentieth"},
    {"thirty", "thirtieth"},
    {"forty", "fortieth"},
    {"fifty", "fiftieth"},
    {"sixty", "sixtieth"},
    {"seventy", "seventieth"},
    {"eighty", "eightieth"},
    {"ninety", "ninetieth"},
    {"hundred", "hundredth"},
    {"thousand", "thousandth"},
    {"million", "millionth"},
    {"billion", "billionth"},
    {"trillion", "trillionth"},
}};

}  // namespace

std::string cardinal_to_ordinal(std::string_view words) {
    const std::vector<std::string_view> parts = split_white_space(words);
    // Must come before the loop, since back() on an empty vector is undefined.
    if (parts.empty()) return std::string(words);
    for (const auto& [cardinal, ordinal] : kIrregular) {
        if (parts.back() != cardinal) continue;
        std::string out;
        // The words are rejoined with single spaces, so uneven spacing in the input is lost here,
        // while the "th" fallback below keeps it.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            out += parts[i];
            out += ' ';
        }
        out += ordinal;
        return out;
    }
    return std::string(words) + "th";
}

std::string number_to_ordinal_words(std::int64_t n) { return cardinal_to_ordinal(number_to_words(n)); }

std::string_view suffix_for(std::uint64_t value) {
    const std::uint64_t lastTwo = value % 100;
    // 11 to 13 take "th" in spite of their last digit: 111 leaves 11 and gives "th", but 121
    // leaves 21 and goes on to "st".
    if (lastTwo >= 11 && lastTwo <= 13) return "th";
    switch (value % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    // Keeps the unsigned size() - 2 below from wrapping round.
    if (s.size() < 2) return std::nullopt;
    const std::string_view written = s.substr(s.size() - 2);
    if (written != "st" && written != "nd" && written != "rd" && written != "th") return std::nullopt;
    const std::string digits = remove_commas(s.substr(0, s.size() - 2));
    const auto value = parse_i64_digits(digits);
    if (!value) return std::nullopt;
    if (written == suffix_for(static_cast<std::uint64_t>(*value))) return number_to_ordinal_words(*value);
    // Above 99 the digits are spelled one by one, with the commas already removed: "1,001th"
    // becomes "one zero zero one th".
    std::string number = *value <= 99 ? number_to_words(*value) : spell_digits(digits);
    return number + " " + std::string(written);
}

}  // namespace textnorm::tn::en::ordinal

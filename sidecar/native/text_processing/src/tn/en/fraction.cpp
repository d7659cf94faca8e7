/*
 * Turns written fractions into words. parse first answers a fixed list of pairs that are read as
 * two plain numbers, then closes the spaces around the slash, so that a space still left can only
 * divide a whole number from its fraction. The pair itself goes to parse_simple, which picks the
 * denominator word. A piece that does not read as a number ends the whole reading with nothing.
 */
#include "sidecar/native/text_processing/src/tn/en/fraction.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <cstdint>

namespace textnorm::tn::en::fraction {
namespace {

bool isOrdinalSuffix(std::string_view two) {
    return equals_ascii_ci(two, "st") || equals_ascii_ci(two, "nd") || equals_ascii_ci(two, "rd") ||
           equals_ascii_ci(two, "th");
}

// The denominator word for a numerator other than the "a half" case.
std::string denominatorWord(std::int64_t numerator, std::int64_t denominator) {
    // Only the value 1 takes the singular, so 0/4 ends in "quarters" just as 3/4 does.
    const bool one = numerator == 1;
    switch (denominator) {
        case 2: return one ? "half" : "halves";
        case 3: return one ? "third" : "thirds";
        case 4: return one ? "quarter" : "quarters";
        default: {
            std::string word = ordinal::number_to_ordinal_words(denominator);
            if (!one) word += 's';
            return word;
        }
    }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    // `from` must not be empty: it would match at every position and pos would never advance.
    for (std::size_t pos = 0; pos < s.size();) {
        if (s.substr(pos).starts_with(from)) {
            out += to;
            pos += from.size();
        } else {
            out += s[pos++];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_simple(std::string_view text, bool follows_whole) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto numerator = parse_signed_i64(trim(text.substr(0, slash)), true);
    if (!numerator) return std::nullopt;
    std::string_view below = trim(text.substr(slash + 1));
    // The suffix goes only when digits stand before it: "16th" becomes "16", while a bare "th" is
    // kept and fails to parse below.
    if (below.size() > 2 && isOrdinalSuffix(below.substr(below.size() - 2)) &&
        is_ascii_digits(below.substr(0, below.size() - 2))) {
        below.remove_suffix(2);
    }
    const auto denominator = parse_signed_i64(below, true);
    if (!denominator) return std::nullopt;
    // Handled before denominatorWord, which would build an ordinal for 1: "5/1" reads "five over
    // one".
    if (*denominator == 1) return number_to_words(*numerator) + " over one";
    if (*numerator == 1 && follows_whole && *denominator == 2) return "a half";
    return number_to_words(*numerator) + " " + denominatorWord(*numerator, *denominator);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.find('/') == std::string_view::npos) return std::nullopt;
    // Pairs English says as two numbers, never as a fraction: "open 24/7", "the 80/20 rule".
    for (const std::string_view pair : {"24/7", "24/365", "50/50", "60/40", "70/30", "80/20", "90/10", "20/20"}) {
        // The match is exact and runs before spaces are closed, so "24 / 7" goes on as an ordinary
        // fraction.
        if (trimmed != pair) continue;
        const std::size_t slash = pair.find('/');
        // Both dereferences rely on each listed pair being digits, one slash, digits; a new entry
        // must keep that form.
        return number_to_words(*parse_signed_i64(pair.substr(0, slash), true)) + " " +
               number_to_words(*parse_signed_i64(pair.substr(slash + 1), true));
    }
    // The space before the slash goes first, then the one after: "3 / 4", "3/ 4", "3/4". Without
    // this the search below would take 3 for a whole number.
    const std::string s = replaceAll(replaceAll(trimmed, " /", "/"), "/ ", "/");
    const std::size_t space = s.find(' ');
    if (space == std::string::npos) return parse_simple(s, false);
    const std::string_view view(s);
    const auto whole = parse_signed_i64(trim(view.substr(0, space)), true);
    if (!whole) return std::nullopt;
    auto part = parse_simple(trim(view.substr(space + 1)), true);
    if (!part) return std::nullopt;
    return number_to_words(*whole) + " and " + *part;
}

}  // namespace textnorm::tn::en::fraction

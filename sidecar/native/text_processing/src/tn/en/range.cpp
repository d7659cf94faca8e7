/*
 * Reads two values joined by a sign as one phrase with "to", "plus" or "by", and a decade or year
 * after "mid-". parse tries the "mid-" prefix, then "+", "x" and "-", in that order. A hyphen
 * leads to parseDash, which works out what kind of values stand on the two sides. The sides are
 * read by the parsers of the other classes, and joined gives a phrase only when both of them could
 * be read.
 */
#include "sidecar/native/text_processing/src/tn/en/range.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/tn/en/date.hpp"
#include "sidecar/native/text_processing/src/tn/en/measure.hpp"
#include "sidecar/native/text_processing/src/tn/en/money.hpp"
#include "sidecar/native/text_processing/src/tn/en/time.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <utility>

namespace textnorm::tn::en::range {
namespace {

using Sides = std::pair<std::string_view, std::string_view>;

// Both trimmed sides around the first `separator`, when neither is empty.
std::optional<Sides> splitAtFirst(std::string_view s, char separator) {
    // Only the first separator cuts, so "1-2-3" gives "1" and "2-3". Both sides are views into the
    // caller's text and must not outlive it.
    const std::size_t at = s.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view left = trim(s.substr(0, at));
    const std::string_view right = trim(s.substr(at + 1));
    if (left.empty() || right.empty()) return std::nullopt;
    return Sides{left, right};
}

// Compares prefixes rather than single characters, because the signs other than "$" take more than
// one byte in UTF-8.
bool startsWithCurrency(std::string_view s) {
    for (const std::string_view sign : {"$", "\u00A3", "\u00A5", "\u20A9", "\u20AC"}) {
        if (s.starts_with(sign)) return true;
    }
    return false;
}

// "1980s", "'80s".
bool isDecade(std::string_view s) {
    // The length test needs at least one digit before the "s", and also keeps back() off an empty
    // view.
    if (s.starts_with('\'')) s.remove_prefix(1);
    return s.size() >= 2 && s.back() == 's' && is_ascii_digits(s.substr(0, s.size() - 1));
}

// One unread side drops the whole phrase, so half a range is never spoken.
std::optional<std::string> joined(const std::optional<std::string>& left, std::string_view separator,
                                  const std::optional<std::string>& right) {
    if (!left || !right) return std::nullopt;
    return *left + std::string(separator) + *right;
}

std::optional<std::string> parseDash(std::string_view left, std::string_view right) {
    // Two amounts settle the matter: if either fails to read, the later branches are not tried.
    // With a sign on the left only, as in "$5-10", the text goes on to the tests below.
    if (startsWithCurrency(left) && startsWithCurrency(right)) {
        return joined(money::parse(left), " to ", money::parse(right));
    }
    {
        // The right side is parsed only when the left is a time. Bare numbers pass on from here,
        // since time::parse wants a colon or a day half: "9am-5pm" becomes "nine AM to five PM",
        // while "2-3" reaches the last line.
        const auto from = time::parse(left);
        const auto to = from ? time::parse(right) : std::nullopt;
        if (from && to) return joined(from, " to ", to);
    }
    // The unit is looked for on the right side only; the left must then be a plain number.
    if (const auto measure = measure::parse(right)) return joined(cardinal::parse(left), " to ", measure);
    if (isDecade(left) && isDecade(right)) return joined(date::parse(left), " to ", date::parse(right));
    // Four digits on the left are taken as a year. They fit 32 bits, so the results can be
    // dereferenced unchecked. A right side of another length is a plain number: "1990-95" becomes
    // "nineteen ninety to ninety five".
    if (left.size() == 4 && is_ascii_digits(left) && is_ascii_digits(right)) {
        const std::string from = date::verbalize_year(*parse_u32_digits(left));
        if (right.size() == 4) return from + " to " + date::verbalize_year(*parse_u32_digits(right));
        return joined(from, " to ", cardinal::parse(right));
    }
    // Three digits and four are a local telephone number, left to the telephone class.
    if (left.size() == 3 && right.size() == 4 && is_ascii_digits(left) && is_ascii_digits(right)) return std::nullopt;
    // A bare hyphen tells a synthesiser nothing: "2-3 volunteers" is said "two to three".
    return joined(cardinal::parse(left), " to ", cardinal::parse(right));
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    // Comes before the hyphen split, which would otherwise try to read "mid" as the left value.
    if (t.size() > 3 && t.starts_with("mid-")) {
        const auto date = date::parse(t.substr(4));
        if (!date) return std::nullopt;
        return "mid " + *date;
    }
    // A plus sign with text on both sides is final: if either side is no number, "x" and "-" are
    // not tried.
    if (const auto sides = splitAtFirst(t, '+')) {
        return joined(cardinal::parse(sides->first), " plus ", cardinal::parse(sides->second));
    }
    // Unlike the plus sign, a failed product falls through to the hyphen, because an "x" may just
    // be a letter in a word.
    if (const auto sides = splitAtFirst(t, 'x')) {
        // Dimensions are said with "by", as the measure class says "10x12 ft2".
        if (auto product = joined(cardinal::parse(sides->first), " by ", cardinal::parse(sides->second))) {
            return product;
        }
    }
    const auto sides = splitAtFirst(t, '-');
    if (!sides) return std::nullopt;
    return parseDash(sides->first, sides->second);
}

}  // namespace textnorm::tn::en::range

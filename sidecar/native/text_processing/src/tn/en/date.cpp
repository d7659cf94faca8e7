/*
 * Recognises written dates and returns how they are said, or nothing when no shape fits. parse
 * trims the text and tries decade, word date, numeric date, quarter, era and bare year in that
 * order, and the first reading wins. The readers keep no state, so this order is the only link
 * between them. They share parse_month, parse_day and verbalize_year, which lean on the cardinal
 * code for digit checks and number words.
 */
#include "sidecar/native/text_processing/src/tn/en/date.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace textnorm::tn::en::date {
namespace {

constexpr std::array<std::string_view, 12> kMonths{"january",   "february", "march",    "april",
                                                   "may",       "june",     "july",     "august",
                                                   "september", "october",  "november", "december"};

// The three-letter rule in parse_month misses the four-letter "sept". The number is a zero-based
// index into kMonths, so 8 is september.
constexpr std::array<std::pair<std::string_view, std::size_t>, 3> kLongAbbreviations{{
    {"june", 5},
    {"july", 6},
    {"sept", 8},
}};

constexpr std::array<std::string_view, 31> kDayOrdinals{
    "first",         "second",       "third",         "fourth",       "fifth",        "sixth",          "seventh",
    "eighth",        "ninth",        "tenth",         "eleventh",     "twelfth",      "thirteenth",     "fourteenth",
    "fifteenth",     "sixteenth",    "seventeenth",   "eighteenth",   "nineteenth",   "twentieth",      "twenty first",
    "twenty second", "twenty third", "twenty fourth", "twenty fifth", "twenty sixth", "twenty seventh", "twenty eighth",
    "twenty ninth",  "thirtieth",    "thirty first",
};

// Keyed by the last word that a multiple of ten can end in. "zero" is absent, so "00s" gets no
// reading.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kDecadePlurals{{
    {"ten", "tens"},
    {"twenty", "twenties"},
    {"thirty", "thirties"},
    {"forty", "forties"},
    {"fifty", "fifties"},
    {"sixty", "sixties"},
    {"seventy", "seventies"},
    {"eighty", "eighties"},
    {"ninety", "nineties"},
    {"hundred", "hundreds"},
    {"thousand", "thousands"},
}};

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The suffix must not be empty: every string ends with the empty one, so the loop would never
// finish.
std::string_view stripSuffixRepeated(std::string_view s, std::string_view suffix) {
    while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return s;
}

// An unsigned decimal number as a numeric date field writes it: digits, with an optional '+'.
std::optional<std::uint32_t> parseField(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return parse_u32_digits(s);
}

std::string words(std::uint32_t n) { return number_to_words(static_cast<std::int64_t>(n)); }

// "1990s" -> "nineteen nineties", "'90s" -> "nineties".
std::optional<std::string> readDecade(std::string_view text) {
    std::string s(text);
    // Removes only the space, so "1990 s" becomes "1990s" and takes the same path.
    if (s.ends_with(" s")) s.erase(s.size() - 2, 1);
    if (s.size() < 2 || !s.ends_with('s')) return std::nullopt;
    std::string_view digits(s);
    digits.remove_suffix(1);
    if (digits.starts_with('\'')) digits.remove_prefix(1);
    if (!is_ascii_digits(digits)) return std::nullopt;
    const auto value = parse_u32_digits(digits);
    if (!value || *value % 10 != 0) return std::nullopt;
    if (digits.size() == 4 && *value >= 1000) {
        const std::string year = verbalize_year(*value);
        // Only the last word takes the plural: 1920 gives "nineteen twenty", the cut falls before
        // "twenty", and the result is "nineteen twenties". In the same way "2000s" gives "two
        // thousands".
        const std::size_t space = year.rfind(' ');
        const std::size_t start = space == std::string::npos ? 0 : space + 1;
        const auto plural = pluralize_decade_word(std::string_view(year).substr(start));
        if (!plural) return std::nullopt;
        return year.substr(0, start) + *plural;
    }
    if (digits.size() == 2) return pluralize_decade_word(words(*value));
    return std::nullopt;
}

// "01/05/2020", "13.05.99", "2020-01-05", "Jan/5th/2020". Each shape is tried on its own: a date
// that fails its shape never falls back to another order.
std::optional<std::string> readNumeric(std::string_view s) {
    char separator = 0;
    for (const char c : {'/', '-', '.'}) {
        // A separator counts only when it occurs exactly twice, so the text has three fields and
        // the two find calls below cannot miss.
        if (std::count(s.begin(), s.end(), c) == 2) {
            separator = c;
            break;
        }
    }
    if (separator == 0) return std::nullopt;
    const std::size_t first = s.find(separator);
    const std::size_t second = s.find(separator, first + 1);
    const std::string_view p1 = trim(s.substr(0, first));
    const std::string_view p2 = trim(s.substr(first + 1, second - first - 1));
    const std::string_view p3 = trim(s.substr(second + 1));
    if (const auto month = parse_month(p1)) {
        const auto day = parse_day(p2);
        const auto year = parse_year_field(p3);
        if (!day || !year) return std::nullopt;
        return *month + " " + ordinal_word(*day) + " " + *year;
    }
    // Four characters in front select year, month, day, so "2020-01-05" never reaches the choice
    // between month first and day first further down.
    if (p1.size() == 4) {
        const std::string_view yearDigits = p1.starts_with('+') ? p1.substr(1) : p1;
        const auto year = parse_u32_digits(yearDigits);
        const auto monthNumber = parseField(p2);
        const auto day = parse_day(p3);
        if (!year || !monthNumber || !day) return std::nullopt;
        const auto month = month_num_name(*monthNumber);
        if (!month) return std::nullopt;
        return *month + " " + ordinal_word(*day) + " " + verbalize_year(*year);
    }
    const auto year = parse_year_field(p3);
    const auto a = parseField(p1);
    const auto b = parseField(p2);
    if (!year || !a || !b) return std::nullopt;
    // Month first wins whenever the first number can be a month: "01/05/2020" is january fifth,
    // and "13.05.99" goes on to the day-first branch. A first number up to 12 is not retried as a
    // day, so "05/32/2020" gives nothing. A zero second field is sent here so that the range check
    // refuses it.
    if (*a <= 12 || *b == 0) {
        if (*a < 1 || *a > 12 || *b < 1 || *b > 31) return std::nullopt;
        // Dereferencing is valid because the range check has bound *a to 1 to 12, where
        // month_num_name has a value.
        return *month_num_name(*a) + " " + ordinal_word(*b) + " " + *year;
    }
    if (*a > 31 || *b < 1 || *b > 12) return std::nullopt;
    return "the " + ordinal_word(*a) + " of " + *month_num_name(*b) + " " + *year;
}

// "1Q2020" -> "the first quarter of twenty twenty".
std::optional<std::string> readQuarter(std::string_view s) {
    const std::size_t q = s.find_first_of("Qq");
    if (q == std::string_view::npos) return std::nullopt;
    const auto quarter = parseField(trim(s.substr(0, q)));
    const std::string_view digits = trim(s.substr(q + 1));
    if (!quarter || *quarter < 1 || *quarter > 4) return std::nullopt;
    // With two or four digits enforced here, the read below cannot fail and is dereferenced
    // unchecked. A two-digit year is said as written: "1Q20" ends in "twenty".
    if ((digits.size() != 2 && digits.size() != 4) || !is_ascii_digits(digits)) return std::nullopt;
    return "the " + ordinal_word(*quarter) + " quarter of " + verbalize_year(*parse_u32_digits(digits));
}

// "500 BC", "1066 a.d.".
std::optional<std::string> readEra(std::string_view s) {
    const std::size_t space = s.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string era = asciiUpper(trim(s.substr(space + 1)));
    // Periods are dropped after upper-casing, so "a.d." and "AD" both become "AD", which is also
    // the form put into the reading.
    std::erase(era, '.');
    if (era != "AD" && era != "BC") return std::nullopt;
    const auto year = parse_u32_digits(trim(s.substr(0, space)));
    if (!year) return std::nullopt;
    return verbalize_year(*year) + " " + era;
}

// Four digits from 1000 to 2099; round hundreds are left to the cardinal class.
std::optional<std::string> readBareYear(std::string_view s) {
    if (s.size() != 4) return std::nullopt;
    const auto year = parse_u32_digits(s);
    if (!year || *year < 1000 || *year > 2099 || *year % 100 == 0) return std::nullopt;
    return verbalize_year(*year);
}

}  // namespace

std::optional<std::string> parse_month(std::string_view text) {
    const std::string lower = ascii_lower(stripSuffixRepeated(text, "."));
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        // A month matches by its full name or by exactly its first three letters, so "janu" is no
        // month.
        if (lower == kMonths[i] || lower == kMonths[i].substr(0, 3)) return std::string(kMonths[i]);
    }
    for (const auto& [abbreviation, index] : kLongAbbreviations) {
        if (lower == abbreviation) return std::string(kMonths[index]);
    }
    return std::nullopt;
}

std::optional<std::string> month_num_name(std::uint32_t n) {
    if (n < 1 || n > 12) return std::nullopt;
    return std::string(kMonths[n - 1]);
}

std::string ordinal_word(std::uint32_t n) {
    if (n >= 1 && n <= 31) return std::string(kDayOrdinals[n - 1]);
    return words(n) + "th";
}

std::string verbalize_year(std::uint32_t y) {
    if (y < 100) return words(y);
    const std::uint32_t d = y % 100;
    // Adds the last two digits to the spoken hundreds: 1900 ends in "hundred", 1905 gives
    // "nineteen oh five" and 1915 gives "nineteen fifteen".
    const auto tail = [&](std::string head) {
        if (d == 0) return head + " hundred";
        return head + (d <= 9 ? " oh " : " ") + words(d);
    };
    if (y < 1000) return tail(words(y / 100));
    // Comes before the general split, which would turn 2005 into "twenty oh five". From 2010 on
    // the split applies and gives "twenty ten".
    if (y >= 2001 && y <= 2009) return "two thousand " + words(d);
    // Without this, 2000 would come out as "twenty hundred". 1900 is no multiple of 1000 and keeps
    // "nineteen hundred".
    if (d == 0 && y % 1000 == 0) return words(y / 1000) + " thousand";
    return tail(words(y / 100));
}

std::optional<std::uint32_t> parse_day(std::string_view text) {
    std::string_view s = trim(text);
    // Which suffix is present makes no difference to the value; it is removed before the digits
    // are read, and the range check follows.
    for (const std::string_view suffix : {"st", "nd", "rd", "th"}) s = stripSuffixRepeated(s, suffix);
    const auto day = parse_u32_digits(s);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    return day;
}

std::optional<std::string> parse_year_field(std::string_view text) {
    if (!is_ascii_digits(text)) return std::nullopt;
    // A leading zero is spelled out because the number words for "05" would be just "five".
    if (text.size() == 2) return text.front() == '0' ? spell_digits(text) : words(*parse_u32_digits(text));
    if (text.size() == 4) return verbalize_year(*parse_u32_digits(text));
    return std::nullopt;
}

std::optional<std::string> pluralize_decade_word(std::string_view word) {
    for (const auto& [singular, plural] : kDecadePlurals) {
        if (word == singular) return std::string(plural);
    }
    return std::nullopt;
}

std::optional<std::string> parse_word_date(std::string_view text) {
    std::string spaced(text);
    // The separators are replaced in a copy. The tokens are views into that copy, so it must
    // outlive them, and text itself stays unchanged for the comma test below.
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    const std::vector<std::string_view> tokens = split_white_space(spaced);
    if (tokens.size() != 2 && tokens.size() != 3) return std::nullopt;
    std::optional<std::string> year;
    if (tokens.size() == 3) {
        const std::string_view digits = stripSuffixRepeated(trim(tokens[2]), ".");
        // Requiring a four-digit last token keeps "2020-01-05" out of this reader: its last token
        // is "05", so parse goes on to readNumeric.
        if (digits.size() != 4 || !is_ascii_digits(digits)) return std::nullopt;
        year = verbalize_year(*parse_u32_digits(digits));
    }
    const bool comma = text.find(',') != std::string_view::npos;
    // The first token settles the order. "Jan 5" gives "january fifth", while "5 Jan" takes the
    // path below and gives "the fifth of january".
    if (const auto month = parse_month(tokens[0])) {
        const auto day = parse_day(tokens[1]);
        if (!day) return std::nullopt;
        return with_year(*month + " " + ordinal_word(*day), year, comma);
    }
    const auto day = parse_day(tokens[0]);
    const auto month = parse_month(tokens[1]);
    if (!day || !month) return std::nullopt;
    return with_year("the " + ordinal_word(*day) + " of " + *month, year, comma);
}

std::string with_year(std::string_view reading, const std::optional<std::string>& year, bool comma) {
    std::string out(reading);
    if (!year) return out;
    out += comma ? ", " : " ";
    out += *year;
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (auto reading = readDecade(s)) return reading;
    if (s.starts_with("the ")) {
        // After a written "the" only a day-first date is accepted, since its reading brings its
        // own "the". "the 5 Jan" gives "the fifth of january", and "the Jan 5" is refused.
        if (auto reading = parse_word_date(s.substr(4)); reading && reading->starts_with("the ")) return reading;
    }
    if (auto reading = parse_word_date(s)) return reading;
    if (auto reading = readNumeric(s)) return reading;
    if (auto reading = readQuarter(s)) return reading;
    if (auto reading = readEra(s)) return reading;
    return readBareYear(s);
}

}  // namespace textnorm::tn::en::date

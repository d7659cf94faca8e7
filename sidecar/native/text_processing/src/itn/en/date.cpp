/*
 * Turns a spoken date into digits by trying a fixed chain of readers, each of which returns
 * nothing when the text is not in its form. parse lower-cases the trimmed text once and splits
 * both that copy and the original into words; the readers match on the lower-case text and take
 * the month's spelling from the original words, so its casing survives. Except for eras and
 * decades, years go through parse_year_number. The order of the chain matters, because one text
 * can fit two readers. The word lists are views into strings held by parse and must not outlive
 * them.
 */
#include "sidecar/native/text_processing/src/itn/en/date.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/ordinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>
#include <vector>

namespace textnorm::itn::en::date {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::array<std::string_view, 12> kMonths{"january",   "february", "march",    "april",
                                                   "may",       "june",     "july",     "august",
                                                   "september", "october",  "november", "december"};

// The trailing space belongs to the prefix, so what remains after it starts directly with the
// year.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kQuarters{{
    {"first quarter of ", "Q1"},
    {"second quarter of ", "Q2"},
    {"third quarter of ", "Q3"},
    {"fourth quarter of ", "Q4"},
}};

// The leading space makes each suffix a separate word with something before it, so "bc" alone is
// no era and a word that merely ends in "ad" does not match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEras{{
    {" b c", "BC"},
    {" bc", "BC"},
    {" a d", "AD"},
    {" ad", "AD"},
}};

constexpr std::array<std::pair<std::string_view, int>, 8> kDecades{{
    {"twenties", 20},
    {"thirties", 30},
    {"forties", 40},
    {"fifties", 50},
    {"sixties", 60},
    {"seventies", 70},
    {"eighties", 80},
    {"nineties", 90},
}};

// The first two digits of the year, joined as text with the decade's value: "nineteen eighties" is
// "19" + "80" + "s". This differs from kYearCenturies, whose values are full years that get added
// to.
constexpr std::array<std::pair<std::string_view, int>, 12> kDecadeCenturies{{
    {"ten", 10},
    {"eleven", 11},
    {"twelve", 12},
    {"thirteen", 13},
    {"fourteen", 14},
    {"fifteen", 15},
    {"sixteen", 16},
    {"seventeen", 17},
    {"eighteen", 18},
    {"nineteen", 19},
    {"twenty", 20},
    {"twenty one", 21},
}};

// A first word and the year it starts from; the rest of the spoken year is added. "ten" is absent,
// so parse_year_number reads "ten sixty six" as the sum 76 and refuses it as below 100.
constexpr std::array<std::pair<std::string_view, int>, 10> kYearCenturies{{
    {"eleven", 1100},
    {"twelve", 1200},
    {"thirteen", 1300},
    {"fourteen", 1400},
    {"fifteen", 1500},
    {"sixteen", 1600},
    {"seventeen", 1700},
    {"eighteen", 1800},
    {"nineteen", 1900},
    {"twenty", 2000},
}};

// "ten" is listed because it can be the second half of a year ("nineteen ten"); looksLikeYear
// excludes it as the first half.
constexpr std::array<std::string_view, 10> kTeens{"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                  "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty",  "forty",  "fifty",
                                                "sixty",  "seventy", "eighty", "ninety"};

template <class Table>
bool contains(const Table& table, std::string_view word) {
    for (const auto& entry : table)
        if (entry == word) return true;
    return false;
}

// A year within the 64-bit range, or nothing.
std::optional<std::int64_t> yearFrom(std::int64_t base, std::optional<__int128> value) {
    // The comparison runs in 128 bits before the value is narrowed, so a huge spoken number gives
    // nothing instead of wrapping in the cast or the addition.
    if (!value || *value > INT64_MAX - base) return std::nullopt;
    return base + static_cast<std::int64_t>(*value);
}

std::optional<std::string> quarter(std::string_view lower) {
    // The shortest prefixes, "first quarter of " and "third quarter of ", are 17 bytes long, so a
    // shorter text cannot match.
    if (lower.size() < 17) return std::nullopt;
    for (const auto& [prefix, label] : kQuarters) {
        if (!lower.starts_with(prefix)) continue;
        if (const auto year = parse_year_number(lower.substr(prefix.size())))
            return std::string(label) + " " + std::to_string(*year);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> era(std::string_view lower) {
    for (const auto& [suffix, written] : kEras) {
        if (!lower.ends_with(suffix)) continue;
        const std::string_view before = lower.substr(0, lower.size() - suffix.size());
        const Words words = split_white_space(before);
        std::optional<__int128> year;
        // Two halves make one year: "ten sixty six a d" gives 10 * 100 + 66, written "1066AD".
        // Both halves must stay below 100, otherwise the words are read together as a plain number
        // further down.
        if (words.size() >= 2) {
            // "forty four b c" is the year 44: a tens word with one digit word is one number.
            const bool tensAndDigit = words.size() == 2 && contains(kTens, words[0]) &&
                                      cardinal::single_digit_char(words[1]).value_or('0') != '0';
            const auto century = cardinal::words_to_number(words[0]);
            const auto rest = cardinal::words_to_number(text::join(words, 1));
            if (!tensAndDigit && century && *century >= 1 && *century <= 99 && rest && *rest <= 99)
                year = *century * 100 + *rest;
        }
        // Reached for a single word, for a tens word with a digit word, and when the halves do not
        // fit; here the whole text before the era is one additive number.
        if (!year) year = cardinal::words_to_number(before);
        if (!year) return std::nullopt;
        return text::decimal(*year) + std::string(written);
    }
    return std::nullopt;
}

std::optional<std::string> decade(std::string_view lower) {
    for (const auto& [word, value] : kDecades) {
        if (!lower.ends_with(word)) continue;
        // What stands before the decade must be empty or exactly a century of the table. "twenty
        // one twenties" gives "2120s", while any other leading words refuse the text.
        const std::string_view before = trim(lower.substr(0, lower.size() - word.size()));
        if (before.empty()) return std::to_string(value) + "s";
        for (const auto& [century, centuryValue] : kDecadeCenturies)
            if (before == century) return std::to_string(centuryValue) + std::to_string(value) + "s";
        return std::nullopt;
    }
    return std::nullopt;
}

// The month as written in the input: the first input word that lower-cases to it.
std::string writtenMonth(std::string_view month, const Words& inputWords) {
    for (const auto word : inputWords)
        if (to_lower(word) == month) return std::string(word);
    return std::string(month);
}

std::optional<std::string> dayOfMonth(std::string_view lower, const Words& inputWords) {
    if (!lower.starts_with("the ")) return std::nullopt;
    const std::string_view rest = lower.substr(4);
    // The first " of " divides day from month, so "the fifth of may twenty twenty four" gives the
    // day text "fifth" and a tail that starts with "may".
    const std::size_t of = rest.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    const auto day = parse_day_of_month(rest.substr(0, of));
    if (!day) return std::nullopt;
    const Words tail = split_white_space(rest.substr(of + 4));
    if (tail.empty() || !find_month(tail[0])) return std::nullopt;
    const std::string month = writtenMonth(tail[0], inputWords);
    // A month alone is enough, but words after it must read as a year; otherwise the whole text is
    // refused instead of the extra words being dropped.
    if (tail.size() == 1) return *day + " " + month;
    const auto year = parse_year_number(text::join(tail, 1));
    if (!year) return std::nullopt;
    return *day + " " + month + " " + std::to_string(*year);
}

std::optional<std::string> monthAndYear(const Words& lowerWords, const Words& inputWords) {
    if (lowerWords.size() < 2 || !find_month(lowerWords[0])) return std::nullopt;
    // All words after the month must form the year. A small count such as "may five" fails here,
    // since plain numbers below 100 are no year, and is left to monthDayYear.
    const auto year = parse_year_number(text::join(lowerWords, 1));
    if (!year) return std::nullopt;
    return std::string(inputWords[0]) + " " + std::to_string(*year);
}

std::optional<std::string> monthDayYear(const Words& lowerWords, const Words& inputWords) {
    const std::size_t n = lowerWords.size();
    if (n < 2 || !find_month(lowerWords[0])) return std::nullopt;
    const std::string month(inputWords[0]);
    // k is the index just past the day words, so days of one to three words are tried, shortest
    // first. In "may fifth twenty twenty four", k = 2 reads "fifth" as the day and leaves "twenty
    // twenty four" for the year. If the rest is no year, a longer day is tried.
    for (std::size_t k = 2; k <= 4 && k <= n; ++k) {
        const auto day = parse_day_of_month(text::join(lowerWords, 1, k));
        if (!day) continue;
        if (k == n) return month + " " + *day;
        if (const auto year = parse_year_number(text::join(lowerWords, k)))
            return month + " " + *day + " " + std::to_string(*year);
    }
    // With no ordinal day that works, one plain number word may be the day: "may five twenty
    // twenty four" gives "May 5 2024". The range check keeps out words that cannot be a day of a
    // month.
    const auto day = cardinal::words_to_number(lowerWords[1]);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    const std::string dayText = text::decimal(*day);
    if (n == 2) return month + " " + dayText;
    const auto year = parse_year_number(text::join(lowerWords, 2));
    if (!year) return std::nullopt;
    return month + " " + dayText + " " + std::to_string(*year);
}

// Decides whether words without a month or other marker are said the way a year is said. It is
// stricter than parse_year_number, which would also accept plain counts such as "five hundred".
bool looksLikeYear(std::string_view lower, const Words& words) {
    if (lower.size() >= 12 && (lower.starts_with("two thousand") || lower.starts_with("one thousand"))) return true;
    const bool teenCentury = words.size() >= 1 && contains(kTeens, words[0]) && words[0] != "ten";
    if (words.size() == 2) {
        // "twenty ten" is a year, but "twenty five" is not accepted here, so the bare count 25
        // does not become 2025.
        if (words[0] == "twenty" && contains(kTeens, words[1])) return true;
        return teenCentury && (contains(kTeens, words[1]) || contains(kTens, words[1]));
    }
    // Longer forms need only the century word, as in "nineteen oh five" or "twenty twenty four";
    // parse_year_number still has to accept the rest.
    return words.size() >= 3 && (teenCentury || words[0] == "twenty");
}

// Every step needs one of these first words (quarter, day of month, month, year) or last words (era,
// decade); other texts are no date. An era or a decade may follow any count ("two b c").
bool mayBeDate(std::string_view trimmed) {
    // These are the first words of kYearCenturies. A century added there must be added here too,
    // or parse refuses its bare years whenever quick refusal is enabled.
    static constexpr std::array<std::string_view, 10> kFirstWords{"eleven",   "twelve",  "thirteen",  "fourteen",
                                                                  "fifteen",  "sixteen", "seventeen", "eighteen",
                                                                  "nineteen", "twenty"};
    const std::string last = to_lower(text::lastWord(trimmed));
    // A spelled "b c" or "a d" leaves just its last letter as the last word, and the words of
    // kDecades end in "ties".
    const bool eraOrDecade = last == "c" || last == "bc" || last == "d" || last == "ad" || last.ends_with("ties");
    if (eraOrDecade) return true;
    const std::string first = to_lower(text::firstWord(trimmed));
    if (first == "first" || first == "second" || first == "third" || first == "fourth")
        return text::containsAsciiCi(trimmed, " quarter of ");
    if (first == "the") return text::containsAsciiCi(trimmed, " of ");
    if (first == "one" || first == "two") return text::containsAsciiCi(trimmed, "thousand");
    return contains(kFirstWords, first) || find_month(first).has_value();
}

}  // namespace

// Matches exactly, so the word must already be lower-case. The result views the static table and
// stays valid after the argument is gone.
std::optional<std::string_view> find_month(std::string_view word) {
    for (const auto month : kMonths)
        if (word == month) return month;
    return std::nullopt;
}

// Tries the thousand forms, then century plus rest, then a plain number. The thousand forms return
// at once, so the limits of 100 and 9999 at the end do not apply to them.
std::optional<std::int64_t> parse_year_number(std::string_view text) {
    const Words words = split_white_space(text);
    if (words.empty()) return std::nullopt;
    // The prefix is 12 bytes long. "two thousand and five" leaves "and five", the "and " is
    // stripped, and 2000 + 5 gives 2005.
    if (text.size() >= 12 && text.starts_with("two thousand")) {
        std::string_view rest = trim(text.substr(12));
        rest = trim(text::stripPrefixRepeated(rest, "and "));
        if (rest.empty()) return 2000;
        return yearFrom(2000, cardinal::words_to_number(rest));
    }
    if (text.size() >= 12 && text.starts_with("one thousand")) {
        const std::string_view rest = trim(text.substr(12));
        if (rest.empty()) return 1000;
        return yearFrom(1000, cardinal::words_to_number(rest));
    }
    if (words.size() >= 2) {
        for (const auto& [century, base] : kYearCenturies) {
            if (words[0] != century) continue;
            const std::string rest = text::join(words, 1);
            // A spoken zero is removed before the unit is read: "nineteen oh five" becomes 1900 +
            // 5.
            if (rest.size() > 2 && rest.starts_with("oh "))
                return yearFrom(base, cardinal::words_to_number(std::string_view(rest).substr(3)));
            if (rest.size() >= 2 && rest.starts_with("o "))
                return yearFrom(base, cardinal::words_to_number(std::string_view(rest).substr(2)));
            // "twenty five" is said for 2025: after "twenty" a lone unit names a year of the 2020s.
            if (const auto unit = cardinal::single_digit_char(rest); base == 2000 && unit && *unit != '0')
                return 2020 + (*unit - '0');
            // The rest must be below 100, so "nineteen eighty four" gives 1900 + 84 while a larger
            // rest does not run into the next century.
            if (const auto v = cardinal::words_to_number(rest); v && *v < 100)
                return base + static_cast<std::int64_t>(*v);
            // A century word occurs once in the table, so no later entry can match; the whole text
            // is then tried as one number.
            break;
        }
    }
    // This covers forms such as "nineteen hundred", 19 times 100. The lower limit keeps small
    // counts from passing as years.
    const auto value = cardinal::words_to_number(text);
    if (value && *value >= 100 && *value <= 9999) return static_cast<std::int64_t>(*value);
    return std::nullopt;
}

// Keeps only the ASCII digits of what ordinal::parse returns, so letters written after the number
// fall away.
std::optional<std::string> parse_day_of_month(std::string_view text) {
    const auto ordinal = ordinal::parse(text);
    if (!ordinal) return std::nullopt;
    std::string digits;
    for (const char c : *ordinal)
        if (is_ascii_digit(c)) digits.push_back(c);
    return digits;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // A cheap test on the first and last words that spares the lower-casing and splitting of texts
    // no reader below could accept.
    if (quick_refusal::enabled() && !mayBeDate(trimmed)) return std::nullopt;
    const std::string lowerText = to_lower(trimmed);
    const std::string_view lower = lowerText;
    const Words lowerWords = split_white_space(lower);
    const Words inputWords = split_white_space(trimmed);
    if (auto r = quarter(lower)) return r;
    if (auto r = era(lower)) return r;
    if (auto r = decade(lower)) return r;
    if (auto r = dayOfMonth(lower, inputWords)) return r;
    // Month with year comes before month with day, so "may twenty five" is read as May 2025.
    // Swapping the two calls would change such results.
    if (auto r = monthAndYear(lowerWords, inputWords)) return r;
    if (auto r = monthDayYear(lowerWords, inputWords)) return r;
    if (looksLikeYear(lower, lowerWords)) {
        if (const auto year = parse_year_number(lower)) return std::to_string(*year);
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::date

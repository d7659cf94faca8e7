/*
 * Turns the content of a say-as element into the words to be spoken. The UTF-16 interpret
 * normalises the kind and passes the trimmed content to the function for that kind; these pull the
 * numbers out of the text and build their phrases from cardinalWords, ordinalWord and yearWords.
 * Where such a function may return none, interpret gives the text back instead, so content that
 * does not fit its kind is still spoken. The UTF-8 interpret converts and calls the UTF-16 one.
 * Besides constant tables, the calls share one number formatter, built on first use and guarded by
 * a mutex.
 */
#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

#include "Vocalith/TTS/Shared/FrontendText.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <vector>

namespace vocalith {
namespace {

// Index n holds the word for the digit n; the caller checks 0 to 9 first.
const std::array<std::u16string_view, 10>& digitWords() {
    static const std::array<std::u16string_view, 10> words{u"zero", u"one", u"two",   u"three", u"four",
                                                           u"five", u"six", u"seven", u"eight", u"nine"};
    return words;
}

// Index 0 is a filler, so that a month number is its own index; the caller checks 1 to 12 first.
const std::array<std::u16string_view, 13>& monthNames() {
    static const std::array<std::u16string_view, 13> names{
        u"",     u"January", u"February",  u"March",   u"April",    u"May",     u"June",
        u"July", u"August",  u"September", u"October", u"November", u"December"};
    return names;
}

// Index n holds the word for n, 1 to 19.
const std::array<std::u16string_view, 20>& ordinalWords() {
    static const std::array<std::u16string_view, 20> words{
        u"",           u"first",     u"second",    u"third",       u"fourth",     u"fifth",     u"sixth",
        u"seventh",    u"eighth",    u"ninth",     u"tenth",       u"eleventh",   u"twelfth",   u"thirteenth",
        u"fourteenth", u"fifteenth", u"sixteenth", u"seventeenth", u"eighteenth", u"nineteenth"};
    return words;
}

// The runs of decimal digits (any script's, as \\d reads them), scanned in one pass: a regular
// expression would give up on a run of a million digits with its time limit.
std::vector<std::u16string_view> decimalDigitRuns(std::u16string_view text) {
    // The runs are views into `text` and last as long as it does. "3/14/2024" gives "3", "14" and
    // "2024".
    std::vector<std::u16string_view> runs;
    std::size_t start = 0;
    bool inRun = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t here = at;
        char32_t c = text[at++];
        // Joins a surrogate pair into one scalar, because some scripts have their digits beyond
        // the BMP.
        if (U16_IS_LEAD(c) && at < text.size() && U16_IS_TRAIL(text[at])) c = U16_GET_SUPPLEMENTARY(c, text[at++]);
        const bool digit = platform::unicode::numericType(c) == platform::unicode::NumericType::decimal;
        if (digit && !inRun) start = here;
        if (!digit && inRun) runs.push_back(text.substr(start, here - start));
        inRun = digit;
    }
    // A run that reaches the end of the text has no following character to close it.
    if (inRun) runs.push_back(text.substr(start));
    return runs;
}

bool endsWith(std::u16string_view text, std::u16string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Each character of the text, in order.
std::vector<std::u16string_view> charactersOf(std::u16string_view text) {
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    std::vector<std::u16string_view> out;
    out.reserve(bounds.size());
    // Two neighbouring bounds enclose one character. Writing the test as k + 1 < size keeps it
    // right for an empty list, where size - 1 would wrap around.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        out.push_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    return out;
}

// Drops everything but numeric characters and, on request, hyphens, so that "1,234" becomes "1234"
// before it is parsed.
std::u16string numberCharacters(std::u16string_view text, bool keepHyphens) {
    std::u16string kept;
    for (const std::u16string_view character : charactersOf(text))
        if (isNumericCharacter(character) || (keepHyphens && character == u"-")) kept += character;
    return kept;
}

std::u16string joinedWithBlanks(const std::vector<std::u16string>& parts) {
    std::u16string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += u' ';
        out += parts[k];
    }
    return out;
}

// A blank inside the text is a character too and is kept between the joining blanks.
std::u16string interpretCharacters(std::u16string_view text) {
    std::vector<std::u16string> parts;
    for (const std::u16string_view character : charactersOf(text)) parts.emplace_back(character);
    return joinedWithBlanks(parts);
}

// Hyphens are kept so that a leading minus sign reaches the parser. None when the kept characters
// do not form an integer.
std::optional<std::u16string> interpretCardinal(std::u16string_view text) {
    const std::optional<std::int64_t> n = parsedInteger(numberCharacters(text, true));
    if (!n) return std::nullopt;
    return SayAsInterpreter::cardinalWords(*n);
}

// Dropping the letters lets "21st" be read as 21, which gives "twenty-first". Hyphens go as well,
// so no sign gets through.
std::optional<std::u16string> interpretOrdinal(std::u16string_view text) {
    const std::optional<std::int64_t> n = parsedInteger(numberCharacters(text, false));
    if (!n) return std::nullopt;
    return SayAsInterpreter::ordinalWord(*n);
}

// Every character is parsed on its own and those without a value from 0 to 9 are skipped: "4-2"
// gives "four two". Without a digit the result is empty.
std::u16string interpretDigits(std::u16string_view text) {
    std::vector<std::u16string> parts;
    for (const std::u16string_view character : charactersOf(text)) {
        const std::optional<std::int64_t> digit = parsedInteger(character);
        // The range test guards the table index, since the parser's result is a full 64-bit
        // integer.
        if (digit && *digit >= 0 && *digit <= 9) parts.emplace_back(digitWords()[static_cast<std::size_t>(*digit)]);
    }
    return joinedWithBlanks(parts);
}

std::u16string interpretTelephone(std::u16string_view text) { return interpretDigits(numberCharacters(text, false)); }

// Reads the digit runs in the order the format names, whatever separates them: "3/14/2024" without
// a format becomes "March fourteenth twenty twenty-four".
std::optional<std::u16string> interpretDate(std::u16string_view text, const std::optional<std::u16string>& format) {
    std::vector<std::int64_t> components;
    for (const std::u16string_view run : decimalDigitRuns(text)) {
        const std::optional<std::int64_t> n = parsedInteger(run);
        // A run that cannot be parsed is left out, and the runs after it move up one place.
        if (n) components.push_back(*n);
    }
    if (components.empty()) return std::nullopt;
    const std::u16string kind = format ? lowercased(*format) : std::u16string(u"mdy");
    enum DatePiece { month, ordinal, year };
    static const std::array<std::pair<std::u16string_view, std::vector<DatePiece>>, 8> layouts{{
        {u"mdy", {month, ordinal, year}},
        {u"dmy", {ordinal, month, year}},
        {u"ymd", {year, month, ordinal}},
        {u"md", {month, ordinal}},
        {u"dm", {ordinal, month}},
        {u"y", {year}},
        {u"m", {month}},
        {u"d", {ordinal}},
    }};
    // The first layout, mdy, also serves any format that is not in the table, so it has to stay at
    // index 0.
    const std::vector<DatePiece>* parts = &layouts[0].second;
    for (const auto& [name, layout] : layouts)
        if (name == kind) parts = &layout;
    // Too few numbers fail the date, while surplus ones are ignored: "3/14/2024" with the format
    // "md" gives "March fourteenth".
    if (components.size() < parts->size()) return std::nullopt;
    std::vector<std::u16string> words;
    for (std::size_t k = 0; k < parts->size(); ++k) {
        const std::int64_t value = components[k];
        switch ((*parts)[k]) {
            case month:
                // Checked before the table is indexed. One bad month fails the whole date, so
                // "14/3/2024" read as mdy comes back as written.
                if (value < 1 || value > 12) return std::nullopt;
                words.emplace_back(monthNames()[static_cast<std::size_t>(value)]);
                break;
            case ordinal: words.push_back(SayAsInterpreter::ordinalWord(value)); break;
            case year: words.push_back(SayAsInterpreter::yearWords(value)); break;
        }
    }
    return joinedWithBlanks(words);
}

// None when no digit run stands directly before the mark or when the run cannot be parsed.
std::optional<std::int64_t> integerBefore(std::u16string_view text, char16_t mark) {
    const std::optional<SayAsInterpreter::DigitRun> run = SayAsInterpreter::firstDigitRunBefore(text, mark);
    if (!run) return std::nullopt;
    return parsedInteger(text.substr(run->start, run->length));
}

// Minutes are the digits before ', seconds those before ": 5'30" gives "five minutes thirty
// seconds". Missing minutes count as 0.
std::optional<std::u16string> interpretDuration(std::u16string_view text) {
    const std::int64_t minutes = integerBefore(text, u'\'').value_or(0);
    const std::optional<std::int64_t> seconds = integerBefore(text, u'"');
    std::vector<std::u16string> parts;
    // A part of zero is left out, so 0'30" gives "thirty seconds"; when both parts are missing or
    // zero the result is none.
    if (minutes >= 1)
        parts.push_back(SayAsInterpreter::cardinalWords(minutes) + (minutes == 1 ? u" minute" : u" minutes"));
    if (seconds && *seconds >= 1)
        parts.push_back(SayAsInterpreter::cardinalWords(*seconds) + (*seconds == 1 ? u" second" : u" seconds"));
    if (parts.empty()) return std::nullopt;
    return joinedWithBlanks(parts);
}

std::optional<std::u16string> interpretClockTime(std::u16string_view text) {
    std::vector<std::int64_t> kept;
    std::size_t start = 0;
    // The first two pieces that parse are the hour and the minute, so "12:30:45" is read as
    // "twelve thirty". The test start <= size admits the last piece, after which start lies beyond
    // the end and the loop stops.
    while (start <= text.size() && kept.size() < 2) {
        std::size_t end = text.find(u':', start);
        if (end == std::u16string_view::npos) end = text.size();
        if (end > start)
            if (const std::optional<std::int64_t> n = parsedInteger(trimmedOfBlanks(text.substr(start, end - start))))
                kept.push_back(*n);
        start = end + 1;
    }
    if (kept.size() < 2) return std::nullopt;
    const std::int64_t hour = kept[0];
    const std::int64_t minute = kept[1];
    // 5:00 gives "five o'clock", 5:07 "five oh seven" and 5:30 "five thirty".
    if (minute == 0) return SayAsInterpreter::cardinalWords(hour) + u" o'clock";
    if (minute >= 1 && minute <= 9)
        return SayAsInterpreter::cardinalWords(hour) + u" oh " + SayAsInterpreter::cardinalWords(minute);
    return SayAsInterpreter::cardinalWords(hour) + u" " + SayAsInterpreter::cardinalWords(minute);
}

std::optional<std::u16string> interpretTime(std::u16string_view text) {
    // Quote marks are looked for first, so a text holding both a quote mark and a colon is read as
    // a duration.
    if (text.find_first_of(u"'\"") != std::u16string_view::npos) return interpretDuration(text);
    if (text.find(u':') != std::u16string_view::npos) return interpretClockTime(text);
    return std::nullopt;
}

// Halves and quarters have their own words; other denominators use the ordinal: 1/3 gives "one
// third", 2/3 "two thirds" and 3/4 "three quarters". The caller has made sure that the denominator
// is positive.
std::u16string spellFraction(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2)
        return numerator == 1 ? std::u16string(u"one half") : SayAsInterpreter::cardinalWords(numerator) + u" halves";
    if (denominator == 4)
        return numerator == 1 ? std::u16string(u"one quarter")
                              : SayAsInterpreter::cardinalWords(numerator) + u" quarters";
    std::u16string words =
        SayAsInterpreter::cardinalWords(numerator) + u" " + SayAsInterpreter::ordinalWord(denominator);
    if (numerator != 1) words += u's';
    return words;
}

// The pieces of the text between separators, empty ones dropped.
template <class IsSeparator>
std::vector<std::u16string_view> piecesOf(std::u16string_view text, IsSeparator isSeparator) {
    std::vector<std::u16string_view> pieces;
    std::size_t start = 0;
    // The step at i == text.size() acts as a closing separator and so emits the last piece.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isSeparator(text[i])) continue;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return pieces;
}

std::optional<std::u16string> parseFractionPart(std::u16string_view text) {
    const std::vector<std::u16string_view> pieces = piecesOf(text, [](char16_t c) { return c == u'/'; });
    // "5/" and "1/2/3" have one and three pieces and are not fractions.
    if (pieces.size() != 2) return std::nullopt;
    const std::optional<std::int64_t> numerator = parsedInteger(trimmedOfBlanks(pieces[0]));
    const std::optional<std::int64_t> denominator = parsedInteger(trimmedOfBlanks(pieces[1]));
    if (!numerator || !denominator || *denominator <= 0) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::optional<std::u16string> interpretFraction(std::u16string_view text) {
    // Every blank is a BMP scalar, so a code unit that is one is a whole scalar.
    const std::u16string spaced = replacingAll(text, u'+', u' ');
    const std::vector<std::u16string_view> pieces = piecesOf(spaced, [](char16_t c) { return isBlank(c); });
    // A whole number and a fraction, joined by a blank or a plus: "2 1/2" and "2+1/2" both give
    // "two and one half".
    if (pieces.size() == 2) {
        const std::optional<std::int64_t> whole = parsedInteger(pieces[0]);
        if (whole)
            if (std::optional<std::u16string> fraction = parseFractionPart(pieces[1]))
                return SayAsInterpreter::cardinalWords(*whole) + u" and " + *fraction;
    }
    // Reached for a plain fraction and when the mixed form did not fit. "1 / 2" has three pieces
    // above, but here it splits at the slash, is trimmed and gives "one half".
    return parseFractionPart(text);
}

}  // namespace

// Spells n out by ICU's English rules, or gives an empty text when the formatter could not be
// built.
std::u16string SayAsInterpreter::cardinalWords(std::int64_t n) {
    // Formatting with one shared formatter is serialised: ICU does not promise that concurrent
    // formatting with one rule-based formatter is safe.
    static std::mutex formatting;
    // Built once, on the first call. A failure is remembered as null and not tried again; on
    // success the formatter is released from its owner and lives until the program ends.
    static icu::RuleBasedNumberFormat* formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made =
            std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) return static_cast<icu::RuleBasedNumberFormat*>(nullptr);
        // The locale's spell-out rules hold several rule sets; this one gives plain counting words
        // such as "twenty-one", whose endings ordinalWord relies on.
        made->setDefaultRuleSet(u"%spellout-numbering", status);
        if (U_FAILURE(status)) return static_cast<icu::RuleBasedNumberFormat*>(nullptr);
        made->setMaximumFractionDigits(0);
        made->setRoundingMode(icu::NumberFormat::kRoundDown);
        return made.release();
    }();
    if (formatter == nullptr) return {};
    icu::UnicodeString words;
    {
        // The lock covers the formatting alone, as `words` belongs to this call.
        std::lock_guard lock(formatting);
        formatter->format(static_cast<int64_t>(n), words);
    }
    return std::u16string(words.getBuffer(), static_cast<std::size_t>(words.length()));
}

// From 20 on, the ordinal is the cardinal with its last word changed: 21 goes from "twenty-one" to
// "twenty-first", 40 from "forty" to "fortieth".
std::u16string SayAsInterpreter::ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::u16string(ordinalWords()[static_cast<std::size_t>(n)]);
    std::u16string words = cardinalWords(n);
    // Without a formatter the number is still given, as digits with "th"; the digits are ASCII, so
    // each char widens to one UTF-16 unit.
    if (words.empty()) {
        const std::string digits = std::to_string(n);
        return std::u16string(digits.begin(), digits.end()) + u"th";
    }
    // Changes `words` and returns true if they end in `tail`; otherwise leaves them alone, so the
    // attempts can be chained with ||.
    const auto replaceTail = [&words](std::u16string_view tail, std::u16string_view by) {
        if (!endsWith(words, tail)) return false;
        words.replace(words.size() - tail.size(), tail.size(), by);
        return true;
    };
    const std::int64_t lastTwo = n % 100;
    bool replaced = false;
    // Handled before the last digit: 111 ends in the digit 1, but its words end in "eleven" and
    // not in "one".
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        replaced = replaceTail(u"eleven", u"eleventh") || replaceTail(u"twelve", u"twelfth") ||
                   replaceTail(u"thirteen", u"thirteenth");
    } else {
        switch (n % 10) {
            // Fits the tens such as "twenty". 100 ends in "hundred", so nothing is replaced and it
            // gets its "th" below.
            case 0: replaced = replaceTail(u"y", u"ieth"); break;
            case 1: replaced = replaceTail(u"one", u"first"); break;
            case 2: replaced = replaceTail(u"two", u"second"); break;
            case 3: replaced = replaceTail(u"three", u"third"); break;
            case 5: replaced = replaceTail(u"five", u"fifth"); break;
            case 8: replaced = replaceTail(u"eight", u"eighth"); break;
            case 9: replaced = replaceTail(u"nine", u"ninth"); break;
            default: break;
        }
    }
    // Takes in the digits 4, 6 and 7 and every ending that did not match: 24 gives
    // "twenty-fourth", and 115 gives "one hundred fifteenth", as "fifteen" does not end in "five".
    if (!replaced) words += u"th";
    return words;
}

std::u16string SayAsInterpreter::yearWords(std::int64_t year) {
    // The split into two pairs of digits needs exactly four digits; other years are read as a
    // count.
    if (year < 1000 || year > 9999) return cardinalWords(year);
    const std::int64_t century = year / 100;
    const std::int64_t rest = year % 100;
    // The first years of a millennium are said as the count: one thousand, two thousand five
    // (never "ten hundred").
    if (century % 10 == 0 && rest < 10) return cardinalWords(year);
    // 1900 gives "nineteen hundred", 1984 "nineteen eighty-four" and 1905 "nineteen oh five". The
    // last return is left with a rest of 1 to 9.
    if (rest == 0) return cardinalWords(century) + u" hundred";
    if (rest >= 10) return cardinalWords(century) + u" " + cardinalWords(rest);
    return cardinalWords(century) + u" oh " + cardinalWords(rest);
}

// Finds the first run of decimal digits with `mark` directly after it, in UTF-16 units and in one
// pass. In 5'30" with the mark " the run "5" is followed by another character and forgotten, and
// the result is start 2, length 2.
std::optional<SayAsInterpreter::DigitRun> SayAsInterpreter::firstDigitRunBefore(std::u16string_view text,
                                                                                char16_t mark) {
    std::size_t runStart = 0;
    bool inRun = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        UChar32 c = 0;
        U16_NEXT(text.data(), i, text.size(), c);
        if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
            if (!inRun) runStart = at;
            inRun = true;
            continue;
        }
        // `inRun` still speaks of the character before this one, so a mark without digits directly
        // in front of it does not count.
        if (inRun && c == mark) return DigitRun{runStart, at - runStart};
        inRun = false;
    }
    return std::nullopt;
}

std::u16string SayAsInterpreter::interpret(std::u16string_view content, std::u16string_view interpretAs,
                                           const std::optional<std::u16string>& format) {
    // A caller may hand any text here, not only a piece of a checked one: its cost grows with it.
    FrontendTextLimit::check(content);
    FrontendTextLimit::check(interpretAs);
    if (format) FrontendTextLimit::check(*format);
    // Case and outer blanks of interpret-as do not matter: " Date " selects the same kind as
    // "date".
    const std::u16string lowered = lowercased(interpretAs);
    const std::u16string_view kind = trimmedOfBlanks(lowered);
    const std::u16string_view text = trimmedOfBlanks(content);
    // Falls back to the trimmed content when a function returned none.
    const auto orText = [text](std::optional<std::u16string> words) {
        return words ? std::move(*words) : std::u16string(text);
    };
    if (kind == u"characters" || kind == u"spell-out") return interpretCharacters(text);
    if (kind == u"cardinal" || kind == u"number") return orText(interpretCardinal(text));
    if (kind == u"ordinal") return orText(interpretOrdinal(text));
    if (kind == u"year") {
        const std::optional<std::int64_t> year = parsedInteger(numberCharacters(text, false));
        // Unlike orText, this gives the content back with its outer blanks.
        return year ? yearWords(*year) : std::u16string(content);
    }
    // Digits and telephone have no fallback, so content without a digit gives an empty text.
    if (kind == u"digits") return interpretDigits(text);
    if (kind == u"date") return orText(interpretDate(text, format));
    if (kind == u"time") return orText(interpretTime(text));
    if (kind == u"telephone") return interpretTelephone(text);
    if (kind == u"fraction") return orText(interpretFraction(text));
    // An unknown kind leaves the content as it is, outer blanks included.
    return std::u16string(content);
}

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    // Checked here as well as in the UTF-16 interpret, so that a text over the limit is refused
    // before it is converted.
    FrontendTextLimit::check(content);
    FrontendTextLimit::check(interpretAs);
    if (format) FrontendTextLimit::check(*format);
    std::optional<std::u16string> wideFormat;
    // A missing format stays missing, which interpretDate reads as mdy.
    if (format) wideFormat = platform::unicode::toUTF16(*format);
    return platform::unicode::fromUTF16(
        interpret(platform::unicode::toUTF16(content), platform::unicode::toUTF16(interpretAs), wideFormat));
}

}  // namespace vocalith

/*
 * Rewrites English text as spelled-out words in a fixed chain: punctuation folded by table,
 * abbreviations expanded by whole-word expressions, then the number passes. A number pass asks
 * numberMatches for byte ranges and lets luxRewrite copy the text between them and splice in
 * replacements. The order matters, because several replacements still hold digits (" 12 dollars,
 * 50 cents ") that the last pass spells out, and because that pass would otherwise take digits
 * belonging to an amount, a fraction or an ordinal. Calls share no changing state.
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <optional>
#include <utility>

namespace vocalith::LuxTtsEnglishNormalizer {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

// Applied entry by entry over the whole text, so a later entry sees what an earlier one wrote. The
// second entry writes "." and the last one reads "...", so three of the second entry's marks in a
// row end as the same single mark as three typed dots.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> luxPunctuationMap{{
    {"\xEF\xBC\x8C", ","},
    {"\xE3\x80\x82", "."},
    {"\xEF\xBC\x81", "!"},
    {"\xEF\xBC\x9F", "?"},
    {"\xEF\xBC\x9B", ";"},
    {"\xEF\xBC\x9A", ":"},
    {"\xE3\x80\x81", ","},
    {"\xE2\x80\x98", "'"},
    {"\xE2\x80\x9C", "\""},
    {"\xE2\x80\x9D", "\""},
    {"\xE2\x80\x99", "'"},
    {"\xE2\x8B\xAF", "\xE2\x80\xA6"},
    {"\xC2\xB7\xC2\xB7\xC2\xB7", "\xE2\x80\xA6"},
    {"\xE3\x83\xBB\xE3\x83\xBB\xE3\x83\xBB", "\xE2\x80\xA6"},
    {"...", "\xE2\x80\xA6"},
}};

// In this order: "mrs" before "mr" would not matter for whole words, but the order is the table's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> luxAbbreviations{{
    {"mrs", "misess"},    {"mr", "mister"},     {"dr", "doctor"},    {"st", "saint"},      {"co", "company"},
    {"jr", "junior"},     {"maj", "major"},     {"gen", "general"},  {"drs", "doctors"},   {"rev", "reverend"},
    {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"},  {"esq", "esquire"},
    {"ltd", "limited"},   {"col", "colonel"},   {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

constexpr std::array<std::string_view, 20> luxOnes{
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. Places 0 and 1 are never read, because cardinalOf takes numbers below
// 20 from luxOnes.
constexpr std::array<std::string_view, 10> luxTens{"",      "",      "twenty",  "thirty", "forty",
                                                   "fifty", "sixty", "seventy", "eighty", "ninety"};
// Largest first, as cardinalOf peels the scales off in this order. There is nothing above
// trillion, so the count of trillions can itself pass 999 and is then spelled with its own scales.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> luxScales{{
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};
// Words for which the "th" and "ieth" endings of ordinalize would be wrong, such as "nineth". They
// are compared with the last word only, so "twenty-one" finds "one".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> luxIrregularOrdinals{{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"five", "fifth"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"twelve", "twelfth"},
}};

// Only ASCII digits count. The bytes of a multi-byte UTF-8 character are outside this range, so
// the byte scanners below cannot cut such a character in two.
bool luxDigit(char c) { return c >= '0' && c <= '9'; }

// Replaces left to right and resumes after each match, so the inserted text is not searched again.
// The searched string must not be empty: the search would then find the same place forever.
std::string luxReplaceAll(std::string text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, start)) {
        out.append(text, start, found - start);
        out += to;
        start = found + from.size();
    }
    out.append(text, start);
    return out;
}

// Groups are joined by commas and there is no "and": 1234567 gives "one million, two hundred
// thirty-four thousand, five hundred sixty-seven". The phonemizer later reads such a comma as the
// end of a clause.
std::string cardinalOf(std::uint64_t n) {
    if (n < 20) return std::string(luxOnes[n]);
    if (n < 100) {
        std::string words(luxTens[n / 10]);
        if (n % 10 != 0) words += "-" + std::string(luxOnes[n % 10]);
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(luxOnes[n / 100]) + " hundred";
        if (n % 100 != 0) words += " " + cardinalOf(n % 100);
        return words;
    }
    std::string words;
    std::uint64_t rest = n;
    for (const auto& [value, name] : luxScales) {
        // A scale with no count is left out, so 1000005 gives "one million, five" with no
        // thousands.
        if (rest < value) continue;
        words += (words.empty() ? "" : ", ") + cardinalOf(rest / value) + " " + std::string(name);
        rest %= value;
    }
    // A zero remainder adds nothing, so 2000 ends as "two thousand". Some scale has matched by
    // now, as n is at least 1000.
    if (rest >= 1) words += (words.empty() ? "" : ", ") + cardinalOf(rest);
    return words;
}

// A digit run as a number; none when it does not fit 64 bits.
std::optional<std::int64_t> luxParse(std::string_view digits) { return decimalInteger(digits); }

// From 1001 to 2999 a number is read the way years are, in two halves: 1984 is century 19 and rest
// 84, "nineteen eighty-four"; 1905 gives "nineteen oh five", 1900 "nineteen hundred" and 2010
// "twenty ten". Outside that range it is a plain cardinal. The spaces around the words keep them
// apart from letters that touched the digits, as in "mp3".
std::string expandNumber(std::int64_t n) {
    if (n < 1001 || n > 2999) return " " + cardinalWords(n) + " ";
    if (n == 2000) return " two thousand ";
    // 2001 to 2009 leave the two-halves reading, which would give "twenty oh five" for 2005.
    if (n > 2000 && n < 2010) return " two thousand " + cardinalWords(n % 100) + " ";
    const std::int64_t century = n / 100;
    const std::int64_t rest = n % 100;
    if (rest == 0) return " " + cardinalWords(century) + " hundred ";
    if (rest < 10) return " " + cardinalWords(century) + " oh " + cardinalWords(rest) + " ";
    return " " + cardinalWords(century) + " " + cardinalWords(rest) + " ";
}

// Writes amounts with their digits still in place, since the number pass that runs later spells
// them: "12.50" gives " 12 dollars, 50 cents ", and "1" gives " 1 dollar ".
std::string expandDollars(std::string_view amount) {
    std::vector<std::string_view> pieces;
    // Splits at every dot and keeps empty pieces, so ".50" gives an empty piece and "50". At least
    // one piece comes out, which makes pieces[0] below valid.
    for (std::size_t start = 0;;) {
        const std::size_t dot = amount.find('.', start);
        pieces.push_back(amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // More than one dot is no amount of dollars and cents, so the run is passed on as it stands
    // for the later passes to read.
    if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";
    std::int64_t dollars = 0;
    if (!pieces[0].empty()) {
        const auto parsed = luxParse(pieces[0]);
        if (!parsed && pieces.size() == 1) return " zero dollars ";
        dollars = parsed.value_or(0);
    }
    std::int64_t cents = 0;
    if (pieces.size() == 2 && !pieces[1].empty()) cents = luxParse(pieces[1]).value_or(0);
    const std::string unit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    // A zero part is not spoken: "5.00" gives only the dollars, ".50" only the cents, and an
    // amount with neither falls through to "zero dollars".
    if (dollars != 0 && cents != 0)
        return " " + std::to_string(dollars) + " " + unit + ", " + std::to_string(cents) + " " + centUnit + " ";
    if (dollars != 0) return " " + std::to_string(dollars) + " " + unit + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    return " zero dollars ";
}

// Halves and quarters have words of their own; other denominators go through ordinalize, so 1/8
// gives "one eighth" and 3/4 "three quarters".
std::string expandFraction(std::int64_t numerator, std::int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
    if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

// Returns the index just past the run, or i itself when the first byte is not in the class. An
// empty extra means digits only.
std::size_t luxRunEnd(std::string_view text, std::size_t i, std::string_view extra) {
    while (i < text.size() && (luxDigit(text[i]) || extra.find(text[i]) != std::string_view::npos)) ++i;
    return i;
}

// "£" or "$" followed by a run of the class; the match ends at the run's last digit.
void luxCurrencyMatches(std::string_view text, std::string_view sign, std::string_view classExtra,
                        std::vector<NumberMatch>& found) {
    // A sign without a digit in its run is stepped over, so the search still moves on. Group 1
    // leaves the sign out, which lets the callers read the amount directly.
    std::size_t i = 0;
    while (true) {
        const std::size_t at = text.find(sign, i);
        if (at == std::string_view::npos) return;
        const std::size_t from = at + sign.size();
        const std::size_t end = luxRunEnd(text, from, classExtra);
        // Trailing dots and commas are handed back, so in "It costs $5." the match is "$5" and the
        // full stop stays in the text as a sentence end.
        std::size_t last = end;
        while (last > from && !luxDigit(text[last - 1])) --last;
        if (last > from) {
            found.push_back({{{at, last}, {from, last}}});
            i = last;
        } else {
            i = from;
        }
    }
}

// A digit run, the separator and a second digit run.
void luxPairMatches(std::string_view text, char separator, std::vector<NumberMatch>& found) {
    // After a match the scan goes on behind the second run, so "1/2/3" gives "1/2" and leaves
    // "/3". Without a match it jumps past the digit run, since a start inside that run would fail
    // in the same way.
    std::size_t i = 0;
    while (i < text.size()) {
        if (!luxDigit(text[i])) {
            ++i;
            continue;
        }
        const std::size_t end = luxRunEnd(text, i, "");
        if (end + 1 < text.size() && text[end] == separator && luxDigit(text[end + 1])) {
            const std::size_t second = luxRunEnd(text, end + 1, "");
            // A fraction needs its two numbers apart, as groups 1 and 2. A decimal is rewritten as
            // a whole, so its group 1 repeats group 0.
            if (separator == '/')
                found.push_back({{{i, second}, {i, end}, {end + 1, second}}});
            else
                found.push_back({{{i, second}, {i, second}}});
            i = second;
        } else {
            i = end;
        }
    }
}

// Relies on the matches being in order and not overlapping, as numberMatches returns them. The
// transform gets the text the ranges were taken from, and its output is not scanned again within
// this pass. It is a plain function pointer, so the lambdas passed in cannot capture anything.
std::string luxRewrite(std::string_view text, NumberPattern pattern,
                       std::string (*transform)(std::string_view, const NumberMatch&)) {
    const auto found = numberMatches(pattern, text);
    if (found.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + found.size() * 16);
    std::size_t at = 0;
    for (const auto& match : found) {
        out.append(text.substr(at, match.groups[0].first - at));
        out += transform(text, match);
        at = match.groups[0].second;
    }
    out.append(text.substr(at));
    return out;
}

// The group must exist for the pattern: number matches carry only group 0. The view points into
// the text and must not outlive it.
std::string_view luxGroup(std::string_view text, const NumberMatch& match, std::size_t group) {
    const auto [start, end] = match.groups[group];
    return text.substr(start, end - start);
}

// Replaces the word alone, so "Dr." becomes "doctor." with its dot, and ignores case, so "DR" also
// gives lower-case "doctor". The work is done in UTF-16 because the match offsets are used to
// index the UTF-16 string.
std::string luxAbbreviationsPass(std::string_view text) {
    struct Compiled {
        platform::unicode::Regex regex;
        std::u16string expansion;
    };
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const std::vector<Compiled> compiled = [] {
        std::vector<Compiled> list;
        for (const auto& [word, expansion] : luxAbbreviations)
            list.push_back({platform::unicode::Regex(platform::unicode::toUTF16("\\b" + std::string(word) + "\\b"),
                                                     {.caseInsensitive = true}),
                            platform::unicode::toUTF16(expansion)});
        return list;
    }();
    std::u16string units = platform::unicode::toUTF16(text);
    bool changed = false;
    // Each abbreviation is searched in the result of the ones before it, so the offsets must come
    // from the current units and not from the original text.
    for (const auto& [regex, expansion] : compiled) {
        const auto found = regex.matches(units);
        if (found.empty()) continue;
        changed = true;
        std::u16string out;
        out.reserve(units.size() + found.size() * expansion.size());
        std::size_t at = 0;
        for (const auto& match : found) {
            out.append(units, at, match[0].start - at);
            out += expansion;
            at = match[0].end();
        }
        out.append(units, at);
        units = std::move(out);
    }
    // Without a match the input is copied as it was, which saves the conversion back.
    return changed ? platform::unicode::fromUTF16(units) : std::string(text);
}

// Used by both mapPunctuations and normalizeNumbers, since each can be called by itself and
// neither may count on the other having repaired the text.
std::string luxValid(std::string_view text) { return isValidUTF8(text) ? std::string(text) : repairedUTF8(text); }

}  // namespace

// Each case moves on by at least one byte a round and leaves a run it has examined behind, which
// keeps the scan linear. All ranges are half open.
std::vector<NumberMatch> numberMatches(NumberPattern pattern, std::string_view text) {
    std::vector<NumberMatch> found;
    switch (pattern) {
        case NumberPattern::commaNumber:
            for (std::size_t i = 0; i < text.size();) {
                if (!luxDigit(text[i]) && text[i] != ',') {
                    ++i;
                    continue;
                }
                const std::size_t end = luxRunEnd(text, i, ",");
                std::size_t first = i;
                while (first < end && !luxDigit(text[first])) ++first;
                std::size_t last = end;
                while (last > first && !luxDigit(text[last - 1])) --last;
                // Two digits with at least one character between them.
                if (first < end && last >= first + 3) found.push_back({{{first, last}, {first, last}}});
                // The run is finished either way: what lies outside the trimmed range is only
                // commas, which cannot hold another match.
                i = end;
            }
            break;
        case NumberPattern::pounds: luxCurrencyMatches(text, "\xC2\xA3", ",", found); break;
        case NumberPattern::dollars: luxCurrencyMatches(text, "$", ".,", found); break;
        case NumberPattern::fraction: luxPairMatches(text, '/', found); break;
        case NumberPattern::decimal: luxPairMatches(text, '.', found); break;
        case NumberPattern::percent:
            for (std::size_t i = 0; i < text.size();) {
                if (!luxDigit(text[i]) && text[i] != '.' && text[i] != ',') {
                    ++i;
                    continue;
                }
                const std::size_t end = luxRunEnd(text, i, ".,");
                // The run holds at least one byte, so end - 1 is inside it. A digit must stand
                // right before the sign: "5.%" is no match.
                if (end < text.size() && text[end] == '%' && luxDigit(text[end - 1])) {
                    found.push_back({{{i, end + 1}, {i, end + 1}}});
                    i = end + 1;
                } else {
                    i = end;
                }
            }
            break;
        case NumberPattern::ordinal:
            for (std::size_t i = 0; i < text.size();) {
                if (!luxDigit(text[i])) {
                    ++i;
                    continue;
                }
                const std::size_t end = luxRunEnd(text, i, "");
                // end is at most the text's size, so substr does not throw. Near the end of the
                // text it yields a shorter view, which equals none of the suffixes.
                const std::string_view suffix = text.substr(end, 2);
                if (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th") {
                    found.push_back({{{i, end + 2}, {end, end + 2}}});
                    i = end + 2;
                } else {
                    i = end;
                }
            }
            break;
        case NumberPattern::number:
            for (std::size_t i = 0; i < text.size();) {
                if (!luxDigit(text[i])) {
                    ++i;
                    continue;
                }
                const std::size_t end = luxRunEnd(text, i, "");
                found.push_back({{{i, end}}});
                i = end;
            }
            break;
    }
    return found;
}

std::string mapPunctuations(std::string_view text) {
    std::string out = luxValid(text);
    for (const auto& [from, to] : luxPunctuationMap) out = luxReplaceAll(std::move(out), from, to);
    return out;
}

std::string normalizeNumbers(std::string_view input) {
    const std::string valid = luxValid(input);
    // Commas go first, because "$1,250" has to reach the dollar pass as "$1250" to be parsed as
    // one number.
    std::string text = luxRewrite(valid, NumberPattern::commaNumber, [](std::string_view t, const NumberMatch& m) {
        return luxReplaceAll(std::string(luxGroup(t, m, 1)), ",", "");
    });
    text = luxRewrite(text, NumberPattern::pounds, [](std::string_view t, const NumberMatch& m) {
        return std::string(luxGroup(t, m, 1)) + " pounds";
    });
    // Must come before the decimal pass, which would turn "$12.50" into "$12 point 50".
    text = luxRewrite(text, NumberPattern::dollars,
                      [](std::string_view t, const NumberMatch& m) { return expandDollars(luxGroup(t, m, 1)); });
    text = luxRewrite(text, NumberPattern::fraction, [](std::string_view t, const NumberMatch& m) {
        return expandFraction(luxParse(luxGroup(t, m, 1)).value_or(0), luxParse(luxGroup(t, m, 2)).value_or(1));
    });
    // The digits on both sides stay for the number pass, so "3.14" ends as "three point fourteen".
    text = luxRewrite(text, NumberPattern::decimal, [](std::string_view t, const NumberMatch& m) {
        return luxReplaceAll(std::string(luxGroup(t, m, 1)), ".", " point ");
    });
    // The decimal pass has already run, so "12.5%" arrives as "12 point 5%" and only "5%" matches
    // here, giving "12 point 5 percent".
    text = luxRewrite(text, NumberPattern::percent, [](std::string_view t, const NumberMatch& m) {
        return luxReplaceAll(std::string(luxGroup(t, m, 1)), "%", " percent");
    });
    // Must precede the number pass, which would read "21st" as "twenty-one" and leave a loose
    // "st".
    text = luxRewrite(text, NumberPattern::ordinal, [](std::string_view t, const NumberMatch& m) {
        return " " + ordinalWords(luxGroup(t, m, 0)) + " ";
    });
    return luxRewrite(text, NumberPattern::number, [](std::string_view t, const NumberMatch& m) {
        return expandNumber(luxParse(luxGroup(t, m, 0)).value_or(0));
    });
}

std::string normalize(std::string_view text) { return normalizeNumbers(luxAbbreviationsPass(mapPunctuations(text))); }

std::string cardinalWords(std::int64_t value) {
    // The subtraction is done unsigned, where it wraps by definition: -5 becomes 5, and the
    // smallest value, which has no positive counterpart in 64 signed bits, still gets its
    // magnitude.
    if (value < 0) return "minus " + cardinalOf(0 - static_cast<std::uint64_t>(value));
    return cardinalOf(static_cast<std::uint64_t>(value));
}

// The run is measured over whole characters but counted in bytes, so the cut below falls between
// characters. What follows the run, such as "st", is dropped once the number has been read.
std::string ordinalWords(std::string_view text) {
    std::size_t runBytes = 0;
    for (const auto& character : platform::unicode::characters(text)) {
        if (!platform::unicode::isNumberCharacter(character)) break;
        runBytes += character.size();
    }
    const auto value = runBytes == 0 ? std::nullopt : luxParse(text.substr(0, runBytes));
    if (!value) return std::string(text);
    return ordinalize(cardinalWords(*value));
}

// Only the last word changes: in "twenty-one" the cut is at the hyphen, "one" becomes "first", and
// the part up to and including the hyphen is put back. "twenty" loses its "y" and gives
// "twentieth"; "four" gives "fourth".
std::string ordinalize(std::string_view words) {
    const std::size_t cut = words.find_last_of(" -");
    const std::string_view last = cut == std::string_view::npos ? words : words.substr(cut + 1);
    std::string ordinal;
    for (const auto& [cardinal, irregular] : luxIrregularOrdinals)
        if (last == cardinal) ordinal = irregular;
    if (ordinal.empty())
        ordinal =
            last.ends_with('y') ? std::string(last.substr(0, last.size() - 1)) + "ieth" : std::string(last) + "th";
    if (cut == std::string_view::npos || cut == 0) return ordinal;
    return std::string(words.substr(0, cut + 1)) + ordinal;
}

}  // namespace vocalith::LuxTtsEnglishNormalizer

/*
 * Turns numerals in English text into words: roman enumerators first, then a grammar passed in or
 * taken from the library, then a fixed run of regex rules over the digits still standing. Each
 * rewrite goes through apply, which hands a match's groups to a spelling function and keeps the
 * match as written when that function returns nothing. The wording comes from SayAsInterpreter by
 * way of spelledAs. Public entries that rewrite whole texts check the length limit once, then call
 * unchecked inner functions. A separate test picks out short words in capitals.
 */
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/FrontendText.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "sidecar/native/text_processing/textnorm.h"

#include <algorithm>
#include <array>
#include <memory>

namespace vocalith {
namespace {

using platform::unicode::Regex;
using platform::unicode::RegexOptions;

// Takes "(iv)" or "(IV)" but not mixed case, and not "f(x)", where a letter stands right before
// the bracket. Seven letters are enough for the longest numeral romanValue accepts, XXXVIII. Like
// the other patterns here it is built on first use and then shared.
const Regex& romanParenthesizedRegex() {
    static const Regex regex(u"(?<!\\p{L})\\(([ivx]{1,7}|[IVX]{1,7})\\)(?![\\p{L}0-9])");
    return regex;
}

// The only pattern whose anchors match at every line start and end.
const Regex& romanEnumeratorRegex() {
    // Group 1 is the line start with its indent, or a punctuation mark and one whitespace
    // character; group 2 is the numeral; group 3 is the closing mark. A closing dot counts only
    // with whitespace after it, so "iv." at the very end of the text is not taken.
    static const Regex regex(u"(^[ \\t]*|[;:,.]\\s)([ivx]{1,7}|[IVX]{1,7})(\\)(?![\\p{L}0-9])|\\.(?=\\s))",
                             RegexOptions{.multiline = true});
    return regex;
}

const Regex& romanFormRegex() {
    // Covers 1 to 39, but also matches an empty string, which romanValue turns into 0; callers
    // that need a real numeral must test for at least 1.
    static const Regex regex(u"^(X{0,3})(IX|IV|V?I{0,3})$");
    return regex;
}

const Regex& meridiemTimeRegex() {
    static const Regex regex(
        u"(?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])");
    return regex;
}

const Regex& decadeRegex() {
    // The optional apostrophe is matched outside the group, so "'90s" loses it when the words are
    // put in.
    static const Regex regex(u"(?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])");
    return regex;
}

const Regex& decimalRegex() {
    // The closing lookaheads also stop a shorter match inside a longer chain: "1.23.4" yields
    // nothing, while "3.5." at the end of a sentence still gives 3.5.
    static const Regex regex(u"(?<![A-Za-z0-9.,:])([0-9]+)\\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
    return regex;
}

const Regex& ordinalRegex() {
    static const Regex regex(u"(?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z])");
    return regex;
}

const Regex& leadingZeroRegex() {
    // Needs at least two digits, so a lone "0" is left to the cardinal rule.
    static const Regex regex(u"(?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
    return regex;
}

const Regex& yearRegex() {
    static const Regex regex(u"(?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9])");
    return regex;
}

const Regex& cardinalRegex() {
    // "1,000" matches neither at the 1, which has a comma and a digit after it, nor at the 000,
    // which has a comma before it, so it is never read as two numbers.
    static const Regex regex(u"(?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
    return regex;
}

// The index of an entry is its value, so the order must not change. The empty first entry stands
// for whole tens such as "XX".
const std::array<std::u16string_view, 10>& romanUnits() {
    static const std::array<std::u16string_view, 10> units{u"",  u"I",  u"II",  u"III",  u"IV",
                                                           u"V", u"VI", u"VII", u"VIII", u"IX"};
    return units;
}

std::u16string decimalText(std::int64_t n) {
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

// The say-as reading of a number form with every hyphen made a blank ("twenty one").
std::u16string spelledAs(std::u16string_view kind, std::u16string_view text) {
    return replacingAll(SayAsInterpreter::interpret(text, kind), u'-', u' ');
}

// Say-as hands text back when it cannot render it; this check turns such a result into "leave the
// match alone" instead of passing it off as words.
std::optional<std::u16string> numericFreeOrNone(std::u16string words) {
    if (!isNumericFree(words)) return std::nullopt;
    return words;
}

// Decides whether a numeral that is the only candidate in its text may still be spelled. "i", "iv"
// and "xi" pass; "v", "x" and "xx" do not, nor does anything in capitals, since these are easily
// something other than a number.
bool isSelfEvidentEnumerator(std::u16string_view numeral) {
    const bool lowerCase =
        std::all_of(numeral.begin(), numeral.end(), [](char16_t c) { return c >= u'a' && c <= u'z'; });
    if (!lowerCase) return false;
    if (numeral == u"i") return true;
    return numeral.size() >= 2 && numeral.find_first_not_of(u'x') != std::u16string_view::npos;
}

// Splits at blanks and changes only the last word: "nineteen ninety" becomes "nineteen nineties",
// "two thousand" becomes "two thousands". Runs of blanks shrink to one.
std::u16string pluralizeLastWord(std::u16string_view text) {
    std::vector<std::u16string_view> pieces;
    std::size_t start = 0;
    // Runs one step past the end so that the last word is closed like the others.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u' ') continue;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (pieces.empty()) return std::u16string(text);
    std::u16string out;
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
        out += pieces[k];
        out += u' ';
    }
    const std::u16string_view last = pieces.back();
    if (last.back() == u'y') {
        out += last.substr(0, last.size() - 1);
        out += u"ies";
    } else {
        out += last;
        out += u's';
    }
    return out;
}

std::u16string lowerASCII(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

std::optional<std::u16string> spellMeridiemTime(const std::vector<std::u16string>& groups) {
    std::u16string clock = groups[1] + u":" + groups[2];
    const std::u16string words = spelledAs(u"time", clock);
    const std::u16string_view marker = lowerASCII(groups[3]) == u"p" ? u"p m" : u"a m";
    return numericFreeOrNone(words + u" " + std::u16string(marker));
}

std::optional<std::u16string> spellDecade(const std::vector<std::u16string>& groups) {
    const std::u16string& digits = groups[1];
    // Only a round number can name a decade, so "1995s" stays as written; the zero test below does
    // the same for "00s".
    if (digits.empty() || digits.back() != u'0') return std::nullopt;
    const std::optional<std::int64_t> value = parsedInteger(digits);
    if (!value || *value == 0) return std::nullopt;
    const std::u16string words = spelledAs(digits.size() == 4 ? u"year" : u"cardinal", digits);
    if (words.empty()) return std::nullopt;
    return numericFreeOrNone(pluralizeLastWord(words));
}

std::optional<std::u16string> spellDecimal(const std::vector<std::u16string>& groups) {
    const std::u16string whole = spelledAs(u"cardinal", groups[1]);
    const std::u16string fraction = spelledAs(u"digits", groups[2]);
    // Either half failing drops the whole match, so "3.14" never comes out half in words and half
    // in digits.
    if (!isNumericFree(whole) || !isNumericFree(fraction)) return std::nullopt;
    return whole + u" point " + fraction;
}

std::optional<std::u16string> spellOrdinal(const std::vector<std::u16string>& groups) {
    const std::optional<std::int64_t> n = parsedInteger(groups[1]);
    if (!n) return std::nullopt;
    // 11 to 13 end in "th" whatever their last digit.
    const std::int64_t lastTwo = *n % 100;
    std::u16string_view expected = u"th";
    if (lastTwo != 11 && lastTwo != 12 && lastTwo != 13) {
        switch (*n % 10) {
            case 1: expected = u"st"; break;
            case 2: expected = u"nd"; break;
            case 3: expected = u"rd"; break;
            default: break;
        }
    }
    // A suffix that does not fit its number is left alone: 21 expects "st" and 11 expects "th", so
    // "21th" and "11st" stay as written.
    if (lowerASCII(groups[2]) != expected) return std::nullopt;
    return numericFreeOrNone(spelledAs(u"ordinal", groups[1]));
}

std::optional<std::u16string> spellYear(const std::vector<std::u16string>& groups) {
    const std::optional<std::int64_t> year = parsedInteger(groups[1]);
    // Four digits outside this range are not lost: "2150" is declined here and then taken by the
    // cardinal rule.
    if (!year || *year < 1000 || *year > 2099) return std::nullopt;
    return numericFreeOrNone(spelledAs(u"year", groups[1]));
}

}  // namespace

// The matches must come in text order without overlap, as the assembly below copies the gaps
// between them.
std::u16string EnglishTextNormalizer::apply(const Regex& regex, std::u16string_view text, const Transform& transform) {
    const std::vector<platform::unicode::RegexMatch> matches = regex.matches(text);
    if (matches.empty()) return std::u16string(text);
    // Each replacement is decided from the last match to the first, as a rewrite of a working copy
    // from its end would; the copy is then assembled in one pass, so that many matches in a long
    // text cost no more than reading it.
    std::vector<std::optional<std::u16string>> replacements(matches.size());
    for (std::size_t k = matches.size(); k-- > 0;) {
        std::vector<std::u16string> groups;
        groups.reserve(matches[k].groups.size());
        // A group that took no part becomes an empty string, so the group numbers a transform uses
        // still line up with the pattern.
        for (const platform::unicode::RegexGroup& group : matches[k].groups)
            groups.emplace_back(group.present ? text.substr(group.start, group.length) : std::u16string_view());
        replacements[k] = transform(groups);
    }
    std::u16string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        // Because copied does not move, the text of a declined match goes out with the next gap or
        // with the tail.
        if (!replacements[k]) continue;
        const platform::unicode::RegexGroup& whole = matches[k][0];
        out.append(text.substr(copied, whole.start - copied));
        out += *replacements[k];
        copied = whole.end();
    }
    out.append(text.substr(copied));
    return out;
}

// Either case is accepted, and an ill-formed numeral such as "iix" gives nothing. For "xiv" the
// tens group has length 1 and the unit "IV" sits at index 4, giving 14.
std::optional<int> EnglishTextNormalizer::romanValue(std::u16string_view numeral) {
    std::u16string upper(numeral);
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    const std::optional<platform::unicode::RegexMatch> form = romanFormRegex().firstMatch(upper);
    if (!form) return std::nullopt;
    const int tens = static_cast<int>((*form)[1].length);
    const std::u16string_view unit = std::u16string_view(upper).substr((*form)[2].start, (*form)[2].length);
    const auto& units = romanUnits();
    const auto found = std::find(units.begin(), units.end(), unit);
    if (found == units.end()) return std::nullopt;
    return 10 * tens + static_cast<int>(found - units.begin());
}

// Lists the bracketed numerals first, then the others, so the result is not in text order. No
// numeral is listed twice: the second pattern needs a line start or punctuation with whitespace
// before the numeral, and in "(iv)" a bracket stands there.
std::vector<std::u16string> EnglishTextNormalizer::romanEnumeratorMatches(std::u16string_view text) {
    std::vector<std::u16string> candidates;
    const auto collect = [&](const Regex& regex, std::size_t group) {
        for (const platform::unicode::RegexMatch& match : regex.matches(text)) {
            const std::u16string_view numeral = text.substr(match[group].start, match[group].length);
            const std::optional<int> value = romanValue(numeral);
            if (value && *value >= 1) candidates.emplace_back(numeral);
        }
    };
    collect(romanParenthesizedRegex(), 1);
    collect(romanEnumeratorRegex(), 2);
    return candidates;
}

namespace {

std::u16string romanEnumeratorsSpelled(std::u16string_view text) {
    using Normalizer = EnglishTextNormalizer;
    const std::vector<std::u16string> candidates = Normalizer::romanEnumeratorMatches(text);
    if (candidates.empty()) return std::u16string(text);
    // Settled on the text before any rewriting, counting both patterns together. Two candidates
    // vouch for each other, so "(v)" is spelled beside "(iv)" but not alone; counting again after
    // the first pass would miss those already spelled.
    const bool several = candidates.size() >= 2;
    const auto spell = [several](std::u16string_view numeral) -> std::optional<std::u16string> {
        if (!several && !isSelfEvidentEnumerator(numeral)) return std::nullopt;
        const std::optional<int> value = Normalizer::romanValue(numeral);
        if (!value) return std::nullopt;
        return numericFreeOrNone(spelledAs(u"cardinal", decimalText(*value)));
    };
    const std::u16string parenthesized =
        Normalizer::apply(romanParenthesizedRegex(), text,
                          [&](const std::vector<std::u16string>& groups) -> std::optional<std::u16string> {
                              const std::optional<std::u16string> words = spell(groups[1]);
                              if (!words) return std::nullopt;
                              return u"(" + *words + u")";
                          });
    return Normalizer::apply(romanEnumeratorRegex(), parenthesized,
                             [&](const std::vector<std::u16string>& groups) -> std::optional<std::u16string> {
                                 const std::optional<std::u16string> words = spell(groups[2]);
                                 if (!words) return std::nullopt;
                                 // The whole match is replaced, so the text around the numeral
                                 // must be put back: "; iv)" becomes "; four)".
                                 return groups[1] + *words + groups[3];
                             });
}

// Each rule reads the output of the one before. The cardinal rule has to stay last, as its pattern
// also fits what the leading-zero and year rules take: run earlier, it would read "007" and "1995"
// as plain cardinals.
std::u16string numericFormsSpelled(std::u16string_view text) {
    using Normalizer = EnglishTextNormalizer;
    std::u16string t = Normalizer::apply(meridiemTimeRegex(), text, spellMeridiemTime);
    t = Normalizer::apply(decadeRegex(), t, spellDecade);
    t = Normalizer::apply(decimalRegex(), t, spellDecimal);
    t = Normalizer::apply(ordinalRegex(), t, spellOrdinal);
    t = Normalizer::apply(leadingZeroRegex(), t, [](const std::vector<std::u16string>& groups) {
        return numericFreeOrNone(spelledAs(u"digits", groups[1]));
    });
    t = Normalizer::apply(yearRegex(), t, spellYear);
    return Normalizer::apply(cardinalRegex(), t, [](const std::vector<std::u16string>& groups) {
        return numericFreeOrNone(spelledAs(u"cardinal", groups[1]));
    });
}

}  // namespace

std::u16string EnglishTextNormalizer::spellRomanEnumerators(std::u16string_view text) {
    FrontendTextLimit::check(text);
    return romanEnumeratorsSpelled(text);
}

std::u16string EnglishTextNormalizer::spellNumericForms(std::u16string_view text) {
    FrontendTextLimit::check(text);
    return numericFormsSpelled(text);
}

std::optional<std::string> EnglishTextNormalizer::libraryGrammar(const std::string& text) {
    // The library takes a C string, which ends at the first NUL, so the rest of such a text would
    // be silently dropped.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // The buffer goes back through the library's own free function, even if copying it into the
    // string throws.
    std::unique_ptr<char, void (*)(char*)> spoken(textnorm_tn_fst(text.c_str(), "en"), textnorm_free_string);
    if (!spoken) return std::nullopt;
    return std::string(spoken.get());
}

std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text) {
    return normalizeForFrontend(text, libraryGrammar);
}

std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text,
                                                        const EnglishGrammarNormalization& grammar) {
    FrontendTextLimit::check(text);
    // The steps run unchecked: spelled markers may take the text past the limit.
    const std::u16string marked = romanEnumeratorsSpelled(platform::unicode::toUTF16(text));
    const std::string markedUTF8 = platform::unicode::fromUTF16(marked);
    // The own rules also read what the grammar left as written, so that a form reads alike beside
    // another number and alone ("The 2000s had 3 crashes.").
    if (const std::optional<std::string> spoken = grammar(markedUTF8)) {
        // An answer that differs only in how accented characters are composed counts as no change,
        // so the code falls through and keeps the characters as they were written.
        if (!platform::unicode::canonicallyEquivalent(*spoken, markedUTF8))
            return platform::unicode::fromUTF16(numericFormsSpelled(platform::unicode::toUTF16(*spoken)));
    }
    return platform::unicode::fromUTF16(numericFormsSpelled(marked));
}

const std::set<std::string>& EnglishInitialisms::letterNameOverrides() {
    static const std::set<std::string> overrides{"AI", "US"};
    return overrides;
}

// Accepts "US" and "NASA"; a single letter, "iOS" and "MP3" fail.
bool EnglishInitialisms::isCandidate(std::string_view word) {
    // An ASCII capital is a character of its own unless a mark follows it, and a mark is not
    // ASCII: so counting bytes counts characters here.
    if (word.size() < 2 || word.size() > 5) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace vocalith

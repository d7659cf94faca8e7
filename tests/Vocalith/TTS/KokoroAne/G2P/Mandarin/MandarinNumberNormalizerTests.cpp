/*
 * Checks how numbers inside text become Mandarin readings, first against tables of literal inputs
 * and outputs, then against an oracle that applies one regular expression per rule, each pass
 * working on the output of the pass before. Random texts from fixed seeds go through both sides,
 * first as match ranges rule by rule and then as whole normalized strings. The oracle calls the
 * normalizer's own digitString, decimal and cardinal, so the literal tables are what pin those
 * readings, while the random tests pin matching and pass order. Long digit runs are read in a
 * child process under a time limit.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "platform/unicode/Regex.hpp"
#include "platform/unicode/UnicodeText.hpp"
#include "tests/support/ChildProcess.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vocalith {
namespace {

struct NumberCase {
    const char* input;
    const char* expected;
};

// The same digits read differently by context: 2024 before 年 is spelled digit by digit, but alone
// it is a quantity. Currency units move behind the amount, and a fraction names its denominator
// first, so 3/4 becomes 四分之三.
TEST(MandarinNumberNormalizerTests, RewritesEachKindOfNumber) {
    // Zeros at the end of a fraction are dropped, and the point goes too if nothing is left: 3.10
    // gives 三点一 and 5.00 gives 五. Zeros before a later digit stay, as in 0.05. Text without
    // digits, and empty text, come back unchanged.
    const NumberCase cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"2024年", "二零二四年"},
        {"2024", "二千零二十四"},
        {"8:05", "八点五分"},
        {"12:30:45", "十二点三十分四十五秒"},
        {"$3.50", "三点五美元"},
        {"¥100", "一百元"},
        {"￥7", "七元"},
        {"€2", "二欧元"},
        {"£2.5", "二点五英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"0.05", "零点零五"},
        {"5.0", "五"},
        {"5.00", "五"},
        {"3.10", "三点一"},
        {"价格是10元", "价格是十元"},
        {"abc", "abc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.expected) << c.input;
}

TEST(MandarinNumberNormalizerTests, ReadsIntegersAsQuantitiesWithZerosAndTens) {
    // The long rows sit on the edges between three treatments. Sixteen nines is still a quantity,
    // and one more, 10000000000000000, is spelled digit by digit. 9223372036854775807 is the
    // largest std::int64_t, and the next value no longer parses and stays in ASCII digits. Among
    // the short rows, a leading ten is 十 in 15 but 一十 inside 110 and 10015, and a skipped place
    // gives one 零 however many zeros it spans, as in 10001.
    const NumberCase cases[] = {
        {"0", "零"},
        {"10", "十"},
        {"15", "十五"},
        {"20", "二十"},
        {"110", "一百一十"},
        {"101", "一百零一"},
        {"1010", "一千零一十"},
        {"10000", "一万"},
        {"10001", "一万零一"},
        {"10015", "一万零一十五"},
        {"100000", "十万"},
        {"100010", "十万零一十"},
        {"100000001", "一亿零一"},
        {"1000000000000", "一兆"},
        {"100001000", "一亿一千"},
        {"1000000010000", "一兆零一万"},
        {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
        {"9223372036854775808", "9223372036854775808"},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.expected) << c.input;
}

TEST(MandarinNumberNormalizerTests, FullWidthDigitsMatchButOnlyDigitReadingsConvertThem) {
    // The year and the fraction are read digit by digit, so full-width digits convert there; an
    // integer reading needs ASCII digits and leaves them as written.
    EXPECT_EQ(MandarinNumberNormalizer::normalize("２０２４年"), "二零二四年");
    EXPECT_EQ(MandarinNumberNormalizer::normalize("１２"), "１２");
    // An Arabic-Indic three and a full-width nine are both read by their digit value, the minus
    // sign and the point have words of their own, and the x, which has no reading, is dropped.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("٣-.x９"), "三负点九");
}

TEST(MandarinNumberNormalizerTests, CardinalCoversTheWholeSignedRange) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-15), "负十五");
    // The magnitude of the minimum is one more than std::int64_t can hold, so negating the value
    // in that type would overflow. It is also too long for a quantity, hence the digit-by-digit
    // reading after 负.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
    // A point with no digits after it is not spoken, while one with no digits before it is, and no
    // leading 零 is supplied.
    EXPECT_EQ(MandarinNumberNormalizer::decimal("7."), "七");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
}

using ZhNormalizer = MandarinNumberNormalizer;
using ZhGroups = std::vector<std::string>;

// The rules as the regular expressions they stand for, in pass order, with the readings they give:
// the oracle the scanners are held to.
struct ZhOracleRule {
    // Searched over UTF-16 text, so the offsets it gives count code units, not bytes or
    // characters.
    platform::unicode::Regex pattern;
    // Receives the groups as UTF-8, with the whole match at index 0 and the captures from index 1.
    std::function<std::string(const ZhGroups&)> convert;
};

// Leading zeros vanish in the parse, so month 03 reads 三. Input that does not parse is returned as
// it came: a value beyond 64 bits gives an error, and so does a full-width first digit.
std::string zhOracleInteger(const std::string& digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check catches mixed runs: with an ASCII 1 followed by a full-width 2, from_chars
    // succeeds after the first byte, and without the check the second digit would be lost.
    const bool whole = error == std::errc() && end == digits.data() + digits.size();
    return whole ? ZhNormalizer::cardinal(value) : digits;
}

// Row order is part of the rules. Longer forms come before the shorter ones they contain: if the
// bare year ran first, 2024年3月5日 would lose the digits that the date rule needs, and if integers
// ran before decimals, 3.14 would be read as two numbers. A row's index must also equal the value
// of the matching Rule enumerator, because the scanner test casts one to the other.
const std::vector<ZhOracleRule>& zhOracleRules() {
    static const std::vector<ZhOracleRule> rules = [] {
        using N = ZhNormalizer;
        // Serves both the 年月日 rule and the separator rule, so 2024-03-05 and 2024年3月5日 end in the
        // same words.
        const auto date = [](const ZhGroups& g) {
            return N::digitString(g[1]) + "年" + zhOracleInteger(g[2]) + "月" + zhOracleInteger(g[3]) + "日";
        };
        const auto money = [](const char* unit) {
            // Copies only the pointer. The units are string literals, which live for the whole
            // program, so the stored function stays valid after this lambda has returned.
            return [unit](const ZhGroups& g) { return N::decimal(g[1]) + unit; };
        };
        const std::vector<std::pair<const char16_t*, std::function<std::string(const ZhGroups&)>>> table{
            {u"(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", date},
            {u"(\\d{4})年(\\d{1,2})月",
             [](const ZhGroups& g) { return N::digitString(g[1]) + "年" + zhOracleInteger(g[2]) + "月"; }},
            {u"(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", date},
            {u"(\\d{4})年", [](const ZhGroups& g) { return N::digitString(g[1]) + "年"; }},
            {u"(\\d{1,2}):(\\d{2}):(\\d{2})",
             [](const ZhGroups& g) {
                 return zhOracleInteger(g[1]) + "点" + zhOracleInteger(g[2]) + "分" + zhOracleInteger(g[3]) + "秒";
             }},
            {u"(\\d{1,2}):(\\d{2})",
             [](const ZhGroups& g) { return zhOracleInteger(g[1]) + "点" + zhOracleInteger(g[2]) + "分"; }},
            {u"[\u00A5\uFFE5](\\d+(?:\\.\\d+)?)", money("元")},
            {u"\\$(\\d+(?:\\.\\d+)?)", money("美元")},
            {u"\u20AC(\\d+(?:\\.\\d+)?)", money("欧元")},
            {u"\u00A3(\\d+(?:\\.\\d+)?)", money("英镑")},
            {u"(\\d+(?:\\.\\d+)?)%", [](const ZhGroups& g) { return "百分之" + N::decimal(g[1]); }},
            {u"(\\d+)/(\\d+)",
             [](const ZhGroups& g) { return zhOracleInteger(g[2]) + "分之" + zhOracleInteger(g[1]); }},
            {u"\\d+\\.\\d+", [](const ZhGroups& g) { return N::decimal(g[0]); }},
            {u"\\d+", [](const ZhGroups& g) { return zhOracleInteger(g[0]); }},
        };
        std::vector<ZhOracleRule> compiled;
        // Compiled once in the static initializer and in table order, since the tests run these
        // rules thousands of times.
        for (const auto& [pattern, convert] : table) compiled.push_back({platform::unicode::Regex(pattern), convert});
        return compiled;
    }();
    return rules;
}

// The expression's matches over UTF-16 text as ranges of scalars.
std::vector<ZhNormalizer::Match> zhOracleMatches(const platform::unicode::Regex& regex, std::u16string_view units) {
    // One entry more than there are units, so a match that ends at the end of the text can be
    // converted too.
    std::vector<std::size_t> scalarAt(units.size() + 1, 0);
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        scalarAt[i] = scalars;
        // A low surrogate does not start a new scalar. For U+1D7D7 followed by 1, the entries are
        // 0, 1, 1, 2, so a match on the 1 at units 2 to 3 becomes scalars 1 to 2.
        if (!(units[i] >= 0xDC00 && units[i] <= 0xDFFF)) ++scalars;
    }
    scalarAt[units.size()] = scalars;
    std::vector<ZhNormalizer::Match> found;
    for (const auto& match : regex.matches(units)) {
        ZhNormalizer::Match converted;
        for (const auto& group : match.groups) {
            // The only optional part in the rules, the decimal fraction, is a non-capturing group,
            // so each capture takes part in every match and its offsets have meaning.
            EXPECT_TRUE(group.present);
            converted.groups.emplace_back(scalarAt[group.start], scalarAt[group.end()]);
        }
        found.push_back(converted);
    }
    return found;
}

// The text as the fourteen expressions rewrote it, each pass over the output of the one before.
std::string zhOracleNormalize(std::string_view text) {
    std::u16string current = platform::unicode::toUTF16(text);
    for (const auto& rule : zhOracleRules()) {
        std::u16string out;
        std::size_t last = 0;
        // The offsets refer to current, so the pass writes into a separate string and replaces
        // current only once all its matches are handled.
        for (const auto& match : rule.pattern.matches(current)) {
            // Copies the untouched text between the previous match and this one.
            out.append(current, last, match[0].start - last);
            ZhGroups groups;
            for (const auto& group : match.groups)
                groups.push_back(
                    platform::unicode::fromUTF16(std::u16string_view(current).substr(group.start, group.length)));
            out += platform::unicode::toUTF16(rule.convert(groups));
            last = match[0].end();
        }
        // Copies the tail after the last match, or the whole text when the rule found nothing.
        out.append(current, last);
        current = std::move(out);
    }
    return platform::unicode::fromUTF16(current);
}

// One to four examples of the rules, each with up to three characters replaced, removed or inserted:
// digits (ASCII, full-width, Arabic-Indic, a supplementary one), the rules' marks, and the characters
// a word boundary looks at (letters, a connector, marks that extend or space, format characters, a
// number that is no digit, an emoji modifier).
std::string zhRandomNumberText(std::mt19937& random) {
    // Covers the forms that the rules look for, so that edited texts still match often or only
    // just fail to.
    static const std::vector<std::u32string> examples{
        U"2024年3月15日", U"1999年12月", U"2024-03-05", U"2024/3/5", U"12:30:45", U"8:05", U"\u00A51.5", U"\uFFE57",
        U"$3.50",         U"\u20AC2",    U"\u00A312.5", U"12.5%",    U"3/4",      U"0.05", U"2024",
    };
    static const std::u32string alphabet =
        U"0125\uFF19\u0661\U0001D7D7.%/:-年月日号\u00A5\uFFE5$\u20AC\u00A3 a_中\u0301\u00AD\u200D\u2460\u0903\u203F"
        U"\U0001F3FB\u216B";
    std::u32string text;
    // The standard fixes the output of std::mt19937 for a given seed, but not that of its
    // distributions. Taking remainders therefore gives the same texts with every standard library,
    // and a failure can be repeated.
    const auto examplesTaken = 1 + random() % 4;
    for (std::size_t e = 0; e < examplesTaken; ++e) {
        std::u32string example = examples[random() % examples.size()];
        const auto edits = random() % 4;
        for (std::size_t k = 0; k < edits; ++k) {
            // The position may be one past the last character. Nothing can be replaced or removed
            // there, so those kinds of edit fall through to an insertion, which also covers an
            // example that earlier edits have emptied.
            const std::size_t at = random() % (example.size() + 1);
            const char32_t c = alphabet[random() % alphabet.size()];
            const auto kind = random() % 3;
            if (kind == 0 && at < example.size())
                example[at] = c;
            else if (kind == 1 && at < example.size())
                example.erase(at, 1);
            else
                example.insert(at, 1, c);
        }
        text += example;
    }
    return platform::unicode::utf8(text);
}

TEST(MandarinNumberNormalizerTests, ScannersFindWhatTheExpressionsFind) {
    const auto& rules = zhOracleRules();
    // The loop below turns row numbers into Rule values, which makes sense only while the table
    // and the enumeration have the same length.
    ASSERT_EQ(rules.size(), ZhNormalizer::ruleCount);
    std::mt19937 random(2024);
    for (std::size_t r = 0; r < rules.size(); ++r) {
        const auto& regex = rules[r].pattern;
        const auto rule = static_cast<ZhNormalizer::Rule>(r);
        std::size_t matched = 0;
        for (int round = 0; round < 4000; ++round) {
            const std::string text = zhRandomNumberText(random);
            const auto expected = zhOracleMatches(regex, platform::unicode::toUTF16(text));
            // Each rule sees the raw text here, not the output of earlier passes, so a mismatch
            // belongs to that rule alone.
            const auto actual = ZhNormalizer::matches(rule, platform::unicode::scalars(text));
            // Stops the test on unequal counts, because the loop below indexes both lists with the
            // same m.
            ASSERT_EQ(actual.size(), expected.size()) << "rule " << r << " '" << text << "'";
            for (std::size_t m = 0; m < actual.size(); ++m)
                ASSERT_EQ(actual[m].groups, expected[m].groups) << "rule " << r << " '" << text << "'";
            matched += actual.size();
        }
        // The texts reach every rule often enough to test it.
        EXPECT_GE(matched, 100u) << "rule " << r;
    }
}

TEST(MandarinNumberNormalizerTests, NormalizesAsTheExpressionsDid) {
    std::mt19937 random(7);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = zhRandomNumberText(random);
        // Covers what the rule-by-rule test leaves out: the order of the passes, the words put in
        // place of each match, and the effect of one pass on the next.
        ASSERT_EQ(ZhNormalizer::normalize(text), zhOracleNormalize(text)) << text;
    }
}

std::string zhRepeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// 64 KB runs of digits and of digits between the rules' marks: the expressions backtracked over the
// whole run from every start in it (minutes here); each row must also read as it should.
TEST(MandarinNumberNormalizerTests, LongDigitRunsAreReadInOnePass) {
    struct LongCase {
        std::string input;
        std::string expected;
    };
    // Half of 65536, so doubled runs and rows made of two-character pieces come to 65536
    // characters.
    const std::size_t half = 32768;
    // The repeated pieces look like the start of a longer form and then fail it. In 2024-2024- the
    // month would be 20, followed by a digit and not a separator, so no date matches and each 2024
    // is a quantity. In 1:1: the minutes lack a second digit. Amounts and percentages are spelled
    // digit by digit at any length, while an overlong numerator stays as written.
    const std::vector<LongCase> cases{
        // Too long for a quantity and for a 64-bit integer: left as written.
        {zhRepeated("1", 2 * half), zhRepeated("1", 2 * half)},
        {zhRepeated("\uFF11", 2 * half), zhRepeated("\uFF11", 2 * half)},
        {zhRepeated("1", half) + "." + zhRepeated("1", half) + "。",
         zhRepeated("一", half) + "点" + zhRepeated("一", half) + "。"},
        {zhRepeated("1", 2 * half) + "%", "百分之" + zhRepeated("一", 2 * half)},
        {zhRepeated("1", 2 * half) + "/2", "二分之" + zhRepeated("1", 2 * half)},
        {"$" + zhRepeated("1", 2 * half), zhRepeated("一", 2 * half) + "美元"},
        {zhRepeated("1.1.", half / 2), zhRepeated("一点一.", half / 2)},
        {zhRepeated("1/1/", half / 2), zhRepeated("一分之一/", half / 2)},
        {zhRepeated("1%", half), zhRepeated("百分之一", half)},
        {zhRepeated("1:", half), zhRepeated("一:", half)},
        {zhRepeated("2024-", half / 4), zhRepeated("二千零二十四-", half / 4)},
    };
    // The child process puts a bound on the run: a scan that goes quadratic fails at the timeout
    // and does not stall the whole suite.
    const auto outcome = testsupport::runInChild(
        [&] {
            // Row numbers are returned counting from one, because zero means that every row
            // matched.
            for (std::size_t c = 0; c < cases.size(); ++c)
                if (ZhNormalizer::normalize(cases[c].input) != cases[c].expected) return static_cast<int>(c) + 1;
            return 0;
        },
        {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace vocalith

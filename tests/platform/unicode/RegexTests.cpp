/*
 * Runs Regex over UTF-16 text and checks the matches, their groups and the two errors it throws.
 * Most cases go through regexGroupTexts, which turns every match into the texts of its groups so
 * that a whole search compares with one literal. Raw offsets, the group count, syntax errors and
 * the time limit have tests of their own.
 */
#include "platform/unicode/Regex.hpp"
#include "tests/support/Caught.hpp"

#include <gtest/gtest.h>

namespace {

using platform::unicode::Regex;
using platform::unicode::RegexGroup;
using platform::unicode::RegexMatch;
using platform::unicode::RegexOptions;

// Each match as the texts of its groups, "-" for a group that took no part.
std::vector<std::vector<std::u16string>> regexGroupTexts(const Regex& regex, std::u16string_view text) {
    std::vector<std::vector<std::u16string>> out;
    for (const RegexMatch& match : regex.matches(text)) {
        std::vector<std::u16string> groups;
        // Group 0 is the whole match, so each row has one more entry than the pattern has groups.
        for (const RegexGroup& group : match.groups)
            groups.push_back(group.present ? std::u16string(text.substr(group.start, group.length)) : u"-");
        out.push_back(groups);
    }
    return out;
}

TEST(Regex, FindsEveryMatchWithItsGroupsAndMarksAbsentOnes) {
    struct Case {
        std::u16string pattern;
        RegexOptions options;
        std::u16string text;
        std::vector<std::vector<std::u16string>> expected;
    };
    // "7x" yields nothing because the look-ahead refuses the x and a single digit leaves no
    // shorter run to try. x* over "ab" matches emptily at 0, 1 and 2, the last being the end of
    // the text.
    const std::vector<Case> cases{
        {u"(a)|(b)", {}, u"xaby", {{u"a", u"a", u"-"}, {u"b", u"-", u"b"}}},
        {u"([0-9]+)(st|nd)?", {}, u"1st 22 3nd", {{u"1st", u"1", u"st"}, {u"22", u"22", u"-"}, {u"3nd", u"3", u"nd"}}},
        // Look-behind and look-ahead over UTF-16: the letter before is outside the BMP.
        {u"(?<!\\p{L})[0-9]+(?![a-z])", {}, u"\U0001D400 12 7x 45", {{u"12"}, {u"45"}}},
        {u"(?<=\\$)[0-9]+", {}, u"$5 and 6 and $70", {{u"5"}, {u"70"}}},
        // Only with MULTILINE does ^ match after a line break.
        {u"^(x+)", {}, u"xx\nxxx", {{u"xx", u"xx"}}},
        {u"^(x+)", {.multiline = true}, u"xx\nxxx", {{u"xx", u"xx"}, {u"xxx", u"xxx"}}},
        {u"sub", {}, u"SUB sub", {{u"sub"}}},
        {u"sub", {.caseInsensitive = true}, u"SUB sub", {{u"SUB"}, {u"sub"}}},
        // An empty match moves the search on instead of repeating.
        {u"x*", {}, u"ab", {{u""}, {u""}, {u""}}},
        {u"a", {}, u"", {}},
    };
    for (const Case& c : cases) {
        const Regex regex(c.pattern, c.options);
        EXPECT_EQ(regexGroupTexts(regex, c.text), c.expected) << std::string(c.pattern.begin(), c.pattern.end());
    }
}

TEST(Regex, ReportsRangesInUTF16UnitsAndTheGroupCount) {
    const Regex regex(u"(é)(x)?");
    // The count leaves out the whole match, so match[2] is still a valid index with two groups.
    EXPECT_EQ(regex.groupCount(), 2u);
    const std::optional<RegexMatch> match = regex.firstMatch(u"\U0001F600é");
    ASSERT_TRUE(match);
    // The emoji takes two UTF-16 units, so the é starts at 2 with length 1.
    EXPECT_EQ((*match)[0], (RegexGroup{2, 1, true}));
    // An absent group has zeros for its range, which alone would read as an empty match at 0; only
    // the flag tells them apart.
    EXPECT_EQ((*match)[2], (RegexGroup{0, 0, false}));
    EXPECT_FALSE(regex.firstMatch(u"e"));
}

TEST(Regex, APatternThatDoesNotCompileIsRefused) {
    EXPECT_TRUE(testsupport::caught<platform::unicode::RegexSyntaxError>([] { Regex regex(u"(a"); }));
}

TEST(Regex, ATimeLimitStopsACatastrophicSearch) {
    // Forty letters split into runs in 2^39 ways, and with c where b is needed a backtracking
    // search may try them all.
    const Regex regex(u"(a+)+b");
    const std::u16string hostile = std::u16string(40, u'a') + u"c";
    EXPECT_TRUE(testsupport::caught<platform::unicode::RegexTimeLimitExceeded>([&] { regex.matches(hostile, 1); }));
    // The same limit leaves an ordinary search alone.
    EXPECT_EQ(regex.matches(u"aab", 1).size(), 1u);
}

}  // namespace

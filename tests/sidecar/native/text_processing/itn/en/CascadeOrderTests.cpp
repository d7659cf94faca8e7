#include "sidecar/native/text_processing/custom_rules.hpp"
#include "sidecar/native/text_processing/itn.hpp"

#include <gtest/gtest.h>

namespace {

using textnorm::normalize_inner;

std::string orderSentence(const char* text) { return textnorm::normalize_sentence_inner(text, 16, false, false); }

class ItnClassCascade : public ::testing::Test {
protected:
    void SetUp() override { textnorm::custom_rules::clear_rules(); }
    void TearDown() override { textnorm::custom_rules::clear_rules(); }
};

// Where the order of the classes decides the reading of a whole text.
TEST_F(ItnClassCascade, WholeTextOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"nineteen eighty four", "1984"},  // date before the cardinal (103)
        {"twenty twenty four", "2024"},
        {"five thirty", "05:30"},         // time before date and cardinal
        {"ten thirty", "40"},             // no time without a marker: the cardinal adds up
        {"May twenty five", "May 2025"},  // the year reading comes before the day
        {"doctor smith", "dr. smith"},    // whitelist first
        {"question mark", "?"},
        {"b two", "b2"},  // word class before telephone and cardinal
        {"one point five", "1.5"},
        {"one dot com", "1.com"},  // telephone refuses, electronic reads
        {"five five five one two three four", "555-1234"},
        {"three quarters", "3/4"},
        {"twenty first", "21st"},
        {"sixty miles per hour", "60 mph"},
        {"five dollars and twenty five cents", "$5.25"},
        {"nothing to read", "nothing to read"},
        {"two b c", "2BC"},  // date before the telephone's spelled code ("2bc")
        {"one hundred b c", "100BC"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_inner(input, false), expected) << input;
}

TEST_F(ItnClassCascade, SentenceSpans) {
    const std::pair<const char*, const char*> cases[] = {
        {"the meeting is at five thirty p m", "the meeting is at 05:30 p.m."},
        {"it costs five dollars and twenty five cents", "it costs $5.25"},
        {"born in nineteen eighty four", "born in 1984"},
        {"we drove sixty miles per hour", "we drove 60 mph"},
        {"about three quarters of them", "about 3/4 of them"},
        {"pi is three point one four", "pi is 3.14"},
        {"write to john dot smith at example dot com", "write to john.smith@example.com"},
        {"see you on the fifth of may", "see you on 5 may"},
        {"for example this", "e.g. this"},
        {"the team grew from eight to fourteen people", "the team grew from 8 to 14 people"},
        {"the price went from ten to twenty dollars", "the price went from 10 to $20"},
        {"it is ten to six", "it is 05:50"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(orderSentence(input), expected) << input;
}

// A phrase inside a longer span must not turn the whole span into a whitelist result.
TEST_F(ItnClassCascade, WhitelistOnlyForWholePhraseSpans) {
    EXPECT_EQ(orderSentence("the doctor charged me fifty dollars"), "the doctor charged me $50");
    EXPECT_EQ(orderSentence("she misses him"), "she misses him");
    EXPECT_EQ(orderSentence("a doctoral thesis"), "a doctoral thesis");
    EXPECT_EQ(orderSentence("I saw Doctor Smith today"), "I saw Dr. Smith today");
    EXPECT_EQ(normalize_inner("doctoral", false), "doctoral");
}

// An address must fill its span: the words around it stay words.
TEST_F(ItnClassCascade, ElectronicAddressFillsItsSpan) {
    EXPECT_EQ(orderSentence("please visit example dot com today for details"),
              "please visit example.com today for details");
    EXPECT_EQ(orderSentence("mail j o h n at example dot com now"), "mail j0hn@example.com now");
    EXPECT_EQ(orderSentence("go to w w w dot example dot com"), "go to www.example.com");
}

}  // namespace

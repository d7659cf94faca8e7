/*
 * Checks how spoken number words inside a sentence are written, and how spacing is rebuilt around
 * them. The helper sentence goes through normalize_sentence_inner, which looks for spans within
 * the text; normalize_inner serves as the contrast, reading the whole text as one span. Custom
 * rules are state shared by the process, so the fixture clears them before and after each of its
 * tests. The last test takes the opposite direction, where written forms such as "Ms" become
 * spoken ones.
 */
#include "sidecar/native/text_processing/custom_rules.hpp"
#include "sidecar/native/text_processing/itn.hpp"
#include "sidecar/native/text_processing/tn.hpp"

#include <gtest/gtest.h>

namespace {

using textnorm::normalize_inner;
using textnorm::normalize_sentence_inner;

// By default spans have up to 16 tokens and both modes are off, so a test names only the argument
// it is about.
std::string sentence(const char* text, std::size_t max_span = 16, bool digit_sequences = false,
                     bool guard_second = false) {
    return normalize_sentence_inner(text, max_span, digit_sequences, guard_second);
}

class TextnormSentenceMatcher : public ::testing::Test {
protected:
    void SetUp() override { textnorm::custom_rules::clear_rules(); }
    void TearDown() override { textnorm::custom_rules::clear_rules(); }
};

TEST_F(TextnormSentenceMatcher, WhiteSpaceAndUnknownWords) {
    EXPECT_EQ(normalize_inner(" \t\u2028 ", false), "");
    EXPECT_EQ(sentence(" \t\u3000 "), "");
    EXPECT_EQ(normalize_inner("  the  weather\t", false), "the  weather");
    EXPECT_EQ(sentence("red\t\r\nblue"), "red blue");
    EXPECT_EQ(sentence("Hello,  (world)!"), "Hello, (world)!");
}

TEST_F(TextnormSentenceMatcher, ReadsNumbersInsideSentences) {
    EXPECT_EQ(sentence("we need twenty five chairs by the third of may"), "we need 25 chairs by 3 may");
    EXPECT_EQ(sentence("about one hundred and five people"), "about 105 people");
    EXPECT_EQ(sentence("minus twelve degrees"), "-12 degrees");
    EXPECT_EQ(sentence("zero issues, Twelve apostles"), "zero issues, Twelve apostles");
}

// "And" joins only inside one number: "a hundred and twenty" is 120, while "five and six" stays
// two numbers and never becomes 11.
TEST_F(TextnormSentenceMatcher, AndBetweenNumbersKeepsThemApart) {
    EXPECT_EQ(sentence("five and six"), "5 and 6");
    EXPECT_EQ(sentence("two and a half hours"), "2 and a half hours");
    EXPECT_EQ(sentence("between forty and fifty people"), "between 40 and 50 people");
    EXPECT_EQ(sentence("cats and five dogs"), "cats and 5 dogs");
    EXPECT_EQ(sentence("give me a five"), "give me a 5");
    EXPECT_EQ(sentence("a hundred and twenty guests"), "120 guests");
}

// A number is read whole however many words it has, and never cut in two.
TEST_F(TextnormSentenceMatcher, CardinalSpansHoldWholeNumbers) {
    EXPECT_EQ(sentence("one two three four five"), "12345");
    EXPECT_EQ(normalize_inner("one two three four five", false), "123-45");  // telephone before cardinal
    EXPECT_EQ(sentence("one two three four five", 16, true), "12345");
    EXPECT_EQ(sentence("one hundred and twenty three thousand four hundred and fifty six"), "123456");
}

// A limit of 0 acts as 1. "twenty" and "one" are then read alone as 20 and 1; a span of two tokens
// is needed for 21.
TEST_F(TextnormSentenceMatcher, SpanLimitZeroAndOneReadSingleTokens) {
    EXPECT_EQ(sentence("twenty one guests", 0), "20 1 guests");
    EXPECT_EQ(sentence("twenty one guests", 1), "20 1 guests");
    EXPECT_EQ(sentence("twenty one guests", 2), "21 guests");
}

TEST_F(TextnormSentenceMatcher, DigitSequenceModeReplacesTheStandardReading) {
    EXPECT_EQ(sentence("flight seven forty seven", 16, true), "flight 747");
    EXPECT_EQ(sentence("flight seven forty seven", 16, false), "flight 07:47");  // time before cardinal
    EXPECT_EQ(sentence("room twenty twenty four", 16, true), "room 2024");
}

// The guard covers only the word standing alone. In "twenty second" both words form one ordinal,
// so 22nd comes out with the guard on.
TEST_F(TextnormSentenceMatcher, LoneSecondGuard) {
    EXPECT_EQ(sentence("wait a Second", 16, false, true), "wait a Second");
    EXPECT_EQ(sentence("wait a Second", 16, false, false), "wait a 2nd");
    EXPECT_EQ(sentence("the twenty second", 16, false, true), "the 22nd");
    EXPECT_EQ(normalize_inner("second", true), "second");
    EXPECT_EQ(normalize_inner("SeCoNd", false), "2nd");
}

TEST_F(TextnormSentenceMatcher, LongestChangedSpanWins) {
    // The custom rule scores higher, but the longer span of the cardinal class wins.
    textnorm::custom_rules::add_rule("five", "V");
    EXPECT_EQ(sentence("twenty five"), "25");
    EXPECT_EQ(sentence("five"), "V");
    // A class that gives back the span unchanged offers no candidate; shorter spans are tried.
    textnorm::custom_rules::add_rule("twenty apples", "twenty apples");
    EXPECT_EQ(sentence("twenty apples"), "20 apples");
    EXPECT_EQ(normalize_inner("twenty apples", false), "twenty apples");
    // A result that is only white space is no candidate either.
    textnorm::custom_rules::add_rule("um", " ");
    // Rules add up within a test: "five" still maps to "V" here, while "um" stays as a word.
    EXPECT_EQ(sentence("um five"), "um V");
}

TEST_F(TextnormSentenceMatcher, GluedWordsAreSeparatedAfterClosingMarks) {
    EXPECT_EQ(sentence("yes!no"), "yes! no");
    EXPECT_EQ(sentence("(five)six"), "(5) 6");
    EXPECT_EQ(sentence("don't"), "don't");
}

TEST(TextnormTnCascade, TrimsAndRebuildsSpacing) {
    EXPECT_EQ(textnorm::tn_normalize("  Dr.  Smith  "), "Dr.  Smith");
    // The sentence form writes each run of white space as one space, where tn_normalize above
    // keeps the inner ones. Two backticks become one double quote, so of three the last remains.
    EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span("  Ms  Smith\tsaid ``hi''", 16), "miss Smith said \"hi''");
    EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span("a ```b", 16), "a \"`b");
    EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span(" \n", 16), "");
    EXPECT_FALSE(textnorm::tn_parse_span("").has_value());
}

}  // namespace

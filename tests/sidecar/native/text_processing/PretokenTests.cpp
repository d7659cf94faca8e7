/*
 * Checks both directions between text and tokens: splitting a text into words and marks, each with
 * the separator before it, and adding a token back to an output. Each test walks its own table and
 * names the failing case.
 */
#include "sidecar/native/text_processing/pretoken.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using textnorm::Pretoken;

// Tokens shown as separator + text, joined by '|'.
std::string shown(const std::vector<Pretoken>& tokens) {
    std::string out;
    for (const Pretoken& token : tokens) {
        if (!out.empty()) out += '|';
        out += std::string(token.separator) + token.text;
    }
    return out;
}

// A comma or point between digits stays inside the token, as in "1,000" and "3.5", and so does the
// colon in "x:y". A run of white space shrinks to one space, kept as the separator of the next
// token.
TEST(TextnormPretokenize, SplitsEdgeAndInnerPunctuation) {
    const struct {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"(five),", "(|five|)|,"},
        {"say (five),", "say| (|five|)|,"},
        {"don't", "don|'|t"},
        {"?!", "?|!"},
        {"a\u00a7b", "a|\u00a7|b"},
        {"1,000 3.5", "1,000| 3.5"},
        {"yes!no", "yes|!|no"},
        {"10\u201320", "10|\u2013|20"},
        {"\"quoted\"", "\"|quoted|\""},
        {"red\t\n blue", "red| blue"},
        {"x:y", "x:y"},
        {"...", ".|.|."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(textnorm::pretokenize(c.text)), c.tokens) << c.text;
    }
    EXPECT_TRUE(textnorm::pretokenize("").empty());
}

// A space is added only after certain marks and before an ASCII letter or digit, so "yes!" takes
// none before a comma. A separator already given is not doubled.
TEST(TextnormPushDetokenized, SeparatesGluedClosingMarksFromWords) {
    const struct {
        const char* output;
        const char* separator;
        const char* text;
        const char* expected;
    } cases[] = {
        {"why?", "", "7", "why? 7"},
        {"(", "", "7", "(7"},
        {"end.", "", "7", "end.7"},
        {"a)", "", "b", "a) b"},
        {"a]", "", "B", "a] B"},
        {"a}", "", "x", "a} x"},
        {"10\u2013", "", "20", "10\u2013 20"},
        {"yes!", "", ",", "yes!,"},
        {"yes!", "", "\u00e9", "yes!\u00e9"},
        {"", "", "x", "x"},
        {"a", " ", "b", "a b"},
        {"a!", " ", "b", "a! b"},
    };
    for (const auto& c : cases) {
        // The call appends in place, so each case works on its own copy.
        std::string output = c.output;
        textnorm::push_detokenized(output, c.separator, c.text);
        EXPECT_EQ(output, c.expected) << c.output << " + " << c.text;
    }
}

}  // namespace

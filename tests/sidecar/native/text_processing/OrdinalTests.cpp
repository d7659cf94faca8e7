/*
 * Checks that spoken English ordinals become digits with the right suffix, and that other phrases
 * give no result. One table drives a single test body, which calls the parser once for each
 * phrase.
 */
#include "sidecar/native/text_processing/src/itn/en/ordinal.hpp"

#include <gtest/gtest.h>

namespace {

struct OrdinalCase {
    const char* text;
    const char* written;  // nullptr: no result
};

class OrdinalClass : public ::testing::TestWithParam<OrdinalCase> {};

TEST_P(OrdinalClass, WritesDigitsWithSuffix) {
    const OrdinalCase& c = GetParam();
    const auto result = textnorm::itn::en::ordinal::parse(c.text);
    // Handled apart because a null pointer cannot be turned into the expected string.
    if (c.written == nullptr) {
        EXPECT_EQ(result, std::nullopt) << c.text;
    } else {
        EXPECT_EQ(result, std::optional<std::string>(c.written)) << c.text;
    }
}

// The suffix follows the last two digits: 101 takes "st", but 11, 12, 13, 111 and 1013 take "th".
// In "two zero third" the digits 2 and 0 are joined to 20 before 3 is added, giving 23. "twenty
// eleventh" fails because tens take only a single digit after them. Nine quintillion, 9 * 10^18,
// fits 64 bits by itself, but multiplied by 10^9 for "billionth" it no longer does.
INSTANTIATE_TEST_SUITE_P(
    Table, OrdinalClass,
    ::testing::Values(
        OrdinalCase{"first", "1st"}, OrdinalCase{"First", "1st"}, OrdinalCase{"FIRST", "1st"},
        OrdinalCase{"second", "2nd"}, OrdinalCase{"third", "3rd"}, OrdinalCase{"zeroth", "0th"},
        OrdinalCase{"eleventh", "11th"}, OrdinalCase{"twelfth", "12th"}, OrdinalCase{"thirteenth", "13th"},
        OrdinalCase{"hundredth", "100th"}, OrdinalCase{"twenty first", "21st"}, OrdinalCase{"twenty second", "22nd"},
        OrdinalCase{"twenty third", "23rd"}, OrdinalCase{"ninety ninth", "99th"},
        OrdinalCase{"one hundred and first", "101st"}, OrdinalCase{"one hundred and third", "103rd"},
        OrdinalCase{"one hundred eleventh", "111th"}, OrdinalCase{"one hundred twelfth", "112th"},
        OrdinalCase{"one hundred twentieth", "120th"}, OrdinalCase{"two thousand and first", "2001st"},
        OrdinalCase{"one thousand and thirteenth", "1013th"}, OrdinalCase{"two hundredth", "200th"},
        OrdinalCase{"one thousandth", "1000th"}, OrdinalCase{"five millionth", "5000000th"},
        OrdinalCase{"one hundred thousandth", "100000th"}, OrdinalCase{"two zero third", "23rd"},
        // Words apart at any white space, not only at ASCII spaces.
        OrdinalCase{"seventy\u3000seventh", "77th"}, OrdinalCase{"one\u00A0hundred\u2003and first", "101st"},
        OrdinalCase{"the first", nullptr}, OrdinalCase{"and first", nullptr}, OrdinalCase{"one two zeroth", nullptr},
        OrdinalCase{"a hundredth", nullptr}, OrdinalCase{"twenty", nullptr}, OrdinalCase{"twenty eleventh", nullptr},
        OrdinalCase{"twenty one third", nullptr}, OrdinalCase{"twenty and first", nullptr}, OrdinalCase{"", nullptr},
        // Counts and products beyond 64 bits give no result.
        OrdinalCase{"one sextillion first", nullptr}, OrdinalCase{"ten quintillion billionth", nullptr},
        OrdinalCase{"nine quintillion billionth", nullptr}));

}  // namespace

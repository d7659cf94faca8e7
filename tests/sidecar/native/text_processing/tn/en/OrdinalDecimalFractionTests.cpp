/*
 * Pins three related readings: ordinals, decimals and fractions. Ordinal wording is built from
 * cardinal words by changing the last one, and fractions reuse the same forms for most
 * denominators, so "1/21" becomes "one twenty first". Decimals speak the integer part as a number
 * and the digits after the point one by one. The three classes differ in which signs, commas and
 * blanks they accept, and the refused rows in their tables mark those borders.
 */
#include "sidecar/native/text_processing/src/tn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/tn/en/fraction.hpp"
#include "sidecar/native/text_processing/src/tn/en/ordinal.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <cstdint>
#include <limits>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// Just the last word changes, so "twenty one" becomes "twenty first" and a leading "minus" is left
// alone. The text is split at blanks and joined again, which shrinks a double blank to one. Text
// without a word, empty or blank, comes back exactly as it was.
TEST(TnOrdinalWords, LastWordTakesTheOrdinal) {
    const std::pair<const char*, const char*> cases[] = {
        {"twenty one", "twenty first"},
        {"one hundred", "one hundredth"},
        {"zero", "zeroth"},
        {"one quadrillion", "one quadrillionth"},
        {"minus five", "minus fifth"},
        {"twelve", "twelfth"},
        {"ninety", "ninetieth"},
        {"one trillion", "one trillionth"},
        {"two  three", "two third"},  // the earlier words are joined by single spaces
        {"", ""},
        {"   ", "   "},
    };
    for (const auto& [words, ordinal] : cases) EXPECT_EQ(ordinal::cardinal_to_ordinal(words), ordinal) << words;
    // The smallest value checks two things at once: its magnitude does not fit the signed type,
    // and the ordinal is built on the reading without "and", so the text ends in "eight hundred
    // eighth".
    EXPECT_EQ(ordinal::number_to_ordinal_words(std::numeric_limits<std::int64_t>::min()),
              "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty "
              "six billion eight hundred fifty four million seven hundred seventy five thousand eight hundred eighth");
}

// The suffix is compared with the one the number calls for. Numbers ending in 11, 12 or 13 take
// "th", so "111th" is an ordinal and "111st" is not, while "101st" is correct again. Commas are
// dropped before the value is read, as in "1,000th".
TEST(TnOrdinalClass, Table) {
    // With a wrong suffix, the size of the number decides how it is spoken: "99rd" keeps number
    // words, but "100st" is spelled as "one zero zero st". The suffix must be lowercase and
    // directly after the digits, so "1ST" and "1 st" give no result. Signs and decimals are
    // refused as well, and so is a value above 2^63 - 1.
    expectTable(ordinal::parse, {
                                    {"1st", "first"},
                                    {"2nd", "second"},
                                    {"3rd", "third"},
                                    {"4th", "fourth"},
                                    {"11th", "eleventh"},
                                    {"12th", "twelfth"},
                                    {"13th", "thirteenth"},
                                    {"22nd", "twenty second"},
                                    {"101st", "one hundred first"},
                                    {"111th", "one hundred eleventh"},
                                    {"112th", "one hundred twelfth"},
                                    {"1,000th", "one thousandth"},
                                    {"0th", "zeroth"},
                                    {" 5th ", "fifth"},
                                    // A wrong suffix is spoken as written.
                                    {"1th", "one th"},
                                    {"22th", "twenty two th"},
                                    {"3st", "three st"},
                                    {"11st", "eleven st"},
                                    {"99rd", "ninety nine rd"},
                                    {"100st", "one zero zero st"},
                                    {"111st", "one one one st"},
                                    {"1,011st", "one zero one one st"},
                                    {"1ST", none},
                                    {"st", none},
                                    {"-1st", none},
                                    {"1 st", none},
                                    {"1.5th", none},
                                    {",th", none},
                                    {"9223372036854775808th", none},
                                });
}

// A plain integer is not enough: there must be a decimal part or a scale behind the number, so
// "12" fails while "5million" and "12 K" pass. A missing integer part is not filled in, which
// keeps ".5" as "point five" and "0.5" as "zero point five". After the point each digit is spoken,
// including the zero in "-2.05".
TEST(TnDecimalClass, Table) {
    // Scale words may follow with or without a blank, but the letter "K" needs one, is
    // case-sensitive and stays a letter in the output. Grouping commas are refused here, unlike in
    // ordinals and cardinals. The integer part must fit in 64 signed bits, so 2^63 passes with a
    // minus in front and fails without one.
    expectTable(decimal::parse, {
                                    {"3.14", "three point one four"},
                                    {"0.5", "zero point five"},
                                    {".5", "point five"},
                                    {"-.25", "minus point two five"},
                                    {"-2.05", "minus two point zero five"},
                                    {"1234.5", "one thousand two hundred thirty four point five"},
                                    {"1.5 million", "one point five million"},
                                    {"5million", "five million"},
                                    {"-3 billion", "minus three billion"},
                                    {"-0 thousand", "minus zero thousand"},
                                    {"7 quintillion", "seven quintillion"},
                                    {"2.5 K", "two point five K"},
                                    {"12 K", "twelve K"},
                                    {"4 G", "four G"},
                                    {"12", none},
                                    {"5.", none},
                                    {"1.2.3", none},
                                    {"1,000.5", none},
                                    {"+1.5", none},
                                    {"billion", none},
                                    {"1.5 k", none},
                                    {"2.5K", none},
                                    {"1.5 Million", none},
                                    {"K", none},
                                    {"9223372036854775808.5", none},
                                    {"-9223372036854775808 million",
                                     "minus nine quintillion two hundred twenty three quadrillion three hundred "
                                     "seventy two trillion thirty six billion eight hundred fifty four million seven "
                                     "hundred seventy five thousand eight hundred eight million"},
                                    {"9223372036854775808 million", none},
                                });
}

// The denominator picks the noun: 2 gives "half", 4 gives "quarter", 1 gives "over one", and
// others take their ordinal. The noun is plural unless the numerator is one, so "0/5" is "zero
// fifths" and "3 2/2" ends in "two halves". A whole number in front is joined with "and"; after it
// one half is spoken as "a half", but one third stays "one third".
TEST(TnFractionClass, Table) {
    // A "th" after the denominator is ignored in any case, as in "3/16TH", but it cannot stand in
    // for the digits. One blank on each side of the slash is fine and two are not. A plus sign is
    // accepted on either number, unlike in decimals. A second slash, or a missing number on either
    // side, gives no result.
    expectTable(fraction::parse, {
                                     {"1/2", "one half"},
                                     {"3/4", "three quarters"},
                                     {"1/4", "one quarter"},
                                     {"2/3", "two thirds"},
                                     {"1/3", "one third"},
                                     {"1/8", "one eighth"},
                                     {"5/8", "five eighths"},
                                     {"3/10", "three tenths"},
                                     {"1/21", "one twenty first"},
                                     {"7/1", "seven over one"},
                                     {"1/4th", "one quarter"},
                                     {"3/16TH", "three sixteenths"},
                                     {"3/16Th", "three sixteenths"},
                                     {"3 / 4", "three quarters"},
                                     {"1 1/2", "one and a half"},
                                     {"2 3/4", "two and three quarters"},
                                     {"1 1/3", "one and one third"},
                                     {"3 2/2", "three and two halves"},
                                     {"0/5", "zero fifths"},
                                     {"-1/2", "minus one halves"},
                                     {"1/0", "one zeroth"},
                                     {"+1/+2", "one half"},
                                     {"1/2/3", none},
                                     {"1 2", none},
                                     {"x 1/2", none},
                                     {"3  /  4", none},
                                     {"/4", none},
                                     {"1/", none},
                                     {"1/-th", none},
                                     {"9223372036854775808/2", none},
                                 });
    // The flag selects the wording used after a whole number. On its own the fraction keeps "one
    // half"; behind "one and" it has to be "a half".
    EXPECT_EQ(fraction::parse_simple("1/2", false), "one half");
    EXPECT_EQ(fraction::parse_simple("1/2", true), "a half");
    // The flag affects the numerator one over two and nothing else tested here: "3/2" keeps its
    // number and plural, and "1/1" keeps "one over one".
    EXPECT_EQ(fraction::parse_simple("3/2", true), "three halves");
    EXPECT_EQ(fraction::parse_simple("1/1", true), "one over one");
}

}  // namespace
}  // namespace textnorm::tn::en

/*
 * Fixes the readings of number ranges, equations and Roman numerals, and the inputs each reader
 * must refuse. Most cases are table rows that pair an input with its expected words, or with
 * `none` where the parser has to give up so that the text is not misread. The numeral helpers are
 * also tested directly, because the Roman reader accepts loose spellings after some words and
 * strict ones after others. A loop checks that writing a value as a numeral and reading it back
 * gives the same value.
 */
#include "sidecar/native/text_processing/src/tn/en/math.hpp"
#include "sidecar/native/text_processing/src/tn/en/range.hpp"
#include "sidecar/native/text_processing/src/tn/en/roman.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <cstdint>
#include <string>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// How one side is said depends on the other. In "1990-1995" both sides are years, but in
// "1905-1,000" the right one is not, so 1905 becomes a plain cardinal. A short right side, as in
// "2010-15", is said as "fifteen" and the left stays a year. A unit written once at the end serves
// both numbers in "5-10 km", whereas "$5-10", with the sign on the left alone, is refused. Digit
// counts matter too: "555-1234" is left to the telephone reader, while "555-12345" is a range
// whose five-digit side is said digit by digit.
TEST(TnRangeClass, Table) {
    expectTable(range::parse, {
                                  // Plain cardinals join with " to "; three digits and four are a telephone number.
                                  {"10-20", "ten to twenty"},
                                  {"1-5", "one to five"},
                                  {"555-1234", none},
                                  {"55-1234", "fifty five to one thousand two hundred and thirty four"},
                                  {"555-12345", "five hundred and fifty five to one two three four five"},
                                  {"10 - 20", "ten to twenty"},
                                  // Years.
                                  {"1990-1995", "nineteen ninety to nineteen ninety five"},
                                  {"2010-15", "twenty ten to fifteen"},
                                  {"2000-2009", "two thousand to two thousand nine"},
                                  {"1905-1,000", "one thousand nine hundred and five to one thousand"},
                                  // Money, times, measures, decades.
                                  {"$5-$10", "five dollars to ten dollars"},
                                  {"$5-10", none},
                                  {"$5-$x", none},
                                  {"9:00-17:00", "nine o'clock to seventeen o'clock"},
                                  {"5-10 km", "five to ten kilometers"},
                                  {"x-10 km", none},
                                  {"1980s-1990s", "nineteen eighties to nineteen nineties"},
                                  {"'80s-'90s", "eighties to nineties"},
                                  {"mid-1990s", "mid nineteen nineties"},
                                  {"mid-morning", none},
                                  {"mid-", none},
                                  // Sums are final once they apply.
                                  {"2+3", "two plus three"},
                                  {"a+b", none},
                                  {"2+3-4", none},
                                  {"+5-3", none},
                                  // Products split at lower-case "x" only and are said with "by".
                                  {"1920x1080", "one thousand nine hundred and twenty by one thousand eighty"},
                                  {"3 x 4", "three by four"},
                                  {"3X4", none},
                                  {"ax-3", none},
                                  {"-5", none},
                                  {"5-", none},
                                  {"a-b", none},
                                  {"", none},
                              });
}

// Two rules with different strictness are at work. After a word such as "Chapter", in any of the
// letter cases shown, a loose numeral will do and gives a cardinal: "IIII" is four and "IC" is 100
// minus 1. After a name the numeral must be in standard form and gives an ordinal. That keeps
// ordinary words out: "did" would add up to 999, but 999 is written CMXCIX. "Act mix" is refused
// for its small letters although MIX is a proper 1009, and it must not fall through to the ordinal
// rule. "Louis X" shows that a single letter after a name is not enough.
TEST(TnRomanClass, Table) {
    expectTable(roman::parse, {
                                  {"Chapter IV", "Chapter four"},
                                  {"chapter iv", "chapter four"},
                                  {"SECTION ii", "SECTION two"},
                                  {"Part IIII", "Part four"},
                                  {"Article IC", "Article ninety nine"},
                                  {"Paragraph VX", "Paragraph five"},
                                  {"Class MMMM", "Class four thousand"},
                                  {"Chapter X", "Chapter ten"},
                                  {"Chapter   XII  ", "Chapter twelve"},
                                  // Below 1 the keyword step gives nothing.
                                  {"Chapter IIIIIIV", none},
                                  {"Chapter IIIIIV", none},
                                  {"Henry VIII", "Henry eighth"},
                                  {"Henry viii", "Henry eighth"},
                                  {"Louis XIV", "Louis fourteenth"},
                                  {"Elizabeth II", "Elizabeth second"},
                                  {"Year MCMXC", "Year one thousand nine hundred ninetieth"},
                                  // Names English follows with the cardinal, the numeral in capitals.
                                  {"War II", "War two"},
                                  {"War I", "War one"},
                                  {"Bowl LVII", "Bowl fifty seven"},
                                  {"Type I", "Type one"},
                                  {"Phase III", "Phase three"},
                                  {"War ii", none},
                                  {"War IIII", none},
                                  {"Act mix", none},
                                  {"King MMMCMXCIX", "King three thousand nine hundred ninety ninth"},
                                  // Only well-formed numerals after a name.
                                  {"He did", none},
                                  {"It did", none},
                                  {"Very mild", none},
                                  {"Ok civil", none},
                                  {"Henry IIII", none},
                                  {"Henry VIIII", none},
                                  {"Henry MMMM", none},
                                  {"Henry Viii", none},
                                  {"Louis X", none},
                                  {"WORLD II", none},
                                  {"HENRY VIII", none},
                                  {"H VIII", none},
                                  {"Apollo 11", none},
                                  {"Chapter", none},
                                  {"Chapter ", none},
                                  {"Chapter IV V", none},
                                  {"", none},
                              });
}

// The values fit a scan from the right that subtracts a letter smaller than the largest one seen
// so far and adds it otherwise. For "XIIV" that is 5, then 4, 3 and finally 13; comparing with the
// right-hand neighbour alone would give 15. Malformed input therefore still has a value, which can
// be negative: six I's before V make 5 - 6 = -1. Callers must check for values below 1 as well as
// for `none`, which stands for an unknown letter or empty text.
TEST(TnRomanNumeral, ReadRightToLeftIn64Bits) {
    EXPECT_EQ(roman::numeral_value("MCMXC"), 1990);
    EXPECT_EQ(roman::numeral_value("mcmxc"), 1990);
    EXPECT_EQ(roman::numeral_value("IIIIIIV"), -1);
    EXPECT_EQ(roman::numeral_value("XIIV"), 13);
    EXPECT_EQ(roman::numeral_value("MIM"), 1999);
    EXPECT_EQ(roman::numeral_value("B"), none);
    EXPECT_EQ(roman::numeral_value(""), none);
    // Beyond 32 bits.
    const std::string ms(3'000'000, 'M');
    // Three million times 1000 is above 2147483647, the signed 32-bit limit. The keyword rule says
    // it, while the name rule refuses it, since standard numerals end at 3999.
    EXPECT_EQ(roman::numeral_value(ms), std::int64_t{3'000'000'000});
    EXPECT_EQ(roman::parse("Chapter " + ms), "Chapter three billion");
    EXPECT_EQ(roman::parse("Henry " + ms), none);
    // Covers the whole range that standard_numeral can write. ASSERT is needed before the
    // dereference, because an empty optional must not be read.
    for (std::int64_t value = 1; value <= 3999; ++value) {
        const auto written = roman::standard_numeral(value);
        ASSERT_TRUE(written);
        EXPECT_EQ(roman::numeral_value(*written), value) << *written;
    }
    // Values just outside the range, 0 and 4000, give nothing instead of a made-up numeral, which
    // is also why "Henry MMMM" is refused above.
    EXPECT_EQ(roman::standard_numeral(1994), "MCMXCIV");
    EXPECT_EQ(roman::standard_numeral(0), none);
    EXPECT_EQ(roman::standard_numeral(4000), none);
}

// An equals sign is required, so "2+2" gives nothing here and is left to the range reader, while a
// lone "=" is enough. One unreadable part refuses the whole text: "mc2" mixes letters and digits,
// and "1.5" holds a dot. Signs are said one by one, so "==" becomes "equals equals". The long
// number is 2^63 - 1, the largest signed 64-bit value, and is still read; twenty nines no longer
// fit and give `none`.
TEST(TnMathClass, Table) {
    expectTable(math::parse, {
                                 {"x=5", "x equals five"},
                                 {"2+2=4", "two plus two equals four"},
                                 {"10/2=5", "ten divided by two equals five"},
                                 {"y=-3", "y equals minus three"},
                                 {"3*4 = 12", "three times four equals twelve"},
                                 {"E=mc", "E equals mc"},
                                 {"a = b + c", "a equals b plus c"},
                                 {"=", "equals"},
                                 {"x==y", "x equals equals y"},
                                 {"2+2", none},
                                 {"1.5+1.5=3", none},
                                 {"E=mc2", none},
                                 {"x=99999999999999999999", none},
                                 {"x=9223372036854775807",
                                  "x equals nine quintillion two hundred twenty three "
                                  "quadrillion three hundred seventy two trillion thirty six "
                                  "billion eight hundred fifty four million seven hundred "
                                  "seventy five thousand eight hundred seven"},
                                 {"x=(3)", none},
                                 {"", none},
                             });
}

}  // namespace
}  // namespace textnorm::tn::en

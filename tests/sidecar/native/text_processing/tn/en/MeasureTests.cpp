/*
 * Pins how a number followed by a unit is read aloud, including decimals, scale words, dimensions
 * and rates. The main table sends whole strings through measure::parse, and a second one does the
 * same with integers at and beyond the largest readable value. The unit table is then checked
 * directly, since its case-sensitive keys and its singular and plural forms decide much of the
 * wording. The last test covers measure::parse_span, which treats "in" more strictly because the
 * word can also be a preposition.
 */
#include "sidecar/native/text_processing/src/tn/en/measure.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// The singular is used when the number is the plain integer one, with or without a minus: "1 km"
// and "-1 km" give "kilometer". "1.0 mi" has the same value but is written as a decimal, so it
// takes the plural. A decimal without an integer part gets a spoken zero, as in ".5 l".
TEST(TnMeasureClass, Table) {
    // Spacing decides several rows. "5km" and "20°C" may be written without a blank, but the
    // one-letter units in "5m" and "5C" are refused unless a blank comes first, as in "20 C".
    // "1990 s" is refused while "1995 s" is read as seconds. A blank does not group digits, so "5
    // 000 km" fails where "1,000 m" works. A scale word takes a whole number, so "1.5 million km"
    // fails too. The "x" and "-inch" suffixes need a decimal, which is why "5x" and "5-inch" give
    // no result.
    expectTable(measure::parse, {
                                    {"5 km", "five kilometers"},
                                    {"1 km", "one kilometer"},
                                    {"5km", "five kilometers"},
                                    {"1 ft", "one foot"},
                                    {"6 ft", "six feet"},
                                    {"101 kg", "one hundred and one kilograms"},
                                    {"1,000 m", "one thousand meters"},
                                    {"2.5 kg", "two point five kilograms"},
                                    {".5 l", "zero point five liters"},
                                    {"1.0 mi", "one point zero miles"},
                                    {"-1 km", "minus one kilometer"},
                                    {"- 2 km", "minus two kilometers"},
                                    {"-3.5 \u00B0C", "minus three point five degrees Celsius"},
                                    {"20\u00B0C", "twenty degrees Celsius"},
                                    {"20 C", "twenty degrees Celsius"},
                                    {"50%", "fifty percent"},
                                    {"5 %", "five percent"},
                                    {"5 km/h", "five kilometers per hour"},
                                    {"3 sq ft", "three square feet"},
                                    {"5 sq km", "five square kilometers"},
                                    {"10 MB", "ten megabytes"},
                                    {"30 psi", "thirty p s i"},
                                    {"2 m\u00B3", "two cubic meters"},
                                    {"5 lbs", "five pounds"},
                                    {"5 mm", "five millimeters"},
                                    {"1995 s", "one thousand nine hundred and ninety five seconds"},
                                    {"199 s", "one hundred and ninety nine seconds"},
                                    {"5 in", "five inches"},
                                    {"5in", "five inches"},
                                    // Scale words in any case; keys only as written.
                                    {"5 million km", "five million kilometers"},
                                    {"5 Million km", "five million kilometers"},
                                    {"1,500 thousand t", "one thousand five hundred thousand tons"},
                                    {"5 mb", none},
                                    {"5 KM", none},
                                    // Letter suffix after a decimal.
                                    {"2.5x", "two point five x"},
                                    {"2.5X", "two point five x"},
                                    {"1.5-inch", "one point five inch"},
                                    {"1,000.25-fold", "one thousand point two five fold"},
                                    // Dimensions.
                                    {"10x12 ft2", "ten by twelve square feet"},
                                    {"2x4 m2", "two by four square meters"},
                                    {"3X3 km\u00B2", "three by three square kilometers"},
                                    {"10x ft2", none},
                                    {"10x12 ft", none},
                                    // Rates.
                                    {"60 mi/h", "sixty miles per hour"},
                                    {"100/km", "one hundred per kilometer"},
                                    {"100 m/min", "one hundred meters per minute"},
                                    {"5/xyz", none},
                                    {"/km", none},
                                    // Rejections.
                                    {"km", none},
                                    {"5", none},
                                    {"5m", none},
                                    {"5C", none},
                                    {"5x", none},
                                    {"5-inch", none},
                                    {"+5 km", none},
                                    {"5 000 km", none},
                                    {"1990 s", none},
                                    {"1.5 million km", none},
                                    {"1.2.3 km", none},
                                    {"5. km", none},
                                    {"", none},
                                    {"   ", none},
                                });
}

// The limit has to hold in plain, decimal, dimension, scaled and rate forms alike, because each
// one has to turn its integer into words before adding its own ending.
TEST(TnMeasureClass, IntegersWithoutAReadingRejectTheForm) {
    // 2 * 10^21 has no reading, whichever form meets it.
    const char* const huge = "2000000000000000000000";
    // The accepted row is one below the limit: its top group is 1999, read as "nineteen hundred
    // ninety nine quintillion". The decimal row uses 2^63, one more than a signed 64-bit integer
    // can hold, so decimals stop far earlier than whole numbers do. The last row is 2^128, which
    // does not fit in 128 bits either.
    expectTable(measure::parse, {
                                    {std::string(huge) + " km", none},
                                    {std::string(huge) + ".5x", none},
                                    {std::string(huge) + "x2 m2", none},
                                    {std::string(huge) + " million km", none},
                                    {std::string(huge) + "/km", none},
                                    {"1999999999999999999999 km",
                                     "nineteen hundred ninety nine quintillion nine hundred ninety nine quadrillion "
                                     "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred "
                                     "ninety nine million nine hundred ninety nine thousand nine hundred and ninety "
                                     "nine kilometers"},
                                    {"9223372036854775808.5 km", none},
                                    {"340282366920938463463374607431768211456 km", none},
                                });
}

// Looks at the entries themselves, so that a wrong word in the table shows up here and not just in
// a longer sentence.
TEST(TnMeasureClass, UnitTable) {
    const auto& units = measure::UNITS();
    // The exact count means that adding or removing a unit also needs a change to this number.
    EXPECT_EQ(units.size(), 56U);
    EXPECT_EQ(units.at("lbs").plural, "pounds");
    // Kelvin is spoken without "degrees", unlike Celsius, although its key also carries the degree
    // sign.
    EXPECT_EQ(units.at("\u00B0K").singular, "kelvin");
    // The entry holds the whole phrase because the word that changes with the number is the first
    // one, not the last.
    EXPECT_EQ(units.at("kph").singular, "kilometer per hour");
    // Keys are case-sensitive: "m" is meters, and a capital "M" must not match it.
    EXPECT_EQ(units.count("M"), 0U);
}

// With a blank before it, "in" may be a preposition, so "3 in" and "1990 in" give no result here
// although measure::parse reads "5 in" as inches. Writing it as "5in" or closing it with a period,
// as in "5 in.", settles it as the unit.
TEST(TnMeasureClass, SpanEntryLeavesThePrepositionIn) {
    // The period is accepted after "in" but not after other units: "5 min" is read and "5 min." is
    // not. The blank matters inside a rate too, so "3in/h" is read and "3 in/h" is refused. A
    // number must still come first, which rules out "in." and "Come in.".
    expectTable(measure::parse_span, {
                                         {"3 in", none},
                                         {"1990 in", none},
                                         {"5in", "five inches"},
                                         {"5 in.", "five inches"},
                                         {"5in.", "five inches"},
                                         {"in.", none},
                                         {"Come in.", none},
                                         {"5 min.", none},
                                         {"5 min", "five minutes"},
                                         {"5 km", "five kilometers"},
                                         {"3 in/h", none},
                                         {"3in/h", "three inches per hour"},
                                     });
}

}  // namespace
}  // namespace textnorm::tn::en

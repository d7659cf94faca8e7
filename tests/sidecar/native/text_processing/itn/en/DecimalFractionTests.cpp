/*
 * Checks the English decimal and fraction readers against tables of spoken phrases and their
 * written forms. Rows without a result matter as much as the others, since they mark the phrases
 * each reader must decline.
 */
#include "sidecar/native/text_processing/src/itn/en/decimal.hpp"
#include "sidecar/native/text_processing/src/itn/en/fraction.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

TEST(ItnDecimalClass, Table) {
    // A number needs either a "point" or a scale word, so plain "five" is refused. A minus sign is
    // accepted only together with "point": "minus two point five billion" is read, "minus five
    // million" is not. No zero is put before a bare point, trailing zeros stay as in "1.20", and
    // the scale word keeps its input case.
    expectTable(decimal::parse,
                {
                    {"one point five", "1.5"},
                    {"three point one four one five nine", "3.14159"},
                    {"zero point five", "0.5"},
                    {"point five", ".5"},
                    {"minus point two", "-.2"},
                    {"negative two point five", "-2.5"},
                    {"one point o five", "1.05"},
                    {"one hundred point five", "100.5"},
                    {"two point five million", "2.5 million"},
                    {"Two Point Five Million", "2.5 Million"},
                    {"five million", "5 million"},
                    {"twenty thousand", "20 thousand"},
                    {"minus two point five billion", "-2.5 billion"},
                    {"five hundred thousand", "500 thousand"},
                    {"one point five thousand", "1.5 thousand"},
                    {"three point two trillion", "3.2 trillion"},
                    {"three point", none},
                    {"point", none},
                    {"one point five point two", none},
                    {"one point a five", none},
                    {"minus five million", none},
                    {"a million", none},
                    {"million", none},
                    {"thousand", none},
                    {"five", none},
                    {"TWO POINT FIVE", "2.5"},
                    {"Five MILLION", "5 MILLION"},
                    // The words after "point" are read as one group: a tens word and its unit stay together.
                    {"one point twenty five", "1.25"},
                    {"three point forty two one", "3.421"},
                    {"one point twenty", "1.20"},
                    {"one point eleven", "1.11"},
                    {"point five million", ".5 million"},
                });
}

// Calls the inner step directly, without the case handling that lets the full reader accept "TWO
// POINT FIVE". It handles only the form with "point", so a whole number gives no result, and
// neither does "point" with nothing after it. Doubled spaces between words are allowed.
TEST(ItnDecimalClass, PointDecimalTakesLowerCaseText) {
    expectTable(decimal::parse_point_decimal, {
                                                  {"two point five", "2.5"},
                                                  {"minus  point five", "-.5"},
                                                  {"five", none},
                                                  {"point ", none},
                                              });
}

TEST(ItnFractionClass, Table) {
    // The denominator must be plural even after "one": "one hundredths" is read and "one
    // hundredth" is not. The exceptions are "one half" and "one quarter", whose singular is taken
    // only with "one", so "two quarter" fails. Fractions are not reduced, as "two halves" stays
    // 2/2 and "twenty one sixtieths" 21/60. A zero numerator, a missing numerator or "a" in its
    // place gives no result, and "one second" is left alone because it is also a time.
    expectTable(fraction::parse, {
                                     {"one half", "1/2"},
                                     {"One Quarter", "1/4"},
                                     {"three quarters", "3/4"},
                                     {"two thirds", "2/3"},
                                     {"five eighths", "5/8"},
                                     {"seven hundredths", "7/100"},
                                     {"one hundredths", "1/100"},
                                     {"twenty one sixtieths", "21/60"},
                                     {"two halves", "2/2"},
                                     {"three thousandths", "3/1000"},
                                     {"a half", none},
                                     {"two and a half", none},
                                     {"two quarter", none},
                                     {"one hundredth", none},
                                     {"three thousandth", none},
                                     {"zero thirds", none},
                                     {"one second", none},
                                     {"half", none},
                                     {"two halfs", none},
                                     {"Three QUARTERS", "3/4"},
                                     // A whole number and a half is no fraction "1/2".
                                     {"one and a half", none},
                                 });
}

}  // namespace
}  // namespace textnorm::itn::en

/*
 * Checks how spoken amounts of money become a symbol with digits, and which phrases must stay as
 * they are. The table runs whole phrases through money::parse, covering several currencies, scale
 * words, decimals and cents. The second test calls the two number readers on their own: one yields
 * an integer count, the other a string of decimal digits. Their results explain many table rows,
 * for example why "two point fifty dollars" is refused.
 */
#include "sidecar/native/text_processing/src/itn/en/money.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

// Cents always fill two places, so "ten united states dollars and five cents" is $10.05, whereas
// decimals keep just the digits spoken: "two point five" gives $2.5. Million and billion stay
// words, while thousand and hundred are worked out into digits. Yuan keeps its name after the
// number instead of taking a symbol in front. "five yen" is refused although "three billion yen"
// is read.
TEST(ItnMoneyClass, Table) {
    expectTable(money::parse, {
                                  {"five dollars and twenty five cents", "$5.25"},
                                  {"two point five million dollars", "$2.5 million"},
                                  {"three billion yen", "\u00A53 billion"},
                                  {"one dollar", "$1"},
                                  {"one dollars", none},
                                  {"two dollar", "$2"},
                                  {"a dollar", none},
                                  {"hundred dollars", "$100"},
                                  {"five fifty dollars", "$550"},
                                  {"nine ninety nine dollars", "$999"},
                                  {"five five dollars", "$55"},
                                  {"twenty five hundred dollars", "$2500"},
                                  {"five thousand dollars", "$5000"},
                                  {"Five Million Dollars", "$5 Million"},
                                  {"five million won", "\u20A95 million"},
                                  {"Five Million Won", "\u20A95 million"},
                                  {"two point five million won", none},
                                  {"ten million yuan", "10 million yuan"},
                                  {"three point five million yuan", "3.5 million yuan"},
                                  {"five yen", none},
                                  {"two point five dollars", "$2.5"},
                                  {"two point five zero dollars", "$2.50"},
                                  {"point five dollars", "$.5"},
                                  {"two point fifty dollars", none},
                                  {"ten united states dollars and five cents", "$10.05"},
                                  {"one dollar and one cent", "$1.01"},
                                  {"five dollars and fifty", "$5.50"},
                                  {"five dollars fifty", "$5.50"},
                                  {"five dollars one hundred", none},
                                  {"one cent", "$0.01"},
                                  {"five cents", "$0.05"},
                                  {"twenty five cents", "$0.25"},
                                  {"five cent", none},
                                  {"  Seven Dollars  ", "$7"},
                                  {"five apples", none},
                                  {"Five DOLLARS", "$5"},
                                  {"Three Billion YEN", "\u00A53 billion"},
                                  // Cents are hundredths: a count of 100 or more is no amount of cents.
                                  {"five dollars and one hundred cents", none},
                                  {"one hundred cents", none},
                                  {"five dollars one hundred cents", none},
                                  {"ninety nine cents", "$0.99"},
                                  // A count that already holds "thousand" is not multiplied by its final "hundred".
                                  {"one thousand five hundred dollars", "$1500"},
                              });
}

TEST(ItnMoneyClass, CountReaders) {
    // The count before a final "hundred" is multiplied as a whole: 25 times 100 is 2500.
    EXPECT_EQ(money::parse_money_number("twenty five hundred"), 2500);
    EXPECT_EQ(money::parse_money_number("fifteen hundred"), 1500);
    // A leading digit followed by a two-digit number reads as hundreds, here 1 and 25 as 125,
    // which is also how "five fifty dollars" becomes $550.
    EXPECT_EQ(money::parse_money_number("one twenty five"), 125);
    EXPECT_EQ(money::parse_money_number("five five"), 55);
    EXPECT_EQ(money::parse_money_number("dollars"), std::nullopt);
    // The result is text and not a number, so zeros keep their place; "o" counts as a zero.
    EXPECT_EQ(money::parse_decimal_digits("five o two"), "502");
    // Empty input is a valid run of no digits, unlike the next case, where a word that is not a
    // single digit makes the whole reading fail.
    EXPECT_EQ(money::parse_decimal_digits(""), "");
    EXPECT_EQ(money::parse_decimal_digits("fifty"), std::nullopt);
}

}  // namespace
}  // namespace textnorm::itn::en

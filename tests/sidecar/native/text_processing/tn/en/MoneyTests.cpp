/*
 * Pins how a currency symbol followed by an amount is spoken. The first test checks the
 * whole-number wording on its own, above all where "and" goes. The second runs complete strings
 * through money::parse, which has to choose between dollars with cents, a decimal amount, a scaled
 * amount such as millions, and a price per unit of time. The symbol is written first but the
 * currency name is spoken after the amount, in the singular or plural form that the amount calls
 * for.
 */
#include "sidecar/native/text_processing/src/tn/en/money.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <cstdint>
#include <limits>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// "and" goes before the last two digits when they are not zero and something larger comes before
// them. So 1005 gives "one thousand and five", while 1100 and 1100000 have no "and". Cardinals
// follow a different rule: number_to_words_and reads 1000005 as "one million five", but here
// 2000005 is "two million and five". The two readers therefore cannot be swapped.
TEST(TnMoneyAmountWords, BritishAndPlacement) {
    // The largest value shows that "and" appears once, in the last group: "two hundred twenty
    // three quadrillion" stays plain and the text ends in "eight hundred and seven".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "zero"},
        {-5, "minus five"},
        {1, "one"},
        {250, "two hundred and fifty"},
        {1000, "one thousand"},
        {1005, "one thousand and five"},
        {1099, "one thousand and ninety nine"},
        {1100, "one thousand one hundred"},
        {1250, "one thousand two hundred and fifty"},
        {2000005, "two million and five"},
        {1100000, "one million one hundred thousand"},
        {std::numeric_limits<std::int64_t>::max(),
         "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six "
         "billion eight hundred fifty four million seven hundred seventy five thousand eight hundred and seven"},
    };
    // The amount is added to the failure message because the compared strings are words and do not
    // show the number that produced them.
    for (const auto& [n, words] : cases) EXPECT_EQ(money::amount_words(n), words) << static_cast<long long>(n);
}

// Cents are spoken when at most two decimals remain after trailing zeros are removed. "$1.500"
// shrinks to one decimal and gives "fifty cents", while "$1.505" keeps three and is read with
// "point". That reading uses the digits as written, so "$1.2340" still ends in "four zero". Zero
// parts are left out: "$2.00" has no cents, "$0.99" has no dollars, and "$0.00" falls back to
// "zero dollars".
TEST(TnMoneyClass, Table) {
    // The symbol must come first and no sign may follow it, so "5$", "USD 5" and "$-5" give no
    // result. Scale letters work with or without a blank, and thousand accepts "k" and "K", but
    // the word "Million" with a capital is refused. The time unit must match exactly: "/hr" is
    // read, "/h" and "/HR" are not. The largest whole amount is 2^63 - 1, and one more is refused.
    // Yen and won have no plural form, and one hundredth of a pound is "penny", otherwise "pence".
    expectTable(money::parse, {
                                  {"$5", "five dollars"},
                                  {"$1", "one dollar"},
                                  {"$0", "zero dollars"},
                                  {"$1,001", "one thousand and one dollars"},
                                  {"$1.50", "one dollar fifty cents"},
                                  {"$1.01", "one dollar one cent"},
                                  {"$0.99", "ninety nine cents"},
                                  {"$.5", "fifty cents"},
                                  {"$2.00", "two dollars"},
                                  {"$0.00", "zero dollars"},
                                  {"$1,234.56", "one thousand two hundred and thirty four dollars fifty six cents"},
                                  {"$1.234", "one point two three four dollars"},
                                  {"$.125", "point one two five dollars"},
                                  {"US$5", "five us dollars"},
                                  {"\u00A35.50", "five pounds fifty pence"},
                                  {"\u00A31.01", "one pound one penny"},
                                  {"\u00A5100", "one hundred yen"},
                                  {"\u20A91000", "one thousand won"},
                                  {"\u20AC1", "one euro"},
                                  {"$5M", "five million dollars"},
                                  {"$5 M", "five million dollars"},
                                  {"$5million", "five million dollars"},
                                  {"$1,500 thousand", "one thousand five hundred thousand dollars"},
                                  {"$2.5 billion", "two point five billion dollars"},
                                  {"\u20AC2.5M", "two point five million euros"},
                                  {"$3k", "three thousand dollars"},
                                  {"$3K", "three thousand dollars"},
                                  {"$1t", "one trillion dollars"},
                                  {"$1.2.3M", "one point two three dollars"},
                                  {"$15/hr", "fifteen dollars per hour"},
                                  {"$15 / hr", "fifteen dollars per hour"},
                                  {"\u20AC2.50/d", "two euros fifty cents per day"},
                                  {"$100/wk", "one hundred dollars per week"},
                                  {"$ 5", "five dollars"},
                                  {"  $5  ", "five dollars"},
                                  // Trailing zeros go before the two-digit test.
                                  {"$1.500", "one dollar fifty cents"},
                                  {"$1.505", "one point five zero five dollars"},
                                  {"$1.2340", "one point two three four zero dollars"},
                                  {"$1,000.5M", none},
                                  {"$5.M", none},
                                  // Nothing to say after "point".
                                  {"$1.,,,", none},
                                  {"$.,,,", none},
                                  {"5$", none},
                                  {"5 dollars", none},
                                  {"USD 5", none},
                                  {"$", none},
                                  {"$-5", none},
                                  {"$+5", none},
                                  {"$5 dollars", none},
                                  {"$5/h", none},
                                  {"$5/HR", none},
                                  {"$5 Million", none},
                                  {"$1.5,", none},
                                  {"$9223372036854775808", none},
                                  {"$9,223,372,036,854,775,807",
                                   "nine quintillion two hundred twenty three quadrillion three hundred seventy two "
                                   "trillion thirty six billion eight hundred fifty four million seven hundred seventy "
                                   "five thousand eight hundred and seven dollars"},
                              });
}

}  // namespace
}  // namespace textnorm::tn::en

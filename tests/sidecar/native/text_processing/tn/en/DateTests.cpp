/*
 * Checks the reading of written dates, first through the small readers and then through the date
 * parser as a whole. The readers cover years, months, days, two- and four-digit year fields,
 * decade plurals and the joining of a year to a date. The parser table then shows how these fit
 * together for decades, word dates, numeric dates, quarters, eras and bare years, and which inputs
 * are declined so that another class can read them. The tests are independent of one another.
 */
#include "sidecar/native/text_processing/src/tn/en/date.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <cstdint>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// A year is split before its last two digits: 1905 becomes 19 and 05, "nineteen oh five". An empty
// lower pair gives "hundred", as in 2100, unless the year is a full thousand such as 3000. The
// years 2001 to 2009 say "two thousand" and the digit, but 3005 goes back to the split, "thirty oh
// five". The largest 32-bit value splits the same way, into 42949672 and 95.
TEST(TnDateReaders, YearReading) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "zero"},
        {5, "five"},
        {99, "ninety nine"},
        {100, "one hundred"},
        {905, "nine oh five"},
        {950, "nine fifty"},
        {900, "nine hundred"},
        {1066, "ten sixty six"},
        {1905, "nineteen oh five"},
        {1990, "nineteen ninety"},
        {1900, "nineteen hundred"},
        {2000, "two thousand"},
        {2001, "two thousand one"},
        {2005, "two thousand five"},
        {2009, "two thousand nine"},
        {2010, "twenty ten"},
        {2023, "twenty twenty three"},
        {2100, "twenty one hundred"},
        {2105, "twenty one oh five"},
        {3000, "three thousand"},
        {3005, "thirty oh five"},
        {4294967295U, "forty two million nine hundred forty nine thousand six hundred seventy two ninety five"},
    };
    for (const auto& [year, words] : cases) EXPECT_EQ(date::verbalize_year(year), words) << year;
}

TEST(TnDateReaders, MonthsDaysAndYearFields) {
    // Case and trailing full stops are ignored, even two of them, but a leading space is not
    // trimmed. An abbreviation has to be a known one, so a longer piece such as "Janu" is
    // declined.
    expectTable(date::parse_month, {
                                       {"Jan", "january"},
                                       {"jan.", "january"},
                                       {"SEPT..", "september"},
                                       {"June", "june"},
                                       {"jul", "july"},
                                       {"December", "december"},
                                       {"may", "may"},
                                       {"Janu", none},
                                       {"", none},
                                       {" Jan", none},
                                   });
    EXPECT_EQ(date::month_num_name(1), "january");
    EXPECT_EQ(date::month_num_name(12), "december");
    // Months count from 1, and the values just outside 1 to 12 give no name instead of reaching
    // past the list.
    EXPECT_EQ(date::month_num_name(0), none);
    EXPECT_EQ(date::month_num_name(13), none);
    EXPECT_EQ(date::ordinal_word(1), "first");
    EXPECT_EQ(date::ordinal_word(23), "twenty third");
    EXPECT_EQ(date::ordinal_word(31), "thirty first");
    EXPECT_EQ(date::ordinal_word(32), "thirty twoth");
    // Outer spaces and a lower-case ordinal ending are removed before the digits are read, and a
    // leading zero does no harm.
    EXPECT_EQ(date::parse_day(" 21st "), 21U);
    EXPECT_EQ(date::parse_day("05"), 5U);
    EXPECT_EQ(date::parse_day("2th"), 2U);  // the suffix need not fit
    // Days run from 1 to 31, and the two values just outside are declined. This reader does not
    // know the month.
    EXPECT_EQ(date::parse_day("0"), none);
    EXPECT_EQ(date::parse_day("32"), none);
    // The ordinal ending is recognised in lower case only, unlike the month names above.
    EXPECT_EQ(date::parse_day("5TH"), none);
    EXPECT_EQ(date::parse_day("th"), none);
    // Twenty digits exceed even a 64-bit integer, so the overflow must end in a refusal and not in
    // a wrapped number that might pass as a day.
    EXPECT_EQ(date::parse_day("99999999999999999999"), none);
    // A two-digit field is read as written, with no century added. The leading zero is spoken
    // here, while verbalize_year(5) gives just "five".
    EXPECT_EQ(date::parse_year_field("05"), "zero five");
    EXPECT_EQ(date::parse_year_field("99"), "ninety nine");
    EXPECT_EQ(date::parse_year_field("2020"), "twenty twenty");
    // The field must have two or four digits, and a sign does not count as one.
    EXPECT_EQ(date::parse_year_field("205"), none);
    EXPECT_EQ(date::parse_year_field("+5"), none);
    // The last word of a year reading is what turns plural: "nineteen ninety" becomes "nineteen
    // nineties". A word such as "five" cannot end a decade and gives none, in line with "1995s"
    // being declined below.
    EXPECT_EQ(date::pluralize_decade_word("ninety"), "nineties");
    EXPECT_EQ(date::pluralize_decade_word("thousand"), "thousands");
    EXPECT_EQ(date::pluralize_decade_word("five"), none);
    // The flag chooses whether a comma goes before the year. Without a year it has no effect, so
    // no stray comma is left behind.
    EXPECT_EQ(date::with_year("may fifth", std::nullopt, true), "may fifth");
    EXPECT_EQ(date::with_year("may fifth", "ten", true), "may fifth, ten");
    EXPECT_EQ(date::with_year("may fifth", "ten", false), "may fifth ten");
}

// In numeric dates the month comes first if it can: "01/05/2020" is January fifth. A first number
// above 12 must be the day, which also changes the wording, so "13/05/2020" gives "the thirteenth
// of may". If neither order works, as in "13/13/2020", the parser declines. With the year in front
// the order is fixed, and "2020-13-05" is not swapped round.
TEST(TnDateClass, Table) {
    // Word dates need a four-digit year, so "January 5 20" is declined although "05/13/99" is
    // read. A leading "the" fits the day-first order only. Decades must end in zero, and "00s" is
    // refused. Bare years are taken from 1001 to 2099 except full hundreds: "1900" and "2000" are
    // declined here, and the cascade reads "2000" as a plain number.
    expectTable(date::parse, {
                                 // Decades.
                                 {"1990s", "nineteen nineties"},
                                 {"1990 s", "nineteen nineties"},
                                 {"1900s", "nineteen hundreds"},
                                 {"2000s", "two thousands"},
                                 {"2010s", "twenty tens"},
                                 {"'90s", "nineties"},
                                 {"20s", "twenties"},
                                 {"10s", "tens"},
                                 {"00s", none},
                                 {"'s", none},
                                 {"1990's", none},
                                 {"1995s", none},
                                 {"0990s", none},
                                 {"190s", none},
                                 // Word dates.
                                 {"January 5, 2020", "january fifth, twenty twenty"},
                                 {"Jan. 5 2020", "january fifth twenty twenty"},
                                 {"Sept 21st", "september twenty first"},
                                 {"5 January 2020", "the fifth of january twenty twenty"},
                                 {"5-Jan-2020", "the fifth of january twenty twenty"},
                                 {"5 Jan, 2020.", "the fifth of january, twenty twenty"},
                                 {"the 5 Jan", "the fifth of january"},
                                 {"the Jan 5", none},
                                 {"January 2020", none},
                                 {"January 5 20", none},
                                 {"the 5th of January", none},
                                 {"5th of January", none},
                                 // Numeric dates.
                                 {"01/05/2020", "january fifth twenty twenty"},
                                 {"13/05/2020", "the thirteenth of may twenty twenty"},
                                 {"05/13/99", "may thirteenth ninety nine"},
                                 {"1.5.05", "january fifth zero five"},
                                 {"2020-01-05", "january fifth twenty twenty"},
                                 {"+999-1-5", "january fifth nine ninety nine"},
                                 {"Jan/5th/2020", "january fifth twenty twenty"},
                                 {"+1/+2/2020", "january second twenty twenty"},
                                 {"12 / 31 / 1999", "december thirty first nineteen ninety nine"},
                                 {"2020-13-05", none},
                                 {"2020-12-32", none},
                                 {"00/05/2020", none},
                                 {"13/13/2020", none},
                                 {"32/01/2020", none},
                                 {"5/0/2020", none},
                                 {"13/0/2020", none},
                                 {"1/2/3", none},
                                 {"Jan/40/2020", none},
                                 {"1/2/3/4", none},
                                 // Quarters.
                                 {"1Q2020", "the first quarter of twenty twenty"},
                                 {"3q 21", "the third quarter of twenty one"},
                                 {"Q1 2020", none},
                                 {"5Q2020", none},
                                 {"1Q202", none},
                                 // Eras.
                                 {"500 BC", "five hundred BC"},
                                 {"1066 a.d.", "ten sixty six AD"},
                                 {"500 B.C.E.", none},
                                 {"-500 BC", none},
                                 // Bare years.
                                 {"1990", "nineteen ninety"},
                                 {"2005", "two thousand five"},
                                 {"1001", "ten oh one"},
                                 {"2099", "twenty ninety nine"},
                                 {"2101", none},
                                 {"1000", none},
                                 {"2000", none},
                                 {"1900", none},
                                 {"2100", none},
                                 {"0999", none},
                                 {"999", none},
                                 {"", none},
                             });
}

}  // namespace
}  // namespace textnorm::tn::en

/*
 * Runs the English date reader over a table of spoken phrases with their written forms, then calls
 * its year, day and month helpers directly. The table covers the combined result, including
 * phrases that must be left unread, while the direct calls pin the readings it is built on.
 */
#include "sidecar/native/text_processing/src/itn/en/date.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

TEST(ItnDateClass, Table) {
    // Near misses stand beside accepted forms: "twenty twenty" alone is refused, yet it is a year
    // after "the first of july". After a month, a year is preferred to a day, so "May twenty five"
    // gives 2025, while the single word in "May nineteen" is no year and becomes the day. Month
    // names keep the case of the input.
    expectTable(date::parse,
                {
                    {"May fifth twenty twenty four", "May 5 2024"},
                    {"the fifth of may", "5 may"},
                    {"The Twenty First of June", "21 June"},
                    {"The Fifth of May", "5 May"},
                    {"the first of july twenty twenty", "1 july 2020"},
                    {"nineteen eighties", "1980s"},
                    {"eighties", "80s"},
                    {"ten eighties", "1080s"},
                    {"twenty one twenties", "2120s"},
                    {"the eighties", none},
                    {"first quarter of twenty twenty four", "Q1 2024"},
                    {"second quarter of twenty twenty three", "Q2 2023"},
                    {"nineteen eighty four", "1984"},
                    {"twenty twenty four", "2024"},
                    {"nineteen oh five", "1905"},
                    {"two thousand and five", "2005"},
                    {"nineteen eighty", "1980"},
                    {"twenty ten", "2010"},
                    {"twenty nineteen", "2019"},
                    {"twenty twenty", none},
                    {"ten ten", none},
                    {"nineteen eighty four a d", "1984AD"},
                    {"five hundred b c", "500BC"},
                    {"three b c", "3BC"},
                    // An era after "one" or "two" without "thousand".
                    {"two b c", "2BC"},
                    {"one hundred b c", "100BC"},
                    {"two ad", "2AD"},
                    {"b c", none},
                    {"May twenty twenty four", "May 2024"},
                    {"May twenty five", "May 2025"},
                    {"May nineteen", "May 19"},
                    {"May thirty two", none},
                    {"May fifth", "May 5"},
                    {"june twenty first twenty twenty four", "june 21 2024"},
                    {"June fifteen", "June 15"},
                    {"the fifth of", none},
                    {"the fifth of maybe", none},
                    {"jan fifth", none},
                    {"hello world", none},
                    {"The Fifth Of May", "5 May"},
                    {"FIRST QUARTER OF TWENTY TWENTY", "Q1 2020"},
                    {"Two Thousand And Five", "2005"},
                    {"NINETEEN EIGHTIES", "1980s"},
                    // A tens word with one digit word before the era is one number, not a century and a year.
                    {"forty four b c", "44BC"},
                    {"twenty one a d", "21AD"},
                });
}

// The year reader is more generous than the whole class, so some of these inputs count as years
// only in the right context.
TEST(ItnDateClass, YearReader) {
    EXPECT_EQ(date::parse_year_number("nineteen eighty four"), 1984);
    // A spoken "o" stands for the zero in the tens place: 20 and 05 make 2005.
    EXPECT_EQ(date::parse_year_number("twenty o five"), 2005);
    // Two number words are read as century and year, not added up, so this is 2025 and not 25.
    EXPECT_EQ(date::parse_year_number("twenty five"), 2025);
    EXPECT_EQ(date::parse_year_number("nineteen five"), 1905);
    EXPECT_EQ(date::parse_year_number("two thousand"), 2000);
    // A repeated "and" is skipped and does not spoil the number.
    EXPECT_EQ(date::parse_year_number("two thousand and and five"), 2005);
    EXPECT_EQ(date::parse_year_number("one thousand nine hundred ninety nine"), 1999);
    EXPECT_EQ(date::parse_year_number("nineteen hundred"), 1900);
    EXPECT_EQ(date::parse_year_number("seventeen seventy six"), 1776);
    // One word is not enough for a year, and a trailing "oh" needs a digit after it.
    EXPECT_EQ(date::parse_year_number("twenty"), std::nullopt);
    EXPECT_EQ(date::parse_year_number("nineteen oh"), std::nullopt);
    EXPECT_EQ(date::parse_day_of_month("twenty first"), "21");
    // This helper wants an ordinal, so the plain number "twenty" is no day.
    EXPECT_EQ(date::parse_day_of_month("twenty"), std::nullopt);
    EXPECT_EQ(date::find_month("march"), "march");
    // The month lookup matches lower case only, so callers must lower the text first.
    EXPECT_EQ(date::find_month("March"), std::nullopt);
}

}  // namespace
}  // namespace textnorm::itn::en

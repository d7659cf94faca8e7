/*
 * Checks how a written street address is turned into spoken words. The address parser needs a
 * house number first and a street suffix after the name, then reads an optional city, state and
 * ZIP code from the comma-separated tail. The other two tests look at its building blocks
 * directly: the house number reader, and the tables for states, suffixes and directionals.
 */
#include "sidecar/native/text_processing/src/tn/en/address.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// A street name must stand between number and suffix, so "123 Main" and "Main St" are both
// declined. A directional can serve as that name: "123 N St" is read, while "123 N" has no suffix
// and is not. After the suffix a comma may follow, but a full stop or a trailing "NW" makes the
// parser decline.
TEST(TnAddressClass, Table) {
    // The two large house numbers sit on either side of the 32-bit limit. 4294967295 still fits
    // and is split before its last two digits into 42949672 and 95; 4294967296 is one too many and
    // is declined instead of wrapping round to 0.
    expectTable(address::parse,
                {
                    {"123 Main St", "one twenty three Main Street"},
                    {"1600 Elm Ave", "sixteen hundred Elm Avenue"},
                    {"1905 Elm Way", "nineteen zero five Elm Way"},
                    {"7 Oak Rd", "seven Oak Road"},
                    {"0 Oak Rd", "zero Oak Road"},
                    {"2005 Oak Rd", "two thousand five Oak Road"},
                    {"42 N 5th Ave", "forty two North fifth Avenue"},
                    {"42 NE 5th Ave", "forty two Northeast fifth Avenue"},
                    // Directionals match in capitals only, suffixes in any case.
                    {"42 n 5th Ave", "forty two n fifth Avenue"},
                    {"123 Main ST", "one twenty three Main Street"},
                    {"123 main st", "one twenty three main Street"},
                    {"10 Martin Luther King Jr Blvd", "ten Martin Luther King Jr Boulevard"},
                    {"123 Main St, Springfield, IL 62704",
                     "one twenty three Main Street, Springfield, Illinois six two seven zero four"},
                    {"12 Oak Rd, Portland, OR 97201", "twelve Oak Road, Portland, Oregon nine seven two zero one"},
                    {"12 Oak Rd, Portland, Or 97201", "twelve Oak Road, Portland, Or nine seven two zero one"},
                    {"12 Oak Rd,Portland,NY", "twelve Oak Road, Portland, New York"},
                    // A ZIP+4 code is no five-digit word.
                    {"123 Main St, IL 62704-1234", "one twenty three Main Street, Illinois 62704-1234"},
                    {"4294967295 Main St",
                     "forty two million nine hundred forty nine thousand six hundred seventy two "
                     "ninety five Main Street"},
                    {"4294967296 Main St", none},
                    {"123 Main St.", none},
                    {"123 Main St. NW", none},
                    {"123 Main St NW", none},
                    {"123 Main", none},
                    {"Main St", none},
                    {"123, Main St", none},
                    {"123 N", none},
                    {"123 N St", "one twenty three North Street"},
                    {"12a Main St", none},
                    {"123", none},
                    {"", none},
                });
}

// House numbers are read in pairs from the right, so 1905 becomes 19 and 05. The zero in the lower
// pair is spoken as "zero", where the year reader in the date class says "oh". Round values keep
// their scale word: 1900 is "nineteen hundred" and 2000 is "two thousand".
TEST(TnAddressHouseNumber, ZeroInsteadOfOh) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {105, "one zero five"}, {1905, "nineteen zero five"}, {1900, "nineteen hundred"}, {123, "one twenty three"},
        {42, "forty two"},      {2000, "two thousand"},
    };
    for (const auto& [value, words] : cases) EXPECT_EQ(address::read_house_number(value), words) << value;
}

TEST(TnAddressTables, FiftyStatesWithoutTheDistrict) {
    EXPECT_EQ(address::STATE().size(), 50U);
    EXPECT_FALSE(address::STATE().contains("DC"));
    // Many of these codes share a first letter, such as the eight that begin with M, and are easy
    // to swap for one another. The counts around this list would not notice such a swap.
    const std::pair<const char*, const char*> names[] = {
        {"AL", "Alabama"},      {"CA", "California"},    {"NH", "New Hampshire"}, {"NC", "North Carolina"},
        {"RI", "Rhode Island"}, {"WV", "West Virginia"}, {"MI", "Michigan"},      {"MS", "Mississippi"},
        {"MO", "Missouri"},     {"ME", "Maine"},         {"MD", "Maryland"},      {"MA", "Massachusetts"},
        {"IA", "Iowa"},         {"ID", "Idaho"},         {"AK", "Alaska"},        {"AR", "Arkansas"},
        {"AZ", "Arizona"},      {"NE", "Nebraska"},      {"NV", "Nevada"},        {"WA", "Washington"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(address::STATE().at(code), name) << code;
    // The set holds views and no copies, so the names in the table have to outlive the loop. Views
    // compare by content, which means two codes with the same name would leave fewer than 50
    // entries.
    std::set<std::string_view> distinct;
    for (const auto& [code, name] : address::STATE()) {
        EXPECT_EQ(code.size(), 2U);
        distinct.insert(name);
    }
    EXPECT_EQ(distinct.size(), 50U);
    // These sizes fix the tables as closed lists, so an entry added or removed there needs a
    // matching change here.
    EXPECT_EQ(address::SUFFIX().size(), 16U);
    EXPECT_EQ(address::DIRECTIONAL().size(), 8U);
}

}  // namespace
}  // namespace textnorm::tn::en

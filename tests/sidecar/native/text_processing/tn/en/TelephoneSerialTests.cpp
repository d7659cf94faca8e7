/*
 * Checks how telephone numbers and mixed letter-digit codes are said, and which look-alikes are
 * turned down. Telephone text can match in two ways: as pieces of capitals and digits joined by
 * hyphens, or as groups of digits that are spelled one by one. Serial text is cut into segments,
 * and the letters around a digit run decide whether it is said as a number or digit by digit. The
 * helpers behind both readers are called directly where the tables alone would not show their
 * rules.
 */
#include "sidecar/native/text_processing/src/tn/en/serial.hpp"
#include "sidecar/native/text_processing/src/tn/en/telephone.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <string>
#include <vector>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// Digits are spelled one by one, with a comma between groups and "plus" for a leading sign. One
// unbroken run such as "5551234" is refused, so separators are what mark a telephone number.
// Length counts as well: "12-3456" has six digits and fails, while "555+12-34" has seven and
// passes. A letter or a slash refuses the whole text.
TEST(TnTelephoneClass, DigitForm) {
    expectTable(telephone::parse,
                {
                    {"555-1234", "five five five, one two three four"},
                    {"(555) 123-4567", "five five five, one two three, four five six seven"},
                    {"+1 (555) 123-4567", "plus one, five five five, one two three, four five six seven"},
                    {"+ 44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
                    {"555.123.4567", "five five five, one two three, four five six seven"},
                    {"020 7946 0958", "zero two zero, seven nine four six, zero nine five eight"},
                    {"555-123-4567", "five five five, one two three, four five six seven"},
                    // A "+" inside is skipped without ending its group.
                    {"555+12-34", "five five five one two, three four"},
                    {"  555-1234  ", "five five five, one two three four"},
                    {"5551234", none},
                    {"+5551234", none},
                    {"12-3456", none},
                    {"555/123/4567", none},
                    {"555-123x", none},
                    {"555 123 456a", none},
                    {"(-)", none},
                    {"", none},
                });
}

// Unlike the digit form, digit pieces are said as numbers here: 800 is "eight hundred", not "eight
// zero zero". The comma follows a digit piece and a plain space follows a letter piece, which
// gives "CALL NOW" and "ABC one hundred twenty three, DEF". Letter pieces must be all capitals,
// there must be a digit piece, and a trailing hyphen is refused.
TEST(TnTelephoneClass, VanityForm) {
    expectTable(telephone::parse,
                {
                    {"1-800-FLOWERS", "one, eight hundred, FLOWERS"},
                    {"1-800-GARDENS", "one, eight hundred, GARDENS"},
                    {"ABC-123-DEF", "ABC one hundred twenty three, DEF"},
                    {"1-800-CALL-NOW", "one, eight hundred, CALL NOW"},
                    {"1-800-Gardens", none},
                    {"1-800-GARDENS-", none},
                    {"1-800-GARD3NS", none},
                    // Two pieces are no vanity number, and letters fail the digit form.
                    {"800-FLOWERS", none},
                    {"ABC-DEF-GHI", none},
                    // A digit piece beyond 64 bits sends the text on to the digit form, which refuses letters.
                    {"1-99999999999999999999-ABC", none},
                });
}

// Groups stay strings because "020" as a number would lose its zero. Repeated separators make no
// empty groups: "1+2..3" gives "12" and "3", the plus being dropped and the dots ending the first
// group. The speller likewise passes over characters that are not digits.
TEST(TnTelephoneGroups, LeadingZerosAndSkippedCharacters) {
    EXPECT_EQ(telephone::split_phone_groups("(020) 7946-0958"), (std::vector<std::string>{"020", "7946", "0958"}));
    EXPECT_EQ(telephone::split_phone_groups("1+2..3"), (std::vector<std::string>{"12", "3"}));
    EXPECT_TRUE(telephone::split_phone_groups("()-. ").empty());
    EXPECT_EQ(telephone::spell_digit_group("0a7"), "zero seven");
}

// Letters in the same segment change the reading: 4090 is spelled out in "RTX4090", but after the
// hyphen in "RTX-4090" it stands alone and is a number. The rule for a final 0, 1 or 2 concerns a
// single digit after capitals, so "A1" is refused while "A3", "a1", "X100" and "GTX12" are read. A
// slash becomes "per" between a number and a letter, as in "60/m", but stays a slash in "10/20".
// Text without digits or with a blank gives nothing.
TEST(TnSerialClass, Table) {
    expectTable(serial::parse, {
                                   {"RTX4090", "RTX four zero nine zero"},
                                   {"RTX-4090", "RTX-four thousand ninety"},
                                   {"A3", "A three"},
                                   {"a1", "a one"},
                                   {"X100", "X one hundred"},
                                   {"X3000", "X three thousand"},
                                   {"X012", "X zero one two"},
                                   {"GTX12", "GTX twelve"},
                                   {"12345", "one two three four five"},
                                   {"0123", "zero one two three"},
                                   {"2024", "two thousand twenty four"},
                                   {"2024/A", "two thousand twenty four per A"},
                                   {"60/m", "sixty per M"},
                                   {"10/20", "ten/twenty"},
                                   {"A-B/3", "A-B/three"},
                                   {"3D-ABC", "three D-ABC"},
                                   {"B2B-7", "B two B-seven"},
                                   {"mp3", "mp three"},
                                   {"5#", "five hash"},
                                   {"50%off", "fifty percent off"},
                                   {"A&B3", "A and B three"},
                                   {"1+1=2x", "one plus one equals two x"},
                                   {"x@3", "x at three"},
                                   {"\u20AC5\u00A3", "euro five pound"},
                                   // Capitals with a final 0, 1 or 2 are left alone.
                                   {"A1", none},
                                   {"B2", none},
                                   {"MP0", none},
                                   {"AB!1", none},
                                   {"RTX 4090", none},
                                   {"RTX", none},
                                   {"A-B", none},
                                   {"99999999999999999999/m", none},
                                   {"\u00B05", none},
                                   {"", none},
                               });
}

// A leading zero or a fifth digit switches a bare run to digit by digit. Next to letters, 400 is
// round and said as a number, while 401 is spelled out. The longest row is 10^19, just above the
// signed 64-bit limit of about 9.22 * 10^18.
TEST(TnSerialClass, DigitRunsWithAndWithoutLetters) {
    expectTable(serial::parse, {
                                   // Without letters: up to four digits read as a number.
                                   {"4090", "four thousand ninety"},
                                   {"40901", "four zero nine zero one"},
                                   {"7-0800", "seven-zero eight zero zero"},
                                   // With letters: two digits, or a leading digit and zeros.
                                   {"A40", "A forty"},
                                   {"A400", "A four hundred"},
                                   {"A401", "A four zero one"},
                                   {"A1000000", "A one million"},
                                   {"A00", "A zero zero"},
                                   // A round run beyond 64 bits is still said, digit by digit.
                                   {"A10000000000000000000",
                                    "A one zero zero zero zero zero zero zero zero zero zero zero "
                                    "zero zero zero zero zero zero zero zero"},
                               });
    // render_segment appends to the string it is given, so the "X-" already there must survive. A
    // false result reports a segment it cannot say; the contents of the string after that are not
    // checked.
    std::string out = "X-";
    EXPECT_TRUE(serial::render_segment("12", out));
    EXPECT_EQ(out, "X-twelve");
    out.clear();
    EXPECT_FALSE(serial::render_segment("a!", out));
}

}  // namespace
}  // namespace textnorm::tn::en

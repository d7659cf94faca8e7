/*
 * Checks how runs of spoken digits become telephone numbers, dotted addresses, social security
 * numbers and model names such as RTX 4090. One entry point, telephone::parse, chooses among these
 * forms from the words it finds, so the tables mix them to show where one ends and another begins.
 * The later tests look closer: first at how the same number words read differently in dotted and
 * plain sequences, then at the digit reader and word tables themselves.
 */
#include "sidecar/native/text_processing/src/itn/en/telephone.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

namespace textnorm::itn::en {
namespace {

using testing::expectTable;
using testing::none;

// The grouping depends on the digit count: seven digits give 555-1234, ten give 555-123-4567, and
// eleven put the first digit in front with a space. After "plus" the first two digits are the
// country code, whether spoken as "four four" or "forty four", and at least one more digit must
// follow. Spelled letters need a number after them, so "g p u" alone is refused while "g p u
// twenty twenty" gives GPU 2020.
TEST(ItnTelephoneClass, Table) {
    expectTable(telephone::parse,
                {
                    {"one nine two dot one six eight dot one dot one", "192.168.1.1"},
                    {"SSN is one two three four five six seven eight nine", "SSN is 123-45-6789"},
                    {"r t x four zero nine zero", "RTX 4090"},
                    {"plus four four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
                    {"five five five one two three four", "555-1234"},
                    {"call me at five five five one two three four", "555-1234"},
                    {"one two", none},
                    {"plus four four", none},
                    {"plus four four one two", "+44 12"},
                    {"plus one five five five one two three four five six seven", "+15 551-234567"},
                    {"plus forty four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
                    {"one hundred two three", none},
                    {"three point one four", none},
                    {"one, two, three", none},
                    {"one dot com", none},
                    {"ssn one two three four five six seven eight", none},
                    {"my ssn is one two three four five six seven eight nine zero", "my ssn is 123-45-6789"},
                    {"one x two", "1x2"},
                    {"g p u", none},
                    {"g p u twenty twenty", "GPU 2020"},
                    {"nineteen ninety", "109"},
                    {"b nineteen ninety", "b 1990"},
                    {"a forty two", "a 42"},
                    {"hello world", none},
                    {"nine one one", "911"},
                    {"double five triple two", "552-22"},
                    {"call five five five one two three four five six seven", "555-123-4567"},
                    {"one five five five one two three four five six seven", "1 555-123-4567"},
                    {"one two three four five six seven eight nine zero one two", "123 4567 8 9012"},
                    {"one two three four", "123-4"},
                    {"plus forty", none},
                    {"ten dot twenty five dot double one dot zero", "10.25.11.0"},
                });
}

// A dotted piece reads any two words that form one number together; a telephone number joins a
// number word to the next only where that changes the value, and alone knows "triple".
TEST(ItnTelephoneClass, DottedPiecesAndTelephoneNumbersReadDigitsDifferently) {
    // In "ten zero dot one" the first two words form one number, 10. In "ten zero five" the zero
    // would not change the value of ten, so it stays a digit of its own: 10, 0 and 5 make 1005,
    // written 100-5. "twenty one" adds up to 21 in both forms.
    expectTable(telephone::parse, {
                                      {"ten zero dot one", "10.1"},
                                      {"ten zero five", "100-5"},
                                      {"a five dot one", "5.1"},
                                      {"triple one dot two", "1.2"},
                                      {"triple one two", "111-2"},
                                      {"twenty one dot five", "21.5"},
                                      {"twenty one five", "215"},
                                  });
}

TEST(ItnTelephoneClass, DigitReaderAndTables) {
    // These are the bare digits behind the table row that gives 552-22, before any grouping.
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("double five triple two"), "55222");
    // "double" repeats the whole number that follows, not only its last digit.
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("double ten"), "1010");
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("twenty one"), "21");
    // Text without digits gives no value, and so does empty text below, rather than an empty
    // string.
    EXPECT_EQ(telephone::parse_digit_sequence_with_double("call me"), std::nullopt);
    EXPECT_EQ(telephone::parse_digit_sequence_with_double(""), std::nullopt);
    EXPECT_EQ(telephone::word_to_digit("oh"), '0');
    EXPECT_TRUE(telephone::is_teen_word("ten"));
    // "ten" belongs with the teens: it is complete in itself and cannot take a following unit as
    // "twenty" does.
    EXPECT_FALSE(telephone::is_tens_word("ten"));
    EXPECT_TRUE(telephone::should_uppercase_abbrev("hdmi"));
    EXPECT_FALSE(telephone::should_uppercase_abbrev("abc"));
}

}  // namespace
}  // namespace textnorm::itn::en

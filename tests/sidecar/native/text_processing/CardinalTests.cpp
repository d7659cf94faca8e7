/*
 * Checks how English number words become digits. Two readers take the same words: the standard one
 * adds neighbouring numbers such as "ten ten", while the digit-sequence one writes them side by
 * side. parse_with_reading is handed one of these readers and deals with the sign, outer white
 * space and capitalised words around it. is_well_formed_number is stricter than the readers, since
 * it refuses some phrases they can turn into a value. Results are signed 128-bit values or
 * nothing, and the limit tests pin down where the range ends.
 */
#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace textnorm::itn::en::cardinal;

// Folds "no result" and a value into one text, so a table column can hold either. Going through
// to_digits also lets the columns hold values beyond 64 bits, such as five sextillion.
std::string shown(const std::optional<Int128>& value) { return value ? to_digits(*value) : "none"; }

// One phrase with the text expected from each reader, as shown() gives it; "none" stands for an
// empty result.
struct ReadingCase {
    const char* words;
    const char* standard;
    const char* digit_sequence;
};

class CardinalReadings : public ::testing::TestWithParam<ReadingCase> {};

// Both readers run on each phrase, so a change that moves only one of them shows up next to the
// other. The phrase is added to the failure message because both checks share this body.
TEST_P(CardinalReadings, ReadBothWays) {
    const ReadingCase& c = GetParam();
    EXPECT_EQ(shown(words_to_number(c.words)), c.standard) << c.words;
    EXPECT_EQ(shown(words_to_number_aviation(c.words)), c.digit_sequence) << c.words;
}

// "nineteen eighty four" shows the difference: the standard reader adds 19 + 80 + 4 = 103, the
// other joins 19 and 84 to 1984. Runs of single digit words are joined by both, so "nine one one"
// is 911 twice. A scale word without a count stands for one of it, so "thousand thousand" is 1000
// + 1000 = 2000. An unknown word, as in "five apples", voids the whole phrase instead of giving
// the part that was understood.
INSTANTIATE_TEST_SUITE_P(
    Table, CardinalReadings,
    ::testing::Values(
        ReadingCase{"", "none", "none"}, ReadingCase{"   ", "none", "none"}, ReadingCase{"and", "none", "none"},
        ReadingCase{"a", "none", "none"}, ReadingCase{"a and", "none", "none"}, ReadingCase{"oh", "none", "none"},
        ReadingCase{"o", "none", "none"}, ReadingCase{"oh five", "5", "5"}, ReadingCase{"five oh", "50", "50"},
        ReadingCase{"zero zero seven", "7", "7"}, ReadingCase{"nine one one", "911", "911"},
        ReadingCase{"one one", "11", "11"}, ReadingCase{"eleven eleven", "22", "1111"},
        ReadingCase{"nineteen eighty four", "103", "1984"}, ReadingCase{"twenty twenty four", "44", "2024"},
        ReadingCase{"seven forty seven", "54", "747"}, ReadingCase{"one twenty", "21", "120"},
        ReadingCase{"ten ten", "20", "1010"}, ReadingCase{"twenty zero five", "25", "2005"},
        ReadingCase{"twenty one", "21", "21"}, ReadingCase{"two thousand five", "2005", "2005"},
        ReadingCase{"nineteen oh five", "none", "none"}, ReadingCase{"one hundred and five", "105", "105"},
        ReadingCase{"a hundred", "100", "100"}, ReadingCase{"hundred", "100", "100"},
        ReadingCase{"thousand", "1000", "1000"}, ReadingCase{"zero hundred", "100", "100"},
        ReadingCase{"thousand thousand", "2000", "2000"}, ReadingCase{"five lakh", "500000", "500000"},
        ReadingCase{"two crore", "20000000", "20000000"},
        ReadingCase{"two thousand three hundred forty five", "2345", "2345"},
        ReadingCase{"one million two", "1000002", "1000002"}, ReadingCase{"fifteen hundred", "1500", "1500"},
        ReadingCase{"twenty hundred", "2000", "2000"}, ReadingCase{"nineteen hundred", "1900", "1900"},
        ReadingCase{"ten hundred", "1000", "1000"}, ReadingCase{"nineteen hundred eighty four", "1984", "1984"},
        ReadingCase{"twenty hundred five", "2005", "2005"},
        ReadingCase{"one hundred twenty three thousand", "123000", "123000"},
        ReadingCase{"twelve hundred thousand", "1200000", "1200000"},
        ReadingCase{"five sextillion", "5000000000000000000000", "5000000000000000000000"},
        ReadingCase{"Two THOUSAND", "2000", "2000"}, ReadingCase{"five apples", "none", "none"},
        // "and" joins only after a scale word; "a" stands only before one.
        ReadingCase{"five and six", "none", "none"}, ReadingCase{"forty and fifty", "none", "none"},
        ReadingCase{"and five", "none", "none"}, ReadingCase{"two thousand and", "none", "none"},
        ReadingCase{"two and a", "none", "none"}, ReadingCase{"a five", "none", "none"},
        ReadingCase{"a hundred and twenty", "120", "120"}, ReadingCase{"two thousand and five", "2005", "2005"}));

// The largest signed 128-bit value is about 1.7 * 10^38 and has 39 digits. Any 38 digits therefore
// fit, while 39 nines or 40 ones do not, and both readers must then give no result.
TEST(CardinalReadingLimits, DigitStringsBeyondSigned128BitsAreNoNumber) {
    // Writes the word count times with a single space between, and no space before the first.
    auto repeated = [](const char* word, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += std::string(i ? " " : "") + word;
        return text;
    };
    EXPECT_EQ(shown(words_to_number(repeated("nine", 38))), std::string(38, '9'));
    EXPECT_EQ(shown(words_to_number(repeated("nine", 39))), "none");
    EXPECT_EQ(shown(words_to_number(repeated("one", 40))), "none");
    EXPECT_EQ(shown(words_to_number_aviation(repeated("nine", 39))), "none");
    // 2^127 - 1 itself still fits.
    const std::string max = "170141183460469231731687303715884105727";
    std::string words;
    // Spells the largest value digit by digit. The names must stay in order from zero to nine,
    // since d - '0' is used as the index; '7' picks "seven". Single digit words are joined and not
    // added, so reading them back has to give the same 39 digits.
    for (char d : max) {
        static const char* names[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
        words += std::string(words.empty() ? "" : " ") + names[d - '0'];
    }
    EXPECT_EQ(shown(words_to_number(words)), max);
    // Long chains of "hundred" leave the range: no result rather than a wrapped value.
    EXPECT_EQ(shown(words_to_number(repeated("hundred", 19))), std::string("1") + std::string(38, '0'));
    // Each "hundred" multiplies by 100, so 19 of them make 10^38, which fits, and 20 make 10^40,
    // which does not.
    EXPECT_EQ(shown(words_to_number(repeated("hundred", 20))), "none");
}

// The lookup does no case folding, so a caller has to pass the word in lower case. The readers
// accept mixed case themselves: "Two THOUSAND" is 2000 in the table above. "ten" has no entry
// because its value takes two digits.
TEST(CardinalDigitWords, TableIsLowerCaseOnly) {
    EXPECT_EQ(single_digit_char("oh"), '0');
    EXPECT_EQ(single_digit_char("o"), '0');
    EXPECT_EQ(single_digit_char("zero"), '0');
    EXPECT_EQ(single_digit_char("nine"), '9');
    EXPECT_EQ(single_digit_char("Nine"), std::nullopt);
    EXPECT_EQ(single_digit_char("ten"), std::nullopt);
}

// A phrase and the text parse_with_reading should write for it with the standard reader.
struct ClassCase {
    const char* text;
    const char* written;  // nullptr: no result
};

class CardinalClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(CardinalClass, WritesDigits) {
    const ClassCase& c = GetParam();
    const std::optional<std::string> result = parse_with_reading(c.text, words_to_number);
    // The null case is split off first, because a std::string must not be built from a null
    // pointer.
    if (c.written == nullptr) {
        EXPECT_EQ(result, std::nullopt) << c.text;
    } else {
        EXPECT_EQ(result, std::optional<std::string>(c.written)) << c.text;
    }
}

// A sign word must stand apart and have a number after it, so "minusfive" and "minus" give
// nothing, while "minus zero" keeps its sign as "-0". Zero alone stays a word in its own case, and
// so does a capitalised "Twelve", but "twelve" becomes 12 and "Twelve thousand" becomes 12000.
// Outer white space is dropped, including the no-break and ideographic spaces around "seven".
INSTANTIATE_TEST_SUITE_P(Table, CardinalClass,
                         ::testing::Values(ClassCase{"five", "5"}, ClassCase{"Twenty One", "21"},
                                           ClassCase{"minus five", "-5"}, ClassCase{"Negative twenty", "-20"},
                                           ClassCase{"minus zero", "-0"}, ClassCase{"two thousand and five", "2005"},
                                           ClassCase{"one two three", "123"}, ClassCase{"minus", nullptr},
                                           ClassCase{"negative", nullptr}, ClassCase{"minusfive", nullptr},
                                           ClassCase{"five apples", nullptr}, ClassCase{"Zero", "Zero"},
                                           ClassCase{"ZERO", "ZERO"}, ClassCase{" zero ", "zero"},
                                           ClassCase{"Twelve", "Twelve"}, ClassCase{"TWELVE", "TWELVE"},
                                           ClassCase{"twelve", "12"}, ClassCase{"Twelve thousand", "12000"},
                                           ClassCase{"minus one hundred", "-100"}, ClassCase{"\u00a0seven\u3000", "7"},
                                           ClassCase{"minus five sextillion", "-5000000000000000000000"}));

// Having a value is not enough to be well formed. "thousand thousand" reads as 2000 and "oh five"
// as 5, yet both are refused here. Tens take a digit from one to nine after them, so "twenty
// three" passes and "twenty zero" and "twenty eleven" fail. "and" needs a scale word before it and
// a number after it. Runs of single digits pass, as in "five oh five", unless they begin with "oh"
// or "o".
TEST(CardinalWellFormed, OneNumberAsItIsSaid) {
    const std::pair<const char*, bool> cases[] = {
        {"five", true},
        {"twenty three", true},
        {"one hundred and twenty three", true},
        {"a hundred and twenty", true},
        {"a thousand", true},
        {"thousand", true},
        {"hundred", true},
        {"zero", true},
        {"minus zero", true},
        {"fifteen hundred", true},
        {"twenty five hundred", true},
        {"nineteen hundred eighty four", true},
        {"two million three hundred thousand and five", true},
        {"one hundred and twenty three thousand four hundred and fifty six", true},
        {"two crore fifty lakh", true},
        {"Minus Twelve", true},
        {"negative\u00A0two\u3000hundred", true},
        {"five five five one two three four", true},
        {"zero zero seven", true},
        {"five oh five", true},
        {"ten thirty", false},
        {"fifty fifty", false},
        {"twelve thirty", false},
        {"twenty twenty", false},
        {"twenty one twenty two", false},
        {"one hundred two three", false},
        {"one thousand two thousand", false},
        {"thousand thousand", false},
        {"one thousand hundred", false},
        {"hundred hundred", false},
        {"five and six", false},
        {"one hundred and", false},
        {"one hundred and thousand", false},
        {"and five", false},
        {"a five", false},
        {"two a thousand", false},
        {"oh five", false},
        {"o one two", false},
        {"zero one", true},
        {"twenty zero", false},
        {"twenty eleven", false},
        {"ninety nineteen", false},
        {"minus", false},
        {"five apples", false},
        {"", false},
    };
    for (const auto& [text, wellFormed] : cases) EXPECT_EQ(is_well_formed_number(text), wellFormed) << text;
}

// The sign is handled outside the reader, so it works with either one: "minus seven forty seven"
// becomes "-" and 747, where the standard reader would add up to 54.
TEST(CardinalClassReadings, DigitSequenceReaderIsUsedWhenGiven) {
    EXPECT_EQ(parse_with_reading("nineteen eighty four", words_to_number_aviation), "1984");
    EXPECT_EQ(parse_with_reading("minus seven forty seven", words_to_number_aviation), "-747");
}

}  // namespace

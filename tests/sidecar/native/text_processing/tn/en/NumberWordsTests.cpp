/*
 * Pins the conversions between digits and English number words. The lower-level tests cover one
 * group of digits, whole numbers read with and without "and", digits spelled one by one, and the
 * checked readers that turn text into integers of several widths. The last two tests go through
 * cardinal::parse, where the choice between reading a value and spelling its digits becomes
 * visible. Many cases sit exactly at a limit, one step inside and one step outside.
 */
#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "tests/sidecar/native/text_processing/itn/en/ClassCase.hpp"

#include <cstdint>
#include <limits>

namespace textnorm::tn::en {
namespace {

using itn::en::testing::expectTable;
using itn::en::testing::none;

// 10^18 fits in 64 bits, but the type is 128 bits wide because the tests multiply it by up to
// 2000, and 2 * 10^21 would overflow a 64-bit integer.
constexpr UInt128 kQuintillion = 1'000'000'000'000'000'000ULL;

// Zero gives an empty string, so a group without digits adds nothing to a longer number, and the
// word "zero" has to come from the full-number readers. Values above 999 are counted in hundreds:
// 1500 is 15 hundreds and becomes "fifteen hundred". That is what lets the top group of a very
// large number go up to 1999.
TEST(TnNumberWords, GroupReader) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, ""},
        {7, "seven"},
        {21, "twenty one"},
        {40, "forty"},
        {115, "one hundred fifteen"},
        {300, "three hundred"},
        {999, "nine hundred ninety nine"},
        {1500, "fifteen hundred"},
        {1999, "nineteen hundred ninety nine"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(chunk_to_words(n), words) << n;
}

// Without "and", 101 is "one hundred one". The smallest value needs care because its magnitude,
// 2^63, does not fit in the signed type: it ends in "eight", where the largest value ends in
// "seven".
TEST(TnNumberWords, PlainReading) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "zero"},
        {100, "one hundred"},
        {101, "one hundred one"},
        {110, "one hundred ten"},
        {1001, "one thousand one"},
        {1000000, "one million"},
        {2500, "two thousand five hundred"},
        {-5, "minus five"},
        {std::numeric_limits<std::int64_t>::min(),
         "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six "
         "billion eight hundred fifty four million seven hundred seventy five thousand eight hundred eight"},
        {std::numeric_limits<std::int64_t>::max(),
         "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six "
         "billion eight hundred fifty four million seven hundred seventy five thousand eight hundred seven"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(number_to_words(n), words) << static_cast<long long>(n);
}

// "and" is placed only inside the last group of three digits, between its hundreds and the rest.
// 1101 ends in "one hundred and one". 100100 has none because its last group is exactly 100, and
// 1000005 has none because its last group has no hundreds.
TEST(TnNumberWords, ReadingWithAnd) {
    // The largest readable value is one below 2000 quintillion, which leaves 1999 in the top group
    // and 999 in each group below it.
    const std::pair<UInt128, const char*> cases[] = {
        {0, "zero"},
        {100, "one hundred"},
        {101, "one hundred and one"},
        {110, "one hundred and ten"},
        {1101, "one thousand one hundred and one"},
        {100100, "one hundred thousand one hundred"},
        {1000005, "one million five"},
        {1500 * kQuintillion, "fifteen hundred quintillion"},
        {2000 * kQuintillion - 1,
         "nineteen hundred ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety nine "
         "trillion nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
         "thousand nine hundred and ninety nine"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(number_to_words_and(n), words);
    // Beyond the largest scale word's count there is no reading.
    EXPECT_EQ(number_to_words_and(2000 * kQuintillion), none);
    // Inverting zero sets all bits, which gives 2^128 - 1, the largest input the type can hold.
    EXPECT_EQ(number_to_words_and(~UInt128{0}), none);
}

// Characters that are not digits are skipped without a trace, and input without digits gives an
// empty string, not a missing result.
TEST(TnNumberWords, DigitSpeller) {
    EXPECT_EQ(spell_digits("1a2"), "one two");
    // The point is lost too, so a caller that needs "point" spoken has to split the text there
    // first.
    EXPECT_EQ(spell_digits("4.05"), "four zero five");
    EXPECT_EQ(spell_digits("\u0661\u00B2x9"), "nine");  // only ASCII digits are spoken
    EXPECT_EQ(spell_digits(""), "");
    EXPECT_EQ(spell_digits("abc"), "");
}

// Each reader reports overflow and bad characters by giving no result. The limit values must pass
// and the next number up must fail, which a silently wrapping reader would not do.
TEST(TnNumberWords, CheckedDigitReaders) {
    EXPECT_EQ(parse_u32_digits("4294967295"), 4294967295U);
    EXPECT_EQ(parse_u32_digits("4294967296"), none);
    EXPECT_EQ(parse_i64_digits("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_i64_digits("9223372036854775808"), none);
    // The negative side reaches one further than the positive side, so 2^63 is valid after a minus
    // although parse_i64_digits refuses it.
    EXPECT_EQ(parse_signed_i64("-9223372036854775808", false), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_signed_i64("-9223372036854775809", false), none);
    // The second argument decides whether a leading plus is accepted; a minus is accepted with
    // either setting.
    EXPECT_EQ(parse_signed_i64("+5", false), none);
    EXPECT_EQ(parse_signed_i64("+5", true), 5);
    EXPECT_EQ(parse_signed_i64("-", true), none);
    EXPECT_EQ(parse_u128_digits("340282366920938463463374607431768211455"), ~UInt128{0});
    EXPECT_EQ(parse_u128_digits("340282366920938463463374607431768211456"), none);
    // Empty text is no number at all and must not come back as zero.
    EXPECT_EQ(parse_u64_digits(""), none);
    EXPECT_EQ(parse_u64_digits("1 2"), none);
}

// Up to four digits are read as a number, while "12345" is spelled digit by digit, and so is a
// number with a leading zero such as "007". A comma or a minus switches back to reading the value:
// "12,345" and "-12345" become thousands, and "-007" becomes "minus seven".
TEST(TnCardinalClass, Table) {
    // Commas are dropped wherever they stand, so "1,2,3" is 123 and "5," is five, but at least one
    // digit must remain. Outer blanks include the wide space U+3000. A plus sign is refused,
    // unlike the minus.
    expectTable(cardinal::parse, {
                                     {"0", "zero"},
                                     {"42", "forty two"},
                                     {" \t42\u3000", "forty two"},
                                     {"1234", "one thousand two hundred and thirty four"},
                                     {"12,345", "twelve thousand three hundred and forty five"},
                                     {"1,000,000", "one million"},
                                     {"1,2,3", "one hundred and twenty three"},
                                     {"5,", "five"},
                                     {"12345", "one two three four five"},
                                     {"007", "zero zero seven"},
                                     {"00", "zero zero"},
                                     {"-5", "minus five"},
                                     {"-0", "minus zero"},
                                     {"-007", "minus seven"},
                                     {"-12345", "minus twelve thousand three hundred and forty five"},
                                     {"+5", none},
                                     {"1.5", none},
                                     {"5 000", none},
                                     {"--5", none},
                                     {"", none},
                                     {",,", none},
                                     {"-", none},
                                     {"5a", none},
                                 });
}

TEST(TnCardinalClass, ValuesWithoutAReadingGiveNoResult) {
    // 2 * 10^21 - 1 is the last value with a reading; a comma or a sign keeps longer strings from
    // being spelled, so they reach the number reader.
    EXPECT_EQ(cardinal::parse("1,999,999,999,999,999,999,999"),
              "nineteen hundred ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety "
              "nine trillion nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety "
              "nine thousand nine hundred and ninety nine");
    // One more than the value above, and already too large to read although it fits easily in 128
    // bits.
    EXPECT_EQ(cardinal::parse("2,000,000,000,000,000,000,000"), none);
    EXPECT_EQ(cardinal::parse("-2000000000000000000000"), none);
    // This is 2^128, which does not even fit in the 128-bit type, so it has to be refused and not
    // wrapped round to zero.
    EXPECT_EQ(cardinal::parse("340,282,366,920,938,463,463,374,607,431,768,211,456"), none);
    // Without comma or sign a long digit string is spelled, whatever its size.
    EXPECT_EQ(cardinal::parse("99999999999999999999999999999999999999999"),
              "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
              "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
              "nine");
}

}  // namespace
}  // namespace textnorm::tn::en

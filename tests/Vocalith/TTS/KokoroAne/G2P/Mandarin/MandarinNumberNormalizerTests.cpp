#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vocalith {
namespace {

struct NumberCase {
    const char* input;
    const char* expected;
};

TEST(MandarinNumberNormalizerTests, RewritesEachKindOfNumber) {
    const NumberCase cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年3月5号", "二零二四年三月五日"},
        {"2024年3月", "二零二四年三月"},
        {"2024年", "二零二四年"},
        {"2024", "二千零二十四"},
        {"8:05", "八点五分"},
        {"12:30:45", "十二点三十分四十五秒"},
        {"$3.50", "三点五美元"},
        {"¥100", "一百元"},
        {"￥7", "七元"},
        {"€2", "二欧元"},
        {"£2.5", "二点五英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"0.05", "零点零五"},
        {"5.0", "五"},
        {"5.00", "五"},
        {"3.10", "三点一"},
        {"价格是10元", "价格是十元"},
        {"abc", "abc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.expected) << c.input;
}

TEST(MandarinNumberNormalizerTests, ReadsIntegersAsQuantitiesWithZerosAndTens) {
    const NumberCase cases[] = {
        {"0", "零"},
        {"10", "十"},
        {"15", "十五"},
        {"20", "二十"},
        {"110", "一百一十"},
        {"101", "一百零一"},
        {"1010", "一千零一十"},
        {"10000", "一万"},
        {"10001", "一万零一"},
        {"10015", "一万零一十五"},
        {"100000", "十万"},
        {"100010", "十万零一十"},
        {"100000001", "一亿零一"},
        {"1000000000000", "一兆"},
        {"100001000", "一亿一千"},
        {"1000000010000", "一兆零一万"},
        {"9999999999999999", "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
        {"9223372036854775808", "9223372036854775808"},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.expected) << c.input;
}

TEST(MandarinNumberNormalizerTests, FullWidthDigitsMatchButOnlyDigitReadingsConvertThem) {
    // The year and the fraction are read digit by digit, so full-width digits convert there; an
    // integer reading needs ASCII digits and leaves them as written.
    EXPECT_EQ(MandarinNumberNormalizer::normalize("２０２４年"), "二零二四年");
    EXPECT_EQ(MandarinNumberNormalizer::normalize("１２"), "１２");
    EXPECT_EQ(MandarinNumberNormalizer::digitString("٣-.x９"), "三负点九");
}

TEST(MandarinNumberNormalizerTests, CardinalCoversTheWholeSignedRange) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-15), "负十五");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("7."), "七");
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
}

}  // namespace
}  // namespace vocalith

/*
 * Checks both directions between numbers and decimal text. The first half formats doubles and
 * floats with decimalText and compares the result with fixed strings and with what nlohmann::json
 * writes, jsonNumber being the bridge for floats. The second half parses with decimalInteger,
 * decimalNumber and decimalFloat, where text that is not a number from first to last character
 * gives nullopt.
 */
#include "Vocalith/Shared/DecimalText.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

// Exponent form starts below 1e-4 and at 1e15, with at least two exponent digits: 0.0001 stays
// plain, 0.00001 becomes 1e-05. Whole numbers in plain form keep a trailing .0.
TEST(DecimalTextFormat, ShortestTextThatReadsBack) {
    const std::pair<double, const char*> doubles[] = {
        {3.0, "3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.5, "-1.5"},
        {48000.0, "48000.0"},
        {0.1, "0.1"},
        {0.25, "0.25"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1.25e20, "1.25e+20"},
        {1e100, "1e+100"},
        {-30000.0, "-30000.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : doubles) EXPECT_EQ(vocalith::decimalText(value), text);

    // Floats need their own shortest text: 0.1f widened to double is 0.10000000149011612 and would
    // print all those digits.
    const std::pair<float, const char*> floats[] = {
        {0.1f, "0.1"}, {120.44f, "120.44"}, {3.0f, "3.0"}, {1e-5f, "1e-05"}, {16777216.0f, "16777216.0"},
    };
    for (const auto& [value, text] : floats) EXPECT_EQ(vocalith::decimalText(value), text);
}

TEST(DecimalTextFormat, JsonWritesFloatsAsTheirOwnText) {
    for (float value : {0.1f, 120.44f, 37.26f, 3.0f, 1e-5f, 512.0f, -2.75f}) {
        const nlohmann::json json = vocalith::jsonNumber(value);
        EXPECT_EQ(json.dump(), vocalith::decimalText(value));
        // The JSON number carries the float's short text, 120.44 say, and rounding it back to
        // float must restore the same value.
        EXPECT_EQ(static_cast<float>(json.get<double>()), value);
    }
    // The JSON writer and the formatter agree on doubles too.
    for (double value : {3.0, 0.0001, 0.00001, 123456789012345.0, 1e15, 0.1 + 0.2}) {
        EXPECT_EQ(nlohmann::json(value).dump(), vocalith::decimalText(value)) << value;
    }
}

}  // namespace

namespace vocalith {
namespace {

// INT64_MIN is one larger in magnitude than INT64_MAX, so building the positive value first and
// negating it would overflow. Leading zeros do not mean octal: 0042 is 42.
TEST(DecimalInteger, SignAndDigitsOnlyWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-0", 0},
        {"0042", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decimalInteger(c.text), c.value) << c.text;
}

// Numbers read as strtod reads them in the C locale, whatever the process's: a point, never a comma.
TEST(DecimalNumber, TheWholeTextAsTheCLocaleReadsIt) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Hexadecimal floats scale by a power of two: 0x1p3 is 1 × 8, -0X1.8p+1 is -(1.5 × 2). A
    // written inf is a value, while 1e400, which overflows a double, is refused.
    const Case cases[] = {
        {"1.5", 1.5},
        {"+0.5", 0.5},
        {"-2", -2.0},
        {".25", 0.25},
        {"3.", 3.0},
        {"1e-2", 0.01},
        {"+3E-1", 0.3},
        {"0x1p3", 8.0},
        {"-0X1.8p+1", -3.0},
        {"inf", HUGE_VAL},
        {"-Infinity", -HUGE_VAL},
        {"1e400", std::nullopt},
        {"1,5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5x", std::nullopt},
        {"0x", std::nullopt},
        {"0x+1p3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decimalNumber(c.text), c.value) << c.text;
    // NaN equals nothing, itself included, so it cannot sit in the table above.
    EXPECT_TRUE(std::isnan(*decimalNumber("nan")));
    EXPECT_TRUE(std::isnan(*decimalNumber("-NaN")));
    // A float is the double's value rounded: beyond its range, the infinity or zero it rounds to.
    EXPECT_EQ(decimalFloat("0.1"), 0.1f);
    // 1e39 fits a double but lies above the largest float, about 3.4e38.
    EXPECT_EQ(decimalFloat("1e39"), HUGE_VALF);
    EXPECT_EQ(decimalFloat("-1e-50"), -0.0f);
    EXPECT_EQ(decimalFloat("1,5"), std::nullopt);
}

}  // namespace
}  // namespace vocalith

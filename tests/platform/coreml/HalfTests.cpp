#include "platform/coreml/Half.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

TEST(PlatformHalf, RoundsToNearestEvenAndOverflowsToInfinity) {
    struct Case {
        float input;
        uint16_t bits;
    };
    const float ulpAtOne = 0x1p-10f;  // spacing of halves in [1, 2)
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.5f, 0x3800},
        {65504.0f, 0x7BFF},   // largest half
        {65519.99f, 0x7BFF},  // below the halfway point to 65536: stays finite
        {65520.0f, 0x7C00},   // halfway, ties to even: infinity
        {1e6f, 0x7C00},
        {-1e6f, 0xFC00},
        {1.0f + ulpAtOne / 2, 0x3C00},             // tie, 0x3C00 is even: down
        {1.0f + 3 * ulpAtOne / 2, 0x3C02},         // tie, 0x3C01 is odd: up
        {1.0f + ulpAtOne / 2 + 0x1p-20f, 0x3C01},  // just above the tie: up
        {0.1f, 0x2E66},
        {0x1p-14f, 0x0400},    // smallest normal
        {0x1p-24f, 0x0001},    // smallest subnormal
        {0x1p-25f, 0x0000},    // tie between 0 and the smallest subnormal: even (0)
        {0x1.8p-24f, 0x0002},  // tie between 1 and 2 subnormal units: even (2)
        {0x1.4p-24f, 0x0001},
        {0x1p-26f, 0x0000},
        {0x1.ffcp-15f, 0x0400},  // largest subnormal rounds up into the normals
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::Half(c.input).bits, c.bits) << std::hexfloat << c.input;
    }
}

TEST(PlatformHalf, NaNStaysNaN) {
    const platform::Half h(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(h.bits & 0x7C00, 0x7C00);
    EXPECT_NE(h.bits & 0x03FF, 0);
    EXPECT_TRUE(std::isnan(h.toFloat()));
}

TEST(PlatformHalf, EveryHalfSurvivesTheRoundTrip) {
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto half = platform::Half::fromBits(static_cast<uint16_t>(bits));
        const float value = half.toFloat();
        if (std::isnan(value)) {
            EXPECT_EQ(bits & 0x7C00, 0x7C00u);
            continue;
        }
        ASSERT_EQ(platform::Half(value).bits, bits) << std::hex << bits;
    }
    EXPECT_EQ(platform::Half::fromBits(0x0001).toFloat(), 0x1p-24f);
    EXPECT_EQ(platform::Half::fromBits(0x7BFF).toFloat(), 65504.0f);
    EXPECT_EQ(platform::Half::fromBits(0x3555).toFloat(), 0x1.554p-2f);
}

TEST(PlatformHalf, DoublesRoundOnce) {
    struct Case {
        double input;
        uint16_t bits;
    };
    const Case cases[] = {
        {1.0 + 0x1p-11 + 0x1p-40, 0x3C01},  // just above a tie that float would make exact
        {1.0 + 0x1p-11, 0x3C00},            // the tie itself: to even
        {1.0 + 0x1p-11 - 0x1p-40, 0x3C00},  // just below
        {1.0 + 3 * 0x1p-11, 0x3C02},        // tie, odd below: up
        {65519.999999, 0x7BFF},             // below the overflow tie
        {65520.0, 0x7C00},                  // the overflow tie: infinity
        {1e300, 0x7C00},                    // beyond float too
        {-1e300, 0xFC00},
        {0x1p-25 + 0x1p-60, 0x0001},  // above the tie with zero
        {0x1p-25, 0x0000},            // the tie: even (0)
        {1e-300, 0x0000},             // below float's range
        {-0.0, 0x8000},
        {0.1, 0x2E66},
        {0x1.ffcp-15, 0x0400},  // largest subnormal rounds up into the normals
        {-0x1.8p-24, 0x8002},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::doubleToHalfBits(c.input), c.bits) << std::hexfloat << c.input;
    EXPECT_EQ(platform::doubleToHalfBits(std::numeric_limits<double>::infinity()), 0x7C00);
    const uint16_t nan = platform::doubleToHalfBits(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
    // Every float converts as it does directly: a float is a double with one rounding to go.
    int differences = 0;
    for (uint32_t bits = 0; bits < 0xFFFF0000u; bits += 0x10001) {
        const float value = std::bit_cast<float>(bits);
        if (!std::isnan(value) && platform::doubleToHalfBits(value) != platform::floatToHalfBits(value)) ++differences;
    }
    EXPECT_EQ(differences, 0);
}

}  // namespace

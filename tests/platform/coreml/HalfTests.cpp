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

}  // namespace

#include "platform/accel/VImage.hpp"
#include "platform/coreml/Half.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using platform::vimage::convertPlanar16FtoPlanarF;
using platform::vimage::convertPlanarFtoPlanar16F;

TEST(PlatformVImage, HalfToFloatPlaneMatchesHalfForAllHalves) {
    std::vector<std::uint16_t> halves(65536);
    for (std::uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<std::uint16_t>(h);
    std::vector<float> floats(halves.size(), -1.0f);
    convertPlanar16FtoPlanarF(halves.data(), floats.data(), halves.size());
    for (std::uint32_t h = 0; h < 65536; ++h)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[h]),
                  std::bit_cast<std::uint32_t>(platform::Half::fromBits(static_cast<std::uint16_t>(h)).toFloat()))
            << std::hex << h;
}

TEST(PlatformVImage, FloatToHalfPlaneRoundsAsHalfAroundEveryHalf) {
    // Every half's value, the points halfway to its neighbours (the ties) and one float step either
    // side of each of those.
    std::vector<float> floats;
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const float value = platform::halfBitsToFloat(static_cast<std::uint16_t>(h));
        floats.push_back(value);
        if (!std::isfinite(value)) continue;
        const float next = platform::halfBitsToFloat(static_cast<std::uint16_t>(h + 1));
        const float tie = std::isfinite(next) ? static_cast<float>((static_cast<double>(value) + next) / 2)
                                              : std::copysign(65520.0f, value);
        for (const float f : {tie, std::nextafter(tie, 0.0f), std::nextafter(tie, tie * 2)}) floats.push_back(f);
    }
    std::vector<std::uint16_t> halves(floats.size(), 0xDEAD);
    convertPlanarFtoPlanar16F(floats.data(), halves.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) ASSERT_EQ(halves[i], platform::Half(floats[i]).bits) << floats[i];
}

TEST(PlatformVImage, KnownRoundings) {
    const struct {
        float value;
        std::uint16_t half;
    } cases[] = {
        {1.0f, 0x3C00},
        {1.0f + 0x1p-11f, 0x3C00},      // tie: to the even neighbour below
        {1.0f + 3 * 0x1p-11f, 0x3C02},  // tie: to the even neighbour above
        {65504.0f, 0x7BFF},
        {65519.99f, 0x7BFF},
        {65520.0f, 0x7C00},  // the first value that rounds to infinity
        {-1e9f, 0xFC00},
        {0x1p-24f, 0x0001},  // the smallest subnormal
        {0x1p-25f, 0x0000},  // its half: a tie to zero
        {0x1.000002p-25f, 0x0001},
        {-0.0f, 0x8000},
        {std::bit_cast<float>(0x7FC00000u), 0x7E00},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.value);
    std::vector<std::uint16_t> out(in.size());
    convertPlanarFtoPlanar16F(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].half) << in[i];
    // Nothing is written for an empty plane.
    std::uint16_t untouched = 0xBEEF;
    convertPlanarFtoPlanar16F(in.data(), &untouched, 0);
    EXPECT_EQ(untouched, 0xBEEF);
}

}  // namespace

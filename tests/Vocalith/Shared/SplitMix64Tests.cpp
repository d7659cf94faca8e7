/*
 * Pins the generator's output to known values and shows that its single state word is enough to
 * copy or resume it.
 */
#include "Vocalith/Shared/SplitMix64.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

// The first outputs of the published SplitMix64 sequence from state 0.
TEST(SplitMix64Tests, FollowsThePublishedSequenceFromZero) {
    vocalith::SplitMix64 generator;
    const std::array<std::uint64_t, 4> expected{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                                                0xF88BB8A8724C81ECull};
    for (std::uint64_t value : expected) EXPECT_EQ(generator.next(), value);
    // Each call adds the same constant to the state, modulo 2^64.
    EXPECT_EQ(generator.state, 4 * 0x9E3779B97F4A7C15ull);
}

TEST(SplitMix64Tests, StateCarriesTheWholeGenerator) {
    // Starting from all ones makes the first addition wrap around.
    vocalith::SplitMix64 a{0xFFFFFFFFFFFFFFFFull};
    a.next();
    vocalith::SplitMix64 b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.next(), b.next());
    vocalith::SplitMix64 c{a.state};
    EXPECT_EQ(c.next(), a.next());
}

}  // namespace

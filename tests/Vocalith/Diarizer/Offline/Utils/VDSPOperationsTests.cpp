/*
 * Pins two float helpers, scaling a vector to unit length and taking the log of a sum of
 * exponentials, on ordinary, zero, empty and extreme input.
 */
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

TEST(VDSPOperations, L2Normalize) {
    struct Case {
        std::vector<float> input, expected;
    };
    const Case cases[] = {
        {{3, 4}, {0.6f, 0.8f}},
        {{0, 0}, {0, 0}},
        {{}, {}},
        {{-2}, {-1}},
        // Below the 1e-12 floor the vector is scaled by 1e12, not blown up to unit length.
        {{1e-13f, 0}, {1e-13f * 1e12f, 0}},
    };
    for (const auto& c : cases) {
        const auto result = VDSPOperations::l2Normalize(c.input);
        ASSERT_EQ(result.size(), c.expected.size());
        for (std::size_t i = 0; i < result.size(); ++i) EXPECT_FLOAT_EQ(result[i], c.expected[i]);
    }
}

TEST(VDSPOperations, LogSumExp) {
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
    // exp(1000) overflows a float and exp(-1000) underflows to 0, so a direct sum would give an
    // infinity for both. Taking the largest term out first leaves 1000 + log(1 + 1).
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({-1000, -1000}), -1000 + std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1, 2, 3}), std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f)));
    EXPECT_EQ(VDSPOperations::logSumExp({5}), 5.0f);
    // An empty sum is 0, whose log is minus infinity.
    EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace vocalith

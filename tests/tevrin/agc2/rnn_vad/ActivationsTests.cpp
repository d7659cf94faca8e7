/*
 * Pins down the approximated tanh and sigmoid: values at table points, saturation at both ends,
 * the answer for NaN, and closeness to the exact functions in between.
 */
#include "tevrin/agc2/rnn_vad/Activations.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using tevrin::rnn_vad::sigmoidApproximated;
using tevrin::rnn_vad::tansigApproximated;

TEST(RnnVadActivations, TableEntriesWhereRoundingDisagrees) {
    // At x = 0.04·i the correction term vanishes and the table entry comes through.
    struct Case {
        float x;
        float expected;
    };
    for (const Case& c : {Case{2.8f, 0.992631f}, Case{6.8f, 0.999997f}, Case{7.6f, 1.0f}, Case{-2.8f, -0.992631f},
                          Case{0.0f, 0.0f}, Case{1.0f, 0.761594f}}) {
        EXPECT_NEAR(tansigApproximated(c.x), c.expected, 2e-7f) << c.x;
    }
}

TEST(RnnVadActivations, SaturationAndNaN) {
    struct Case {
        float x;
        float expected;
    };
    for (const Case& c : {Case{8.0f, 1.0f}, Case{100.0f, 1.0f}, Case{std::numeric_limits<float>::infinity(), 1.0f},
                          Case{-8.0f, -1.0f}, Case{-1e9f, -1.0f}, Case{std::nanf(""), 1.0f}}) {
        EXPECT_EQ(tansigApproximated(c.x), c.expected) << c.x;
    }
    // Since sigmoid(x) = 0.5 + 0.5 · tanh(x / 2), the inputs ±16 correspond to the tanh limits ±8
    // above, and 0 gives exactly 0.5.
    EXPECT_EQ(sigmoidApproximated(16.0f), 1.0f);
    EXPECT_EQ(sigmoidApproximated(-16.0f), 0.0f);
    EXPECT_EQ(sigmoidApproximated(0.0f), 0.5f);
}

TEST(RnnVadActivations, CloseToTanhEverywhere) {
    float previous = -1.0f;
    // Stays inside ±8, so the interpolated range is tested and not the saturated ends.
    for (float x = -7.99f; x < 7.99f; x += 0.0137f) {
        const float y = tansigApproximated(x);
        ASSERT_NEAR(y, std::tanh(x), 5e-6f) << x;
        // Neighbouring results may fall by rounding, but by no more than 1e-6.
        ASSERT_GE(y, previous - 1e-6f) << x;
        ASSERT_NEAR(sigmoidApproximated(x), 1.0f / (1.0f + std::exp(-x)), 3e-6f) << x;
        previous = y;
    }
}

}  // namespace

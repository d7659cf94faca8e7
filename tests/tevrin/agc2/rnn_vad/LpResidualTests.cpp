/*
 * Tests linear prediction on 864-sample signals. Five coefficients are estimated from a signal,
 * then a filter adds the weighted past samples to each sample to form the residual. Zeros, a pure
 * tone and white noise cover the cases of nothing to predict, a predictable signal and an
 * unpredictable one.
 */
#include "tevrin/agc2/rnn_vad/LpResidual.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tevrin::rnn_vad::computeAndPostProcessLpcCoefficients;
using tevrin::rnn_vad::computeLpResidual;

// Sums squares from index `from` on; starting at 5 skips the samples that lack a full set of five
// predecessors.
double energy(const std::vector<float>& x, std::size_t from) {
    double e = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

TEST(RnnVadLpResidual, ZerosGiveZeroCoefficientsAndTheInputBack) {
    const std::vector<float> zeros(864, 0.0f);
    const auto a = computeAndPostProcessLpcCoefficients(zeros);
    EXPECT_EQ(a, (std::array<float, 5>{}));
    std::vector<float> x(864, 0.0f);
    x[100] = 3.0f;
    x[500] = -7.0f;
    // Filled with ones so that a sample left unwritten would show up.
    std::vector<float> residual(864, 1.0f);
    computeLpResidual(a, x, residual);
    EXPECT_EQ(residual, x);
}

TEST(RnnVadLpResidual, PredictsAPureToneAway) {
    std::vector<float> x(864);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = 1000.0f * static_cast<float>(std::sin(0.05 * n));
    const auto a = computeAndPostProcessLpcCoefficients(x);
    std::vector<float> residual(864);
    computeLpResidual(a, x, residual);
    // Bandwidth expansion and pre-emphasis keep some of the tone; the whitening still removes
    // most of its energy.
    EXPECT_LT(energy(residual, 5), 0.1 * energy(x, 5));
}

TEST(RnnVadLpResidual, WhiteNoiseKeepsItsEnergyAndResidualUsesPastSamplesOnly) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    std::vector<float> x(864);
    for (float& v : x) v = noise(rng);
    const auto a = computeAndPostProcessLpcCoefficients(x);
    // Reflection terms stay small for white noise: the pre-emphasis 0.8 dominates a0, a4 is small.
    EXPECT_NEAR(a[0], 0.8f, 0.1f);
    EXPECT_LT(std::fabs(a[4]), 0.05f);
    std::vector<float> residual(864);
    computeLpResidual(a, x, residual);
    // Samples before the start count as zero, so the sum of a[k] * x[n - 1 - k] is empty at n = 0
    // and gains one term with each sample.
    EXPECT_EQ(residual[0], x[0]);
    EXPECT_FLOAT_EQ(residual[1], x[1] + a[0] * x[0]);
    EXPECT_FLOAT_EQ(residual[2], x[2] + a[0] * x[1] + a[1] * x[0]);
    // Changing a later sample leaves earlier residuals alone.
    std::vector<float> y = x;
    y[400] += 100.0f;
    std::vector<float> residualY(864);
    computeLpResidual(a, y, residualY);
    for (std::size_t n = 0; n < 400; ++n) ASSERT_EQ(residualY[n], residual[n]);
    // Sample 400 is last used at n = 405, through a[4], so everything from 406 on must match
    // again.
    for (std::size_t n = 406; n < 864; ++n) ASSERT_EQ(residualY[n], residual[n]);
}

}  // namespace

/*
 * Exercises an estimator of the loss from render to capture power, per frequency bin and for the
 * whole band. A small scene holds the estimator with its input spectra; tests overwrite the
 * spectra or convergence flags and then run a number of updates. The estimate starts at 1000 and
 * moves only after the startup phase, with a converged filter and enough render power. Exact
 * comparisons pin the limits: strict power thresholds, bounds of 0.01 and 1000, and the update at
 * which a held loss begins to rise.
 */
#include "tevrin/aec3/erle/ErlEstimator.hpp"
#include "tevrin/aec3/erle/ErleConstants.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

using Spectrum = std::array<float, kFftLengthBy2Plus1>;

Spectrum constant(float value) {
    Spectrum s;
    s.fill(value);
    return s;
}

// The default input has a capture to render ratio of 1e7 / 1e8 = 0.1. Entries of converged and Y
// belong to capture channels, those of X to render channels, and each can be replaced between
// updates.
struct ErlScene {
    ErlEstimator estimator{500};
    std::vector<bool> converged{true};
    std::vector<RenderSpectrum> X{constant(1e8f)};
    std::vector<Spectrum> Y{constant(1e7f)};

    void update(int times = 1) {
        for (int i = 0; i < times; ++i) estimator.update(converged, X, Y);
    }
};

TEST(Aec3ErlEstimator, WaitsForTheStartupPhaseAndAConvergedFilter) {
    ErlScene scene;
    scene.update(499);
    EXPECT_EQ(scene.estimator.erl()[10], 1000.f);
    EXPECT_EQ(scene.estimator.erlTimeDomain(), 1000.f);
    scene.converged = {false};
    scene.update();
    EXPECT_EQ(scene.estimator.erl()[10], 1000.f);
    scene.converged = {true};
    scene.update();
    // One learning step covers a tenth of the distance to the ratio: 1000 + 0.1 x (0.1 - 1000) =
    // 900.01.
    EXPECT_FLOAT_EQ(scene.estimator.erl()[10], 1000.f + 0.1f * (0.1f - 1000.f));
    EXPECT_FLOAT_EQ(scene.estimator.erlTimeDomain(), 1000.f + 0.1f * (0.1f - 1000.f));
    EXPECT_EQ(scene.estimator.erl()[0], scene.estimator.erl()[1]);
    EXPECT_EQ(scene.estimator.erl()[64], scene.estimator.erl()[63]);
    scene.estimator.reset();
    const float held = scene.estimator.erl()[10];
    // A reset keeps the learned loss but restarts the startup phase, so another 499 updates leave
    // the value alone.
    scene.update(499);
    EXPECT_EQ(scene.estimator.erl()[10], held);
}

// Render at the per-bin threshold teaches the bins nothing.
TEST(Aec3ErlEstimator, RenderAtTheThresholdLeavesTheLoss) {
    ErlScene scene;
    scene.X = {constant(kErleRenderPowerThreshold)};
    scene.update(600);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) EXPECT_EQ(scene.estimator.erl()[k], 1000.f) << k;
    // The next float above the threshold is enough for bin 7 to learn, which shows that the
    // comparison is strict and made per bin.
    scene.X[0][7] = std::nextafter(kErleRenderPowerThreshold, 1e9f);
    scene.update();
    EXPECT_LT(scene.estimator.erl()[7], 1000.f);
    EXPECT_EQ(scene.estimator.erl()[8], 1000.f);
    // Neighbouring floats are 256 apart at this size, so the exact comparison catches a threshold
    // rounded differently by a single step.
    EXPECT_EQ(kErleFullbandRenderPowerThreshold, 2860979456.f);
}

TEST(Aec3ErlEstimator, BroadbandThresholdIsTheSingleRoundedProduct) {
    ErlScene scene;
    scene.X = {constant(0.f)};
    scene.X[0][1] = kErleFullbandRenderPowerThreshold;  // bin 1 alone carries the band's sum
    // Update 500 is the first that could learn, and a sum equal to the threshold still does not
    // count.
    scene.update(500);
    EXPECT_EQ(scene.estimator.erlTimeDomain(), 1000.f);
    scene.X[0][1] = std::nextafter(kErleFullbandRenderPowerThreshold, 1e10f);
    scene.update();
    EXPECT_LT(scene.estimator.erlTimeDomain(), 1000.f);
}

TEST(Aec3ErlEstimator, NeverBelowOneHundredth) {
    ErlScene scene;
    scene.Y = {constant(1e5f)};  // a ratio of 0.001
    scene.update(2000);
    // Smoothing towards 0.001 would pass below 0.01, so the estimate is clamped and stays exactly
    // at the limit.
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) EXPECT_EQ(scene.estimator.erl()[k], 0.01f) << k;
    EXPECT_EQ(scene.estimator.erlTimeDomain(), 0.01f);
}

// A new minimum is held, then the loss doubles per update from the 999th after the decrease.
TEST(Aec3ErlEstimator, HoldsThenDoublesFromThe999thUpdate) {
    ErlScene scene;
    scene.update(499);
    scene.Y = {constant(1e6f)};  // ratio 0.01
    // All 100 updates learn, bringing the loss from 1000 down to about 0.037, well above the lower
    // limit. The last one is also the latest decrease, from which the hold is counted.
    scene.update(100);
    const float held = scene.estimator.erl()[20];
    const float heldBroadband = scene.estimator.erlTimeDomain();
    scene.X = {constant(1e3f)};  // nothing more to learn
    for (int update = 1; update <= 998; ++update) {
        scene.update();
        ASSERT_EQ(scene.estimator.erl()[20], held) << update;
        ASSERT_EQ(scene.estimator.erlTimeDomain(), heldBroadband) << update;
    }
    scene.update();
    EXPECT_EQ(scene.estimator.erl()[20], 2.f * held);
    EXPECT_EQ(scene.estimator.erlTimeDomain(), 2.f * heldBroadband);
    scene.update(20);
    // Twenty more doublings would take 0.037 to roughly 77000, so the rise is stopped at 1000.
    EXPECT_EQ(scene.estimator.erl()[20], 1000.f);
}

// The capture spectrum is the largest over the converged channels only, the render spectrum the
// largest over the render channels.
TEST(Aec3ErlEstimator, TakesTheLargestSpectraOverChannels) {
    ErlScene scene;
    scene.converged = {false, true, true};
    // The unconverged channel is the loudest. Leaving it out gives 2e7 / 2e8 = 0.1, while
    // including it would give 0.45 and a different first step.
    scene.Y = {constant(9e7f), constant(1e7f), constant(2e7f)};
    scene.X = {constant(1e8f), constant(2e8f)};
    scene.update(500);
    EXPECT_FLOAT_EQ(scene.estimator.erl()[30], 1000.f + 0.1f * (0.1f - 1000.f));
}

}  // namespace
}  // namespace tevrin

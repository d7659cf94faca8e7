/*
 * Checks how the refined and coarse filters turn render power and error spectra into an update
 * step, and how the refined gain tracks its own error estimate from call to call. A shared scene
 * supplies the inputs; each test first runs a gain past its start-up calls, which return zero, and
 * then varies one input at a time. The expected values are recomputed in the tests from the
 * default configuration, so the order and number of calls matter: one call more or less shifts the
 * estimate.
 */
#include "tevrin/aec3/linear/CoarseFilterUpdateGain.hpp"
#include "tevrin/aec3/linear/RefinedFilterUpdateGain.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

using Spectrum = std::array<float, kFftLengthBy2Plus1>;

Spectrum constantSpectrum(float value) {
    Spectrum s;
    s.fill(value);
    return s;
}

// Only the two power spectra vary between tests. The error spectrum rises with the bin, so a step
// taken from the wrong bin shows up as a wrong value. The real part is at least 100, so a non-zero
// step cannot look like zero even at bin 50, where the imaginary part is 0.
SubtractorOutput errorOutput(float refinedErrorPower, float coarseErrorPower) {
    SubtractorOutput output;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        output.refined_error_spectrum.re[k] = 100.f + static_cast<float>(k);
        output.refined_error_spectrum.im[k] = -50.f + static_cast<float>(k);
    }
    output.refined_error_power.fill(refinedErrorPower);
    output.coarse_error_power.fill(coarseErrorPower);
    return output;
}

// The comparison is exact: one non-zero part in one bin is enough to count as a step.
bool isZero(const FftData& G) {
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        if (G.re[k] != 0.f || G.im[k] != 0.f) return false;
    }
    return true;
}

// Inputs for one gain computation. The fields are read afresh on each call, so a test changes the
// conditions between calls by assigning to them, while the gain object keeps its state.
struct Scene {
    EchoCanceller3Config config;
    RenderSignalAnalyzer analyzer;
    Spectrum X2 = constantSpectrum(1e8f);
    // With zero here the error estimate gets no leakage, so the step alone changes it; the leakage
    // tests set 1 to make the growth per call equal the leakage factor.
    Spectrum erl = constantSpectrum(0.f);
    SubtractorOutput output = errorOutput(1e6f, 1e6f);

    void refined(RefinedFilterUpdateGain& gain, std::size_t size, FftData& G, bool disallowLeakageDiverged = false,
                 bool saturated = false) {
        gain.compute({.size_partitions = size,
                      .render_power = X2,
                      .render_signal_analyzer = analyzer,
                      .subtractor_output = output,
                      .erl = erl,
                      .saturated_capture = saturated,
                      .disallow_leakage_diverged = disallowLeakageDiverged},
                     G);
    }
};

struct StartCase {
    std::size_t sizePartitions;
    int callsBefore;  // calls before the echo path change; -1 for none
    bool gainChange;
    int zeroCalls;
};

class Aec3RefinedGainStart : public ::testing::TestWithParam<StartCase> {};

// The filter must have seen render over its whole length before it may learn from it.
TEST_P(Aec3RefinedGainStart, ZeroForTheFirstSizePartitionsCalls) {
    const StartCase c = GetParam();
    Scene scene;
    RefinedFilterUpdateGain gain(scene.config.filter.refined_initial, 250);
    FftData G;
    if (c.callsBefore >= 0) {
        // Forty calls are well past the start-up of 12, so zeros seen afterwards can only come
        // from a restarted count. With a gain change flagged the count goes on and the very next
        // call gives a step.
        for (int i = 0; i < c.callsBefore; ++i) scene.refined(gain, c.sizePartitions, G);
        gain.handleEchoPathChange({.gain_change = c.gainChange, .delay_change = DelayChange::NewDetectedDelay});
    }
    // Three calls past the limit show that the gain opens exactly on time and stays open.
    for (int call = 1; call <= c.zeroCalls + 3; ++call) {
        scene.refined(gain, c.sizePartitions, G);
        EXPECT_EQ(isZero(G), call <= c.zeroCalls) << "call " << call;
    }
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3RefinedGainStart,
                         ::testing::Values(StartCase{12, -1, false, 12}, StartCase{5, -1, false, 5},
                                           StartCase{1, -1, false, 1}, StartCase{12, 40, false, 12},
                                           StartCase{12, 40, true, 0}));

TEST(Aec3RefinedFilterUpdateGain, StepIsNormalisedByTheErrorEstimate) {
    Scene scene;
    RefinedFilterUpdateGain gain(scene.config.filter.refined_initial, 250);
    FftData G;
    for (int call = 0; call < 12; ++call) scene.refined(gain, 12, G);
    // The initial estimate 10000 is held at the ceiling 2 from the first call on.
    EXPECT_EQ(gain.hError()[7], 2.f);
    scene.refined(gain, 12, G);
    // The estimate over half the estimate times render power plus partitions times error power: 2
    // / (1e8 + 1.2e7), about 1.79e-8.
    const float mu = 2.f / (0.5f * 2.f * 1e8f + 12.f * 1e6f);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_FLOAT_EQ(G.re[k], mu * scene.output.refined_error_spectrum.re[k]) << k;
        EXPECT_FLOAT_EQ(G.im[k], mu * scene.output.refined_error_spectrum.im[k]) << k;
    }
    // The step lowers the estimate by half of mu times render power times the estimate: 2 - 1.786,
    // about 0.214.
    EXPECT_FLOAT_EQ(gain.hError()[7], 2.f - 0.5f * mu * 1e8f * 2.f);
}

TEST(Aec3RefinedFilterUpdateGain, SaturatedCaptureGivesZeroGain) {
    Scene scene;
    RefinedFilterUpdateGain gain(scene.config.filter.refined_initial, 250);
    FftData G;
    for (int call = 0; call < 20; ++call) scene.refined(gain, 12, G, false, true);
    EXPECT_TRUE(isZero(G));
    // Saturated calls still count towards the start-up, otherwise this 21st call would be the
    // first of twelve zero ones.
    scene.refined(gain, 12, G);
    EXPECT_FALSE(isZero(G));
}

// The refined gain opens at the noise gate, the coarse one only above it.
TEST(Aec3FilterUpdateGains, NoiseGateBoundaries) {
    Scene scene;
    const float gate = scene.config.filter.refined_initial.noise_gate;
    // One render spectrum probes both gains, which works only if their gates are equal.
    ASSERT_EQ(gate, scene.config.filter.coarse_initial.noise_gate);
    scene.X2 = constantSpectrum(1e8f);
    scene.X2[10] = gate;
    // The largest float below the gate, so bins 10 and 20 straddle the boundary as tightly as
    // possible.
    scene.X2[20] = std::nextafter(gate, 0.f);
    RefinedFilterUpdateGain refined(scene.config.filter.refined_initial, 250);
    CoarseFilterUpdateGain coarse(scene.config.filter.coarse_initial, 250);
    FftData GRefined;
    FftData GCoarse;
    for (int call = 0; call < 13; ++call) {
        scene.refined(refined, 12, GRefined);
        coarse.compute(scene.X2, scene.analyzer, scene.output.refined_error_spectrum, 12, false, GCoarse);
    }
    EXPECT_NE(GRefined.re[10], 0.f);
    EXPECT_EQ(GRefined.re[20], 0.f);
    EXPECT_EQ(GCoarse.re[10], 0.f);
    EXPECT_EQ(GCoarse.re[20], 0.f);
    const float rate = scene.config.filter.coarse_initial.rate;
    // Unlike the refined step, the coarse one is a fixed rate divided by render power, with no
    // error power in the divisor.
    EXPECT_FLOAT_EQ(GCoarse.re[30], rate / 1e8f * scene.output.refined_error_spectrum.re[30]);
    EXPECT_FLOAT_EQ(GCoarse.im[30], rate / 1e8f * scene.output.refined_error_spectrum.im[30]);
}

TEST(Aec3CoarseFilterUpdateGain, ZeroForTheFirstSizePartitionsCallsAndAfterAnEchoPathChange) {
    Scene scene;
    CoarseFilterUpdateGain gain(scene.config.filter.coarse_initial, 250);
    FftData G;
    // The second round passes only if the echo path change restarted the count; otherwise its
    // first call would already give a step.
    for (int round = 0; round < 2; ++round) {
        for (int call = 1; call <= 15; ++call) {
            gain.compute(scene.X2, scene.analyzer, scene.output.refined_error_spectrum, 12, false, G);
            EXPECT_EQ(isZero(G), call <= 12) << round << " " << call;
        }
        gain.handleEchoPathChange();
    }
    gain.compute(scene.X2, scene.analyzer, scene.output.refined_error_spectrum, 12, true, G);
    EXPECT_TRUE(isZero(G));
}

struct LeakageCase {
    float coarseErrorPower;  // against a refined error power of 1e6
    bool disallowLeakageDiverged;
    float leakage;
};

class Aec3RefinedGainLeakage : public ::testing::TestWithParam<LeakageCase> {};

// Without render above the gate there is no step, but the error estimate still grows by the
// leakage up to its ceiling: the filter becomes ready to follow a changed echo path.
TEST_P(Aec3RefinedGainLeakage, ErrorEstimateGrowsToTheCeilingBelowTheNoiseGate) {
    const LeakageCase c = GetParam();
    Scene scene;
    const auto& config = scene.config.filter.refined_initial;
    RefinedFilterUpdateGain gain(config, 250);
    FftData G;
    // Without error power the step is 2 / (0.5 * 2 * 1e8) = 2e-8, which takes 0.5 * 2e-8 * 1e8 * 2
    // = 2 off the estimate of 2, leaving the floor to hold it.
    scene.output = errorOutput(0.f, 0.f);
    for (int call = 0; call < 13; ++call) scene.refined(gain, 12, G);
    ASSERT_EQ(gain.hError()[5], config.error_floor);  // a full step empties it

    scene.X2 = constantSpectrum(1e6f);
    scene.erl = constantSpectrum(1.f);
    scene.output = errorOutput(1e6f, c.coarseErrorPower);
    float expected = config.error_floor;
    int calls = 0;
    while (expected < config.error_ceil) {
        scene.refined(gain, 12, G, c.disallowLeakageDiverged);
        expected = std::min(expected + c.leakage, config.error_ceil);
        ASSERT_TRUE(isZero(G));
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            ASSERT_NEAR(gain.hError()[k], expected, 1e-4f) << k;
        }
        // Guards against an endless loop: from near zero to 2 takes about 400 calls at 0.005 and
        // about 4 at 0.5.
        ASSERT_LT(++calls, 1000);
    }
    for (int call = 0; call < 5; ++call) scene.refined(gain, 12, G, c.disallowLeakageDiverged);
    EXPECT_EQ(gain.hError()[40], config.error_ceil);
}

// The large leakage needs a coarse error below the refined one; the last two cases differ only in
// the flag that forbids it.
INSTANTIATE_TEST_SUITE_P(Aec3, Aec3RefinedGainLeakage,
                         ::testing::Values(LeakageCase{1e6f, false, 0.005f}, LeakageCase{2e6f, false, 0.005f},
                                           LeakageCase{0.5e6f, false, 0.5f}, LeakageCase{0.5e6f, true, 0.005f}));

// A gradual change blends the parameters over the duration and lands on the target exactly.
TEST(Aec3RefinedFilterUpdateGain, GradualConfigurationChangeBlendsTheLeakage) {
    Scene scene;
    const auto& from = scene.config.filter.refined_initial;
    const auto& to = scene.config.filter.refined;
    RefinedFilterUpdateGain gain(from, 250);
    FftData G;
    scene.output = errorOutput(0.f, 0.f);
    for (int call = 0; call < 13; ++call) scene.refined(gain, 12, G);
    ASSERT_EQ(gain.hError()[3], from.error_floor);
    scene.X2 = constantSpectrum(1e6f);
    scene.erl = constantSpectrum(1.f);
    scene.output = errorOutput(1e6f, 1e6f);
    // The change starts with the estimate at its floor, leaving room to grow, as clamping at the
    // ceiling would hide the increments.
    gain.setConfig(to, false);
    for (int call = 1; call <= 252; ++call) {
        const float before = gain.hError()[3];
        scene.refined(gain, 12, G);
        const float increment = gain.hError()[3] - before;
        // The weight of the old parameters is 0.996 at call 1, 0.5 at call 125 and 0 from call 250
        // on; the last two calls check that the target then holds.
        const float f = call < 250 ? static_cast<float>(250 - call) / 250.f : 0.f;
        const float leakage = f * from.leakage_converged + (1.f - f) * to.leakage_converged;
        ASSERT_NEAR(increment, leakage, 2e-6f) << call;
    }
}

}  // namespace
}  // namespace tevrin

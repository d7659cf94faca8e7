#include "tevrin/aec3/suppression/ComfortNoiseGenerator.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace tevrin {
namespace {

using Spectrum = ComfortNoiseGenerator::Spectrum;

Spectrum flat(float value) {
    Spectrum s;
    s.fill(value);
    return s;
}

// The phase index of bin k, read back from the noise's real and imaginary parts.
int phaseIndex(const FftData& noise, std::size_t k) {
    const double angle = std::atan2(static_cast<double>(noise.re[k]), static_cast<double>(noise.im[k]));
    const int i = static_cast<int>(std::lround(angle / (2.0 * std::numbers::pi) * 32.0));
    return (i + 32) % 32;
}

struct NoiseRun {
    explicit NoiseRun(std::size_t channels) : generator({}, channels), power(channels), lower(channels), upper(channels) {}
    void block(bool saturated) { generator.compute(saturated, power, lower, upper); }
    ComfortNoiseGenerator generator;
    std::vector<Spectrum> power;
    std::vector<FftData> lower;
    std::vector<FftData> upper;
};

TEST(Aec3ComfortNoiseGenerator, FirstBlockDrawsKnownPhasesAtInitialLevel) {
    NoiseRun run(1);
    run.power[0] = flat(5.f);
    run.block(false);
    const std::vector<int> expected = {0, 9, 0, 17, 2, 22, 17, 7};
    for (std::size_t k = 1; k <= expected.size(); ++k) {
        EXPECT_EQ(phaseIndex(run.lower[0], k), expected[k - 1]) << "bin " << k;
    }
    // The initial estimate moved 0.1 % of the way to 1e6: N = sqrt(1000) in every bin, magnitude sqrt(2) N.
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        const float m2 = run.lower[0].re[k] * run.lower[0].re[k] + run.lower[0].im[k] * run.lower[0].im[k];
        EXPECT_NEAR(m2, 2000.f, 0.5f) << k;
        // The upper bands' level is the mean amplitude of bins 32..64, the same here.
        EXPECT_NEAR(run.upper[0].re[k], run.lower[0].re[k], 1e-3f) << k;
        EXPECT_NEAR(run.upper[0].im[k], run.lower[0].im[k], 1e-3f) << k;
    }
    EXPECT_EQ(run.lower[0].re[0], 0.f);
    EXPECT_EQ(run.lower[0].re[64], 0.f);
    EXPECT_EQ(run.upper[0].re[64], 0.f);
}

// A saturated block neither adapts nor counts, but advances the phases.
TEST(Aec3ComfortNoiseGenerator, SaturatedBlockStillDrawsPhases) {
    NoiseRun saturatedFirst(1);
    NoiseRun clean(1);
    saturatedFirst.power[0] = clean.power[0] = flat(5.f);
    saturatedFirst.block(true);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_EQ(saturatedFirst.lower[0].re[k], 0.f);
        EXPECT_EQ(saturatedFirst.lower[0].im[k], 0.f);
    }
    clean.block(false);
    saturatedFirst.block(false);
    clean.block(false);
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        EXPECT_EQ(phaseIndex(saturatedFirst.lower[0], k), phaseIndex(clean.lower[0], k)) << k;
    }
    // One non-saturated block against two: 1000 against 1000 + 0.001 (1e6 - 1000).
    const float m2 = saturatedFirst.lower[0].re[5] * saturatedFirst.lower[0].re[5] +
                     saturatedFirst.lower[0].im[5] * saturatedFirst.lower[0].im[5];
    EXPECT_NEAR(m2, 2000.f, 0.5f);
}

TEST(Aec3ComfortNoiseGenerator, ChannelsWithEqualEstimatesGetEqualNoise) {
    NoiseRun run(2);
    run.power[0] = run.power[1] = flat(300.f);
    for (int block = 0; block < 60; ++block) run.block(false);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_EQ(run.lower[0].re[k], run.lower[1].re[k]);
        EXPECT_EQ(run.lower[0].im[k], run.lower[1].im[k]);
        EXPECT_EQ(run.upper[0].re[k], run.upper[1].re[k]);
    }
}

// Over the start-up period the estimate settles on a stationary capture power, bounded by the floor.
TEST(Aec3ComfortNoiseGenerator, SettlesOnStationaryPowerAboveFloor) {
    struct Case {
        float power;
        float expected;
    };
    const float floor = ComfortNoiseGenerator({}, 1).noiseFloor();
    EXPECT_NEAR(floor, 17.1267f, 1e-3f);
    for (const Case& c : {Case{4.0e5f, 4.0e5f}, Case{2500.f, 2500.f}, Case{0.f, floor}, Case{10.f, floor}}) {
        NoiseRun run(1);
        run.power[0] = flat(c.power);
        for (int block = 0; block < 1100; ++block) run.block(false);
        for (float n : run.generator.noiseSpectrum()[0]) {
            EXPECT_NEAR(n, c.expected, c.expected * 1e-3f) << c.power;
        }
        // After the start-up period the noise carries the tracked estimate.
        for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
            const float m2 = run.lower[0].re[k] * run.lower[0].re[k] + run.lower[0].im[k] * run.lower[0].im[k];
            EXPECT_NEAR(m2, 2.f * c.expected, 2.f * c.expected * 2e-3f) << c.power << " bin " << k;
        }
    }
}

// Before block 52 the estimate stays at its start value; the comfort noise follows the slow initial one.
TEST(Aec3ComfortNoiseGenerator, EstimateAdaptsFromThe52ndBlock) {
    NoiseRun run(1);
    run.power[0] = flat(100.f);
    for (int block = 1; block <= 51; ++block) {
        run.block(false);
        ASSERT_EQ(run.generator.noiseSpectrum()[0][7], 1.0e6f) << block;
    }
    run.block(false);
    EXPECT_LT(run.generator.noiseSpectrum()[0][7], 2.0e5f);
    // The comfort noise still follows the initial estimate, which rises by 0.1 % of the gap per block.
    const double initial51 = 1.0e6 * (1.0 - std::pow(0.999, 51));
    const double initial52 = initial51 + 0.001 * (run.generator.noiseSpectrum()[0][7] - initial51);
    const float m2 = run.lower[0].re[7] * run.lower[0].re[7] + run.lower[0].im[7] * run.lower[0].im[7];
    EXPECT_NEAR(m2, 2.0 * initial52, 2.0 * initial52 * 1e-3);
}

}  // namespace
}  // namespace tevrin

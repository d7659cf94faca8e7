/*
 * Tests the pitch search stage by stage: the coarse search over 12 kHz lags, the sliding frame
 * energies at 24 kHz, the refinement to a 48 kHz period, and finally the whole feature extractor
 * on pulse trains. Periods double with each step up in sample rate, so the expected numbers depend
 * on the rate a stage reports in.
 */
#include "tevrin/agc2/rnn_vad/FeaturesExtraction.hpp"
#include "tevrin/agc2/rnn_vad/PitchSearchInternal.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace tevrin::rnn_vad;
using tevrin::SimdBackend;

TEST(RnnVadPitchSearch, TwelveKilohertzDenominatorSpansOneMoreSample) {
    // Only sample 240 carries energy: with 241 squares the first lag's denominator includes it.
    std::array<float, kBufSize12kHz> buffer{};
    buffer[240] = 10.0f;
    std::array<float, kNumLags12kHz> correlation{};
    correlation[0] = 1.0f;
    correlation[1] = 1.5f;
    // A lag scores its squared correlation over its energy plus 1. If the first denominator left
    // out sample 240, lag 0 would score 1 / 1 and come out best, so the order of the two results
    // reveals the window length.
    const CandidatePitchPeriods c = computePitchPeriod12kHz(buffer, correlation);
    // Scores: lag 0 → 1/101, lag 1 → 2.25/201; doubled to 24 kHz.
    EXPECT_EQ(c.best, 2);
    EXPECT_EQ(c.secondBest, 0);
}

TEST(RnnVadPitchSearch, TwelveKilohertzPicksTheTwoStrongestNormalisedPeaks) {
    std::array<float, kBufSize12kHz> buffer;
    buffer.fill(1.0f);  // constant energy per lag
    std::array<float, kNumLags12kHz> correlation{};
    correlation[30] = 5.0f;
    correlation[100] = 7.0f;
    correlation[50] = -9.0f;  // negative correlations never count
    correlation[120] = 6.0f;
    const CandidatePitchPeriods c = computePitchPeriod12kHz(buffer, correlation);
    // With equal energies the squared correlations decide: 49 for lag 100, 36 for lag 120 and 25
    // for lag 30. The -9 would win with 81 if its sign were not checked before squaring. Lags come
    // back doubled, as 24 kHz periods.
    EXPECT_EQ(c.best, 200);
    EXPECT_EQ(c.secondBest, 240);
}

TEST(RnnVadPitchSearch, SlidingEnergiesStayAtLeastOne) {
    std::array<float, kBufSize24kHz> x{};
    for (std::size_t i = 0; i < 480; ++i) x[i] = 2.0f;
    std::array<float, kMaxPitch24kHz + 1> energies{};
    computeSlidingFrameSquareEnergies24kHz(x, energies);
    // Entry i covers the 480 samples from i on: 480 · 4 = 1920 at first, 4 less once x[0] has
    // left, and only 96 non-zero samples remain at 384.
    EXPECT_EQ(energies[0], 1920.0f);
    EXPECT_EQ(energies[1], 1916.0f);
    EXPECT_EQ(energies[384], 1.0f * 4.0f * 96.0f);
    std::array<float, kBufSize24kHz> zeros{};
    computeSlidingFrameSquareEnergies24kHz(zeros, energies);
    // The first entry is the plain sum and may be 0; the floor of 1 applies to the entries reached
    // by sliding.
    EXPECT_EQ(energies[0], 0.0f);
    EXPECT_EQ(energies[1], 1.0f);
}

// A 24 kHz buffer of pulses every `period` samples.
std::array<float, kBufSize24kHz> pulses(int period, int phase = 0) {
    std::array<float, kBufSize24kHz> x{};
    for (int i = phase; i < static_cast<int>(kBufSize24kHz); i += period) x[static_cast<std::size_t>(i)] = 1000.0f;
    return x;
}

TEST(RnnVadPitchSearch, ExtendedSearchLimits) {
    const std::array<float, kBufSize24kHz> x = pulses(40);
    std::array<float, kMaxPitch24kHz + 1> energies{};
    computeSlidingFrameSquareEnergies24kHz(x, energies);
    for (const SimdBackend backend : tevrin::availableBackends()) {
        // Below 118 there is no sub-multiple check: the period stays where it started (never below 60).
        const PitchInfo low = computeExtendedPitchPeriod48kHz(x, energies, 100, {}, backend);
        // 100 is no multiple of the true period, yet refinement may shift the start by one 48 kHz
        // sample at most.
        EXPECT_GE(low.period, 99);
        EXPECT_LE(low.period, 101);
        EXPECT_EQ(computeExtendedPitchPeriod48kHz(x, energies, 20, {}, backend).period, 60);
        // From twice the true period the sub-multiple check finds the period of 40 samples.
        const PitchInfo found = computeExtendedPitchPeriod48kHz(x, energies, 160, {}, backend);
        // Periods here count 48 kHz samples, so pulses 40 samples apart at 24 kHz have period 80,
        // and the start of 160 is twice that.
        EXPECT_NEAR(found.period, 80, 1);
        EXPECT_GT(found.strength, 0.9f);
    }
}

TEST(RnnVadPitchSearch, PulseTrainsGiveTheirPeriod) {
    for (const int f0 : {100, 125, 160, 200, 250, 300}) {
        const int period24k = 24000 / f0;
        for (const SimdBackend backend : tevrin::availableBackends()) {
            FeaturesExtractor extractor(backend);
            std::array<float, kFeatureVectorSize> features{};
            std::vector<float> signal(24000 / 10);
            for (std::size_t i = 0; i < signal.size(); i += static_cast<std::size_t>(period24k)) signal[i] = 8000.0f;
            // The longest period, 240 samples for 100 Hz, still puts a pulse in each 240-sample
            // frame, so no frame may be reported as silent.
            for (std::size_t frame = 0; frame < 10; ++frame) {
                const std::span<const float> samples(signal.data() + frame * 240, 240);
                EXPECT_FALSE(extractor.checkSilenceComputeFeatures(samples, features));
            }
            EXPECT_NEAR(extractor.pitchPeriod48kHz(), 48000 / f0, 2) << f0;
            // Feature 40 carries the pitch as 0.01 · (period - 300); a 200 Hz train with period
            // 240 gives -0.6.
            EXPECT_NEAR(features[40], 0.01f * static_cast<float>(extractor.pitchPeriod48kHz() - 300), 1e-6f);
        }
    }
}

}  // namespace

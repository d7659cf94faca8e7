/*
 * Runs the whole suppressor on synthetic 16 kHz signals and checks what a caller sees: delay, gain
 * floors, noise reduction, clamping and behaviour on silence. noisyTone makes the input, and run
 * feeds it in 160-sample frames, analyze before process on the same frame, since filtering uses
 * the noise estimate just updated. The output is 96 samples late, so comparisons with the input
 * shift by that amount.
 */
#include "tevrin/ns/NoiseSuppressor.hpp"
#include "tools/harness/Signals.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tevrin::ns::NoiseSuppressor;
using tevrin::ns::NsLevel;
using tevrin::ns::NsLevelParams;

std::vector<float> noisyTone(std::size_t n, double frequency, double amplitude, double noiseStd, unsigned seed) {
    std::mt19937 rng(seed);
    // A normal distribution needs a positive deviation, so 0 is replaced by 1 here and the noise
    // is left out of the sum instead.
    std::normal_distribution<double> noise(0.0, noiseStd > 0.0 ? noiseStd : 1.0);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(amplitude * std::sin(phase) + (noiseStd > 0.0 ? noise(rng) : 0.0));
    }
    return x;
}

std::vector<float> run(NoiseSuppressor& ns, const std::vector<float>& x) {
    std::vector<float> y(x);
    // Works in place on a copy; samples after the last full frame come back unfiltered.
    for (std::size_t start = 0; start + 160 <= y.size(); start += 160) {
        const std::span<float> frame(y.data() + start, 160);
        ns.analyze(frame);
        ns.process(frame);
    }
    return y;
}

TEST(NoiseSuppressorFiltering, UnitGainsDelayTheInputBy96Samples) {
    // With a lower gain limit of 1 each gain is held at 1, so only windowing, transform and
    // overlap-add remain. The first 96 output samples come from empty memories, hence the zeros.
    static const NsLevelParams kUnity{1.0f, 1.0f, false};
    NoiseSuppressor ns(kUnity);
    const std::vector<float> x = noisyTone(160 * 60, 440.0, 3000.0, 800.0, 1);
    const std::vector<float> y = run(ns, x);
    for (std::size_t i = 0; i < 96; ++i) ASSERT_NEAR(y[i], 0.0f, 0.02f) << i;
    for (std::size_t i = 96; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - 96], 0.02f) << i;
}

TEST(NoiseSuppressorFiltering, SnrOfANoisyToneImprovesAtEveryLevel) {
    // A 500 Hz tone switched on and off every 250 ms in white noise (6 dB SNR); a steady tone
    // would itself be taken for noise.
    const std::size_t n = 16000 * 6;
    std::vector<float> clean = noisyTone(n, 500.0, 4000.0, 0.0, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if ((i / 4000) % 2 == 1) clean[i] = 0.0f;
    }
    const std::vector<float> noise = noisyTone(n, 0.0, 0.0, 1000.0, 2);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = clean[i] + noise[i];
    // The tone has power 4000²/2 = 8e6 and is on half the time, so 4e6 against a noise power of
    // 1e6 gives 6 dB.
    const double before = harness::snrDb(x, clean, n / 2, 0);
    EXPECT_NEAR(before, 6.0, 0.2);
    double previous = before;
    for (const NsLevel level : {NsLevel::Low, NsLevel::Moderate, NsLevel::High, NsLevel::VeryHigh}) {
        NoiseSuppressor ns(level);
        // The 96 makes up for the filter delay; with 0 the tone would be compared out of step.
        const double after = harness::snrDb(run(ns, x), clean, n / 2, 96);
        EXPECT_GT(after, before + 4.0) << "level " << static_cast<int>(level);
        EXPECT_GE(after, previous - 0.1) << "level " << static_cast<int>(level);
        previous = after;
    }
}

TEST(NoiseSuppressorFiltering, GainsNeverFallBelowTheLevelFloor) {
    NoiseSuppressor ns(NsLevel::VeryHigh, 3);
    // 300 frames pass both the 50-frame start-up blend and the gain correction that begins after
    // frame 200.
    const std::vector<float> x = noisyTone(160 * 300, 1000.0, 200.0, 2000.0, 3);
    for (std::size_t start = 0; start + 160 <= x.size(); start += 160) {
        std::vector<float> frame(x.begin() + static_cast<std::ptrdiff_t>(start),
                                 x.begin() + static_cast<std::ptrdiff_t>(start + 160));
        ns.analyze(frame);
        ns.process(frame);
        ASSERT_GE(ns.upperBandGain(), 0.09f);
        ASSERT_LE(ns.upperBandGain(), 1.0f);
        // The start-up blend may land a rounding step below the floor.
        for (const float g : ns.wienerGain().gains()) ASSERT_GE(g, 0.09f * 0.99999f);
    }
}

TEST(NoiseSuppressorFiltering, OneBandKeepsUnitUpperBandGain) {
    NoiseSuppressor ns(NsLevel::High);
    run(ns, noisyTone(160 * 30, 300.0, 1000.0, 500.0, 4));
    // With one band there is no upper band to steer, and the value stays at its initial 1.
    EXPECT_EQ(ns.upperBandGain(), 1.0f);
    EXPECT_EQ(ns.numBands(), 1u);
}

TEST(NoiseSuppressorFiltering, UpperBandsGetTheSameDelay) {
    NoiseSuppressor ns(NsLevel::Moderate, 3);
    std::vector<float> band(160);
    for (std::size_t i = 0; i < 160; ++i) band[i] = static_cast<float>(i + 1);
    const std::vector<float> input = band;
    ns.processUpperBand(band, 1, 0.5f);
    for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(band[i], 0.0f);
    for (std::size_t i = 96; i < 160; ++i) EXPECT_EQ(band[i], input[i - 96] * 0.5f);
    std::vector<float> next(160, 0.0f);
    ns.processUpperBand(next, 1, 2.0f);
    // The memory holds the samples before gain: input[64] = 65 comes out as 130 with the new gain
    // of 2, untouched by the earlier 0.5.
    for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(next[i], input[64 + i] * 2.0f);
    std::vector<float> other(160, 1.0f);
    ns.processUpperBand(other, 0, 1.0f);
    EXPECT_EQ(other[0], 0.0f);
}

TEST(NoiseSuppressorFiltering, ClampFrameLimitsToSixteenBits) {
    std::vector<float> band(160, 0.0f);
    band[0] = -40000.0f;
    band[1] = 40000.0f;
    band[2] = std::nanf("");
    NoiseSuppressor::clampFrame(band);
    EXPECT_EQ(band[0], -32768.0f);
    EXPECT_EQ(band[1], 32767.0f);
    // Comparisons with NaN are false, so limiting by comparison passes it through.
    EXPECT_TRUE(std::isnan(band[2]));
}

TEST(NoiseSuppressorFiltering, ProcessFiltersSilenceToExactZeroFromTheThirdFrame) {
    NoiseSuppressor ns(NsLevel::Moderate);
    std::vector<float> x = noisyTone(160 * 20, 700.0, 3000.0, 300.0, 5);
    run(ns, x);
    std::vector<float> zeros(160, 0.0f);
    // The block still starts with the last 96 samples of sound, so output goes on. The next silent
    // frame adds the saved tail of that block; from the third both memories are zero, and the
    // zeros are exact.
    ns.process(zeros);
    EXPECT_GT(std::fabs(zeros[10]), 0.0f);
    for (int frame = 0; frame < 2; ++frame) {
        zeros.assign(160, 0.0f);
        ns.process(zeros);
    }
    for (const float v : zeros) ASSERT_EQ(v, 0.0f);
}

TEST(NoiseSuppressorAnalysis, SilentFrameChangesNothing) {
    NoiseSuppressor ns(NsLevel::Moderate);
    const std::vector<float> silence(160, 0.0f);
    ns.analyze(silence);
    EXPECT_EQ(ns.numAnalyzedFrames(), -1);

    // Sound only in the first 64 samples leaves a silent overlap memory.
    std::vector<float> frame(160, 0.0f);
    // Only samples 64 to 159 are kept for the next block, and here they are zero, so the following
    // silent frame makes a block with no energy at all.
    for (std::size_t i = 0; i < 64; ++i) frame[i] = static_cast<float>(1000 - 30 * static_cast<int>(i));
    ns.analyze(frame);
    EXPECT_EQ(ns.numAnalyzedFrames(), 0);

    const auto noise = ns.noiseEstimator().noiseSpectrum();
    const auto conservative = ns.noiseEstimator().conservativeNoiseSpectrum();
    const auto probability = ns.speechEstimator().speechProbability();
    const float prior = ns.speechEstimator().priorSpeechProbability();
    const auto countdown = ns.speechEstimator().framesToModelUpdate();
    ns.analyze(silence);
    EXPECT_EQ(ns.numAnalyzedFrames(), 0);
    EXPECT_EQ(ns.noiseEstimator().noiseSpectrum(), noise);
    // The previous estimate is copied from the current one before the silence check, so it too
    // equals noise.
    EXPECT_EQ(ns.noiseEstimator().prevNoiseSpectrum(), noise);
    EXPECT_EQ(ns.noiseEstimator().conservativeNoiseSpectrum(), conservative);
    EXPECT_EQ(ns.speechEstimator().speechProbability(), probability);
    EXPECT_EQ(ns.speechEstimator().priorSpeechProbability(), prior);
    EXPECT_EQ(ns.speechEstimator().framesToModelUpdate(), countdown);
}

TEST(NoiseSuppressorAnalysis, LevelConstructorsAgree) {
    const std::vector<float> x = noisyTone(160 * 10, 900.0, 2000.0, 400.0, 6);
    NoiseSuppressor one(NsLevel::High);
    NoiseSuppressor bands(NsLevel::High, 1);
    EXPECT_EQ(run(one, x), run(bands, x));
}

}  // namespace

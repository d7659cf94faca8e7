/*
 * Runs the suppression filter over a few blocks and checks what reaches the output: the signal,
 * the comfort noise that fills in for suppressed signal, and the limits of the sample range. Band
 * 0 is rebuilt from the transforms passed in, while the upper bands come from the block itself,
 * which is overwritten with the result. The filter carries a one-block delay and the window
 * overlap from call to call. The tests therefore keep the previous block's data, make an extra
 * call, or run a second filter in step for comparison.
 */
#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/suppression/SuppressionFilter.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tevrin {
namespace {

using Gain = std::array<float, kFftLengthBy2Plus1>;

Gain flatGain(float g) {
    Gain gain;
    gain.fill(g);
    return gain;
}

FftData randomNoise(std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    FftData noise;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        noise.re[k] = dist(rng);
        // Bins 0 and 64 of a real signal's transform have no imaginary part, so it is held at 0
        // there.
        noise.im[k] = (k == 0 || k == kFftLengthBy2) ? 0.f : dist(rng);
    }
    return noise;
}

Block randomBlock(std::mt19937& rng, std::size_t bands, std::size_t channels, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    Block block(bands, channels);
    for (float& v : block.data()) v = dist(rng);
    return block;
}

// Full gain: band 0 is the windowed overlap-add of the unchanged transforms (the input one block late) and
// the upper bands come out one block late, whatever the comfort noise.
TEST(Aec3SuppressionFilter, UnitGainReconstructsInputOneBlockLate) {
    for (int rate : {16000, 48000}) {
        // One band per 16 kHz of sample rate: 1 at 16000 and 3 at 48000.
        const std::size_t bands = static_cast<std::size_t>(rate / 16000);
        std::mt19937 rng(7);
        SuppressionFilter filter(rate, 2);
        Aec3Fft fft;
        std::vector<std::array<float, kBlockSize>> previous(2, std::array<float, kBlockSize>{});
        // Zeros stand for the time before the first block, so the first output must be silent.
        Block earlier(bands, 2);
        for (int blockIndex = 0; blockIndex < 6; ++blockIndex) {
            Block input = randomBlock(rng, bands, 2, 10000.f);
            std::vector<FftData> transforms(2);
            std::vector<FftData> noise = {randomNoise(rng, 5000.f), randomNoise(rng, 5000.f)};
            for (std::size_t c = 0; c < 2; ++c) {
                // The transform spans the previous and the current block, so the history may be
                // replaced only after it has been taken.
                fft.paddedFft(input.view(0, c), previous[c], Aec3Fft::Window::SqrtHanning, transforms[c]);
                std::copy(input.view(0, c).begin(), input.view(0, c).end(), previous[c].begin());
            }
            // The filter works in place; the copy preserves the input, which is the expected
            // output of the next pass.
            Block output = input;
            // Gain 1 gives the noise a weight of sqrt(1 - 1) = 0, so even noise of up to 5000 must
            // leave no trace.
            filter.applyGain(noise, noise, flatGain(1.f), 1.f, transforms, output);
            for (std::size_t b = 0; b < bands; ++b) {
                for (std::size_t c = 0; c < 2; ++c) {
                    for (std::size_t n = 0; n < kBlockSize; ++n) {
                        // Band 0 goes through a forward and an inverse transform and gets a margin
                        // of 0.05 for rounding; the upper bands are merely delayed and must match
                        // exactly.
                        ASSERT_NEAR(output.view(b, c)[n], earlier.view(b, c)[n], b == 0 ? 0.05f : 0.f)
                            << rate << " block " << blockIndex << " band " << b << " ch " << c << " n " << n;
                    }
                }
            }
            earlier = input;
        }
    }
}

// Zero gain: band 0 is comfort noise only; band 1 is the high-band noise scaled by 0.4/64 and the higher
// bands silent, both one block late.
TEST(Aec3SuppressionFilter, ZeroGainLeavesOnlyComfortNoise) {
    std::mt19937 rng(11);
    SuppressionFilter filter(48000, 1);
    // The reference receives the same noise but no signal. Identical band-0 output shows that at
    // gain 0 nothing of the transforms gets through.
    SuppressionFilter reference(48000, 1);
    Aec3Fft fft;
    FftData previousHigh;
    for (int blockIndex = 0; blockIndex < 4; ++blockIndex) {
        std::vector<FftData> transforms = {randomNoise(rng, 1.0e5f)};
        std::vector<FftData> zeroTransforms(1);
        std::vector<FftData> noise = {randomNoise(rng, 3000.f)};
        std::vector<FftData> high = {randomNoise(rng, 3000.f)};
        Block capture = randomBlock(rng, 3, 1, 20000.f);
        filter.applyGain(noise, high, flatGain(0.f), 0.f, transforms, capture);
        Block silent(3, 1);
        reference.applyGain(noise, high, flatGain(0.f), 0.f, zeroTransforms, silent);

        std::array<float, kFftLength> v{};
        // Rebuilds the noise handed over in the preceding call, because band 1 is delayed as well.
        // Only the first 64 of the 128 samples are compared, and the division by 64 undoes the
        // scale of the unnormalised inverse transform.
        fft.ifft(previousHigh, v);
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            ASSERT_EQ(capture.view(0, 0)[n], silent.view(0, 0)[n]) << n;
            ASSERT_NEAR(capture.view(1, 0)[n], blockIndex == 0 ? 0.f : 0.4f / 64.f * v[n], 1e-3f) << n;
            ASSERT_EQ(capture.view(2, 0)[n], 0.f) << n;
        }
        // Stored after the checks, so that the next pass compares against this block's noise.
        previousHigh = high[0];
    }
}

TEST(Aec3SuppressionFilter, GainBlendsSignalWithNoiseOfComplementaryPower) {
    // A gain g keeps g of the transform and adds sqrt(1 - g^2) of the noise: with transform = noise the
    // band-0 output scales by g + sqrt(1 - g^2) against full gain.
    for (float g : {0.f, 0.3f, 0.6f, 1.f}) {
        std::mt19937 rng(5);
        SuppressionFilter scaled(16000, 1);
        SuppressionFilter unity(16000, 1);
        std::vector<FftData> x = {randomNoise(rng, 1000.f)};
        Block a(1, 1);
        Block b(1, 1);
        // The second call adds the overlap left by the first, so the comparison covers both halves
        // of the window.
        for (int i = 0; i < 2; ++i) {
            scaled.applyGain(x, x, flatGain(g), 1.f, x, a);
            unity.applyGain(x, x, flatGain(1.f), 1.f, x, b);
        }
        // For g = 0.6 the factor is 0.6 + sqrt(1 - 0.36) = 0.6 + 0.8 = 1.4; for g = 0 and g = 1 it
        // is 1.
        const float factor = g + std::sqrt(1.f - g * g);
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            ASSERT_NEAR(a.view(0, 0)[n], factor * b.view(0, 0)[n], 1e-2f + 1e-4f * std::abs(b.view(0, 0)[n])) << g;
        }
    }
}

TEST(Aec3SuppressionFilter, ClampsToSixteenBitRange) {
    struct Case {
        float in;
        float out;
    };
    // The 16-bit limits are asymmetric: 32767.5 must come down to 32767, while -32768 is itself in
    // range and passes unchanged.
    for (const Case& c : {Case{40000.f, 32767.f}, Case{-40000.f, -32768.f}, Case{32767.5f, 32767.f},
                          Case{-32768.f, -32768.f}, Case{1234.f, 1234.f}}) {
        SuppressionFilter filter(32000, 1);
        std::vector<FftData> none(1);
        Block capture(2, 1);
        std::fill(capture.view(1, 0).begin(), capture.view(1, 0).end(), c.in);
        filter.applyGain(none, none, flatGain(1.f), 1.f, none, capture);
        // The first call only stores band 1; a second call with a silent block brings it out.
        Block next(2, 1);
        filter.applyGain(none, none, flatGain(1.f), 1.f, none, next);
        EXPECT_EQ(next.view(1, 0)[9], c.out) << c.in;
    }
    // Band 0 too: an inverse transform whose overlap-add exceeds full scale.
    SuppressionFilter filter(16000, 1);
    std::vector<FftData> loud(1);
    // Only bin 0 is set, so the inverse transform is a positive constant before windowing. Band 0
    // needs no second call, since the first half of a frame is emitted at once, and sample 32 lies
    // midway up the rising half of the window.
    loud[0].re[0] = 64.f * 128.f * 40000.f;
    std::vector<FftData> none(1);
    Block capture(1, 1);
    filter.applyGain(none, none, flatGain(1.f), 1.f, loud, capture);
    EXPECT_EQ(capture.view(0, 0)[32], 32767.f);
}

}  // namespace
}  // namespace tevrin

/*
 * Pins down the conventions of the 128-point transform and of the render buffer's spectral sums.
 * The FFT tests use inputs whose spectra can be written in closed form, which fixes scaling, sign,
 * the order of the two 64-sample halves and the window shapes. The last test fills a three-entry
 * ring with simple multiples, so that each sum shows which entries were read.
 */
#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace tevrin {
namespace {

TEST(Aec3FftTransforms, PaddedFftOfConstantBlocksHasOnlyDc) {
    Aec3Fft fft;
    std::array<float, 64> x;
    x.fill(2.f);
    FftData out;
    // All 128 samples are 2, so bin 0 is 128 x 2 = 256 and the other bins cancel up to rounding.
    fft.paddedFftRect(x, x, out);
    EXPECT_FLOAT_EQ(out.re[0], 256.f);
    for (std::size_t k = 1; k < 65; ++k) {
        EXPECT_NEAR(out.re[k], 0.f, 1e-4f) << k;
        EXPECT_NEAR(out.im[k], 0.f, 1e-4f) << k;
    }
    EXPECT_EQ(out.im[0], 0.f);
    EXPECT_EQ(out.im[64], 0.f);
}

TEST(Aec3FftTransforms, InverseOfForwardIsScaledBy64) {
    Aec3Fft fft;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1000.f, 1000.f);
    std::array<float, 128> x;
    for (float& v : x) v = dist(rng);
    // The transform gets a copy, so x stays intact for the comparison.
    std::array<float, 128> work = x;
    FftData spectrum;
    fft.fft(work, spectrum);
    std::array<float, 128> back;
    fft.ifft(spectrum, back);
    // The pair is not normalised: callers have to divide by 64. Values reach 64000, where
    // neighbouring floats are 0.004 apart, so 0.05 leaves room for rounding only.
    for (std::size_t n = 0; n < 128; ++n) EXPECT_NEAR(back[n], 64.f * x[n], 0.05f) << n;
}

// Bin k of the packed transform is (Re X(k), -Im X(k)) of the usual forward transform.
TEST(Aec3FftTransforms, SignConventionAndWindows) {
    Aec3Fft fft;
    std::array<float, 64> x{};
    std::array<float, 64> zeros{};
    x[1] = 1.f;  // sample 65 of the 128
    FftData out;
    // The second argument is the older half and comes first, which puts x[1] at sample 64 + 1.
    fft.paddedFft(x, zeros, Aec3Fft::Window::Rectangular, out);
    const double angle = 2.0 * M_PI * 65.0 * 3.0 / 128.0;
    EXPECT_NEAR(out.re[3], std::cos(angle), 1e-5);
    // The angle is 188.4 degrees past full turns, so im[3] is about -0.147; the usual forward
    // transform would have +0.147.
    EXPECT_NEAR(out.im[3], std::sin(angle), 1e-5);

    fft.paddedFft(x, zeros, Aec3Fft::Window::SqrtHanning, out);
    // For a single impulse bin 0 is just the window weight at that sample, here 0.9997.
    const double w = std::sin(M_PI * 65.0 / 128.0);
    EXPECT_NEAR(out.re[0], w, 1e-6);

    std::array<float, 64> ones;
    ones.fill(1.f);
    fft.zeroPaddedFft(ones, Aec3Fft::Window::Hanning, out);
    // This window spans 64 samples with a divisor of 63, so both ends are zero and the sum is
    // 31.5. A divisor of 64 would give 32.
    double expected = 0.0;
    for (int n = 0; n < 64; ++n) expected += 0.5 * (1.0 - std::cos(2.0 * M_PI * n / 63.0));
    EXPECT_NEAR(out.re[0], expected, 1e-4);
}

// Each function accepts the window that the other one refuses.
TEST(Aec3FftTransformsDeath, UnsupportedWindowsAbort) {
    Aec3Fft fft;
    std::array<float, 64> x{};
    FftData out;
    EXPECT_DEATH(fft.paddedFft(x, x, Aec3Fft::Window::Hanning, out), "Hanning not supported for PaddedFft");
    EXPECT_DEATH(fft.zeroPaddedFft(x, Aec3Fft::Window::SqrtHanning, out),
                 "SqrtHanning not supported for ZeroPaddedFft");
}

TEST(Aec3RenderBufferView, SpectralSumWrapsAroundTheBuffer) {
    BlockBuffer blocks(3, 1, 1);
    SpectrumBuffer spectra(3, 2);
    FftBuffer ffts(3, 2);
    for (std::size_t i = 0; i < 3; ++i) {
        // Entry i sums to 11 x (i + 1) over its two channels: 11, 22 and 33. Forgetting a channel
        // or reading a wrong entry changes the total.
        spectra.buffer[i][0].fill(static_cast<float>(i + 1));
        spectra.buffer[i][1].fill(10.f * static_cast<float>(i + 1));
    }
    spectra.read = 2;
    RenderBuffer view(blocks, spectra, ffts);
    std::array<float, 65> sum;
    view.spectralSum(2, sum);  // entries 2 and 0
    EXPECT_EQ(sum[7], 3.f + 30.f + 1.f + 10.f);
    view.spectralSum(4, sum);  // 2, 0, 1, 2 again
    EXPECT_EQ(sum[0], 33.f + 11.f + 22.f + 33.f);

    std::array<float, 65> shorter;
    std::array<float, 65> longer;
    view.spectralSums(1, 3, shorter, longer);
    EXPECT_EQ(shorter[64], 33.f);
    EXPECT_EQ(longer[64], 66.f);
    // The second count may be the smaller one; both outputs then hold the sum over two entries, 33
    // + 11.
    view.spectralSums(2, 1, shorter, longer);
    EXPECT_EQ(shorter[1], 44.f);
    EXPECT_EQ(longer[1], 44.f);
}

}  // namespace
}  // namespace tevrin

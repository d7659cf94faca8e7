/*
 * Checks Pffft against a slow double-precision DFT, for real and for complex sizes. Seeded random
 * vectors go through forward, and the spectrum is compared bin by bin or passed on to backward or
 * convolveAccumulate. Real spectra come in two layouts chosen by a flag, and a spectrum must be
 * read, or transformed back, in the layout it was written in. Neither direction scales, so a round
 * trip returns N times the input. The death tests at the end pin down refused sizes and buffers.
 */
#include "tevrin/fft/Pffft.hpp"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tevrin::FftType;
using tevrin::Pffft;

std::vector<float> randomVector(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// X(k) = Σ x(j)·e^(−2πijk/N) in double precision, for real or interleaved complex input.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x, std::size_t n, bool complexInput) {
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const std::complex<double> v =
                complexInput ? std::complex<double>(x[2 * j], x[2 * j + 1]) : std::complex<double>(x[j], 0.0);
            // e^(−2πi·jk/N) depends only on jk mod N, so the product is reduced first: the angle
            // stays within one turn and loses no precision at large j·k.
            acc += v * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n);
        }
        out[k] = acc;
    }
    return out;
}

class PffftRealSizes : public ::testing::TestWithParam<std::size_t> {};

// For n = 32 the internal layout holds bin 1 in floats 1 and 2 and the Nyquist bin in float 31.
// The ordered layout puts Nyquist in float 1, so bin 1 moves to floats 2 and 3. DC and Nyquist of
// a real signal have no imaginary part, which lets n floats hold the whole spectrum.
TEST_P(PffftRealSizes, ForwardMatchesNaiveDftInBothLayouts) {
    const std::size_t n = GetParam();
    Pffft fft(n, FftType::Real);
    const std::vector<float> x = randomVector(n, static_cast<unsigned>(n));
    const auto expected = naiveDft(x, n, false);
    std::vector<float> internal = fft.createBuffer();
    std::vector<float> ordered = fft.createBuffer();
    fft.forward(x, internal, false);
    fft.forward(x, ordered, true);
    const double tol = 1e-5 * static_cast<double>(n);
    EXPECT_NEAR(internal[0], expected[0].real(), tol);
    EXPECT_NEAR(internal[n - 1], expected[n / 2].real(), tol);
    EXPECT_NEAR(ordered[0], expected[0].real(), tol);
    EXPECT_NEAR(ordered[1], expected[n / 2].real(), tol);
    for (std::size_t k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(internal[2 * k - 1], expected[k].real(), tol) << k;
        EXPECT_NEAR(internal[2 * k], expected[k].imag(), tol) << k;
        EXPECT_NEAR(ordered[2 * k], expected[k].real(), tol) << k;
        EXPECT_NEAR(ordered[2 * k + 1], expected[k].imag(), tol) << k;
    }
}

TEST_P(PffftRealSizes, BackwardOfForwardIsNTimesInput) {
    const std::size_t n = GetParam();
    Pffft fft(n, FftType::Real);
    const std::vector<float> x = randomVector(n, 3 + static_cast<unsigned>(n));
    // The same flag goes to both calls, and the result is not normalised: with n = 32 an input of
    // 0.5 comes back as 16.
    for (bool ordered : {false, true}) {
        std::vector<float> spectrum = fft.createBuffer();
        std::vector<float> back = fft.createBuffer();
        fft.forward(x, spectrum, ordered);
        fft.backward(spectrum, back, ordered);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(back[i], static_cast<double>(n) * x[i], 1e-5 * n) << i << " ordered " << ordered;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AcceptedSizes, PffftRealSizes,
                         ::testing::Values(32u, 36u, 48u, 64u, 96u, 160u, 480u, 512u, 750u));

TEST(PffftComplex, ForwardAndRoundTrip) {
    for (std::size_t n : {16u, 20u, 48u, 60u, 240u, 256u}) {
        SCOPED_TRACE(n);
        Pffft fft(n, FftType::Complex);
        const std::vector<float> x = randomVector(2 * n, static_cast<unsigned>(n));
        std::vector<float> spectrum = fft.createBuffer();
        ASSERT_EQ(spectrum.size(), 2 * n);
        fft.forward(x, spectrum, false);
        const auto expected = naiveDft(x, n, true);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(spectrum[2 * k], expected[k].real(), 1e-5 * n);
            EXPECT_NEAR(spectrum[2 * k + 1], expected[k].imag(), 1e-5 * n);
        }
        std::vector<float> back = fft.createBuffer();
        // forward ran with false and backward runs with true, so this passes only if both flags
        // mean the same order for complex spectra.
        fft.backward(spectrum, back, true);
        for (std::size_t i = 0; i < 2 * n; ++i) EXPECT_NEAR(back[i], n * x[i], 1e-5 * n);
    }
}

TEST(PffftReal, SpecialInputs) {
    const std::size_t n = 32;
    Pffft fft(n, FftType::Real);
    std::vector<float> out = fft.createBuffer();
    for (bool ordered : {false, true}) {
        fft.forward(std::vector<float>(n, 0.5f), out, ordered);
        // A constant 0.5 sums to 32 · 0.5 = 16 in bin 0 and cancels in the other bins, so the
        // layout makes no difference.
        EXPECT_FLOAT_EQ(out[0], 16.0f);
        for (std::size_t i = 1; i < n; ++i) EXPECT_NEAR(out[i], 0.0f, 1e-6f);
    }
    std::vector<float> alternating(n);
    // This is the Nyquist frequency itself: each term of bin 16 is +1, so the bin reaches 32, and
    // only its place depends on the layout.
    for (std::size_t j = 0; j < n; ++j) alternating[j] = j % 2 == 0 ? 1.0f : -1.0f;
    fft.forward(alternating, out, false);
    EXPECT_FLOAT_EQ(out[n - 1], 32.0f);
    fft.forward(alternating, out, true);
    EXPECT_FLOAT_EQ(out[1], 32.0f);
    // The usual sign: an impulse at position 1 has Im X(1) = −sin(2π/N).
    std::vector<float> impulse(n, 0.0f);
    impulse[1] = 1.0f;
    fft.forward(impulse, out, true);
    // Bin 1 sits in floats 2 and 3 of the ordered layout; e^(−2πi/32) is about 0.981 − 0.195i.
    EXPECT_NEAR(out[3], -std::sin(2.0 * std::numbers::pi / n), 1e-6);
    EXPECT_NEAR(out[2], std::cos(2.0 * std::numbers::pi / n), 1e-6);
}

TEST(PffftReal, MixingLayoutsGivesAnotherSignal) {
    const std::size_t n = 64;
    Pffft fft(n, FftType::Real);
    const std::vector<float> x = randomVector(n, 8);
    std::vector<float> spectrum = fft.createBuffer();
    std::vector<float> back = fft.createBuffer();
    fft.forward(x, spectrum, true);
    // Read as internal, float 1 is Re X(1) although the ordered forward stored Nyquist there, and
    // the following bins slip by one float as well. A matching pair would stay within about
    // 6.4e-4.
    fft.backward(spectrum, back, false);
    double error = 0.0;
    for (std::size_t i = 0; i < n; ++i) error = std::max(error, std::abs(back[i] - n * double{x[i]}));
    EXPECT_GT(error, 1.0);
}

TEST(PffftReal, ConvolveAccumulateGivesCircularConvolution) {
    for (std::size_t n : {480u, 512u}) {
        SCOPED_TRACE(n);
        Pffft fft(n, FftType::Real);
        const std::vector<float> x = randomVector(n, 1);
        const std::vector<float> y = randomVector(n, 2);
        std::vector<float> fx = fft.createBuffer();
        std::vector<float> fy = fft.createBuffer();
        std::vector<float> acc = fft.createBuffer();
        std::vector<float> out = fft.createBuffer();
        fft.forward(x, fx, false);
        fft.forward(y, fy, false);
        // backward multiplies by n, so a scale of 1/n in the product gives the plain circular
        // convolution. acc must start at zero because the call adds to it.
        const float s = 1.0f / static_cast<float>(n);
        fft.convolveAccumulate(fx, fy, acc, s);
        fft.backward(acc, out, false);
        for (std::size_t t = 0; t < n; t += 7) {
            double expected = 0.0;
            // Adding n before subtracting j keeps the unsigned index from wrapping: t = 0, j = 1,
            // n = 480 gives 479.
            for (std::size_t j = 0; j < n; ++j) expected += double{x[j]} * y[(t + n - j) % n];
            EXPECT_NEAR(out[t], expected, 1e-3) << t;
        }
        // A second call accumulates once more.
        fft.convolveAccumulate(fx, fy, acc, s);
        std::vector<float> twice = fft.createBuffer();
        fft.backward(acc, twice, false);
        for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(twice[t], 2.0f * out[t], 1e-3f);
    }
}

TEST(PffftComplex, ConvolveAccumulateIsTheComplexProduct) {
    Pffft fft(16, FftType::Complex);
    std::vector<float> a = fft.createBuffer();
    std::vector<float> b = fft.createBuffer();
    std::vector<float> ab = fft.createBuffer();
    a[2] = 1.0f;  // bin 1 = 1 + 2i
    a[3] = 2.0f;
    b[2] = 3.0f;  // bin 1 = 3 − i
    b[3] = -1.0f;
    fft.convolveAccumulate(a, b, ab, 0.5f);
    EXPECT_EQ(ab[2], 2.5f);  // (3 + 2) / 2
    EXPECT_EQ(ab[3], 2.5f);  // (6 − 1) / 2
    EXPECT_EQ(ab[0], 0.0f);
}

// GoogleTest runs suites whose names end in DeathTest before the others. Each EXPECT_DEATH
// statement runs in a child process whose stderr is matched against the pattern, so the parent
// goes on.
TEST(PffftDeathTest, RefusedSizes) {
    EXPECT_DEATH(Pffft(30, FftType::Real), "invalid FFT size 30 for Real");
    EXPECT_DEATH(Pffft(33, FftType::Real), "invalid FFT size 33 for Real");
    EXPECT_DEATH(Pffft(34, FftType::Real), "invalid FFT size 34 for Real");
    EXPECT_DEATH(Pffft(15, FftType::Complex), "invalid FFT size 15 for Complex");
    EXPECT_DEATH(Pffft(0, FftType::Complex), "invalid FFT size 0 for Complex");
    // Complex sizes whose last pass would be radix 3 or 5 with one point per group.
    EXPECT_DEATH(Pffft(18, FftType::Complex), "invalid FFT size 18 for Complex");
    EXPECT_DEATH(Pffft(30, FftType::Complex), "invalid FFT size 30 for Complex");
    EXPECT_DEATH(Pffft(45, FftType::Complex), "invalid FFT size 45 for Complex");
    EXPECT_EQ(tevrin::toString(FftType::Real), "Real");
    EXPECT_EQ(tevrin::toString(FftType::Complex), "Complex");
}

TEST(PffftDeathTest, BufferLengths) {
    Pffft fft(32, FftType::Real);
    std::vector<float> shortInput(31);
    std::vector<float> out(32);
    std::vector<float> longOut(33);
    std::vector<float> in(40);  // longer input is fine: the first N floats are used
    fft.forward(in, out, true);
    EXPECT_DEATH(fft.forward(shortInput, out, true), "index out of range");
    EXPECT_DEATH(fft.backward(in, longOut, true), "index out of range");
    // The transform refuses to work in place: the same vector as input and output ends the process
    // even though the lengths fit.
    EXPECT_DEATH(fft.forward(out, out, true), "must not overlap");
}

}  // namespace

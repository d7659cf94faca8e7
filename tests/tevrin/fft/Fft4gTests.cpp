/*
 * Checks the real FFT for power-of-two sizes against sums computed in double precision from the
 * definition. Transforms work in place, so each test keeps the input apart from the buffer it
 * hands over. The spectrum is packed into n floats: the real parts of bins 0 and n/2 come first,
 * followed by real and imaginary pairs. The inverse is unscaled, so a round trip multiplies the
 * input by n/2.
 */
#include "tevrin/fft/Fft4g.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tevrin::Fft4g;

// A fixed seed makes a failure repeatable; the tests derive it from the size so that each size
// gets its own signal.
std::vector<float> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// The packed spectrum computed in double precision straight from its definition.
std::vector<double> naivePacked(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // Reducing j * k modulo n leaves the angle's sine and cosine unchanged but keeps it
            // below one turn, where they are more accurate.
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            re += x[j] * std::cos(angle);
            im += x[j] * std::sin(angle);
        }
        if (k == 0) {
            out[0] = re;
        } else if (k == n / 2) {
            // Bin n/2 has no imaginary part for real input, and neither has bin 0, so its real
            // part can take the slot where bin 0's imaginary part would go.
            out[1] = re;
        } else {
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
    }
    return out;
}

void expectClose(const std::vector<float>& actual, const std::vector<double>& expected, double tol) {
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // size.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tol) << "at " << i << " of " << actual.size();
    }
}

TEST(OouraFft4g, MatchesNaiveDftForEveryPowerOfTwoUpTo4096) {
    for (std::size_t n = 2; n <= 4096; n *= 2) {
        const std::vector<float> x = randomSignal(n, static_cast<unsigned>(n));
        std::vector<float> a = x;
        Fft4g(n).rdft(a);
        // Rounding errors grow like √n·log n; a wrong twiddle or permutation errs by O(1).
        expectClose(a, naivePacked(x), 1e-6 * std::sqrt(n) * std::log2(n + 1.0));
    }
}

TEST(OouraFft4g, InverseOfForwardIsHalfNTimesInput) {
    for (std::size_t n = 2; n <= 4096; n *= 2) {
        const std::vector<float> x = randomSignal(n, static_cast<unsigned>(n) + 7);
        std::vector<float> a = x;
        const Fft4g fft(n);
        fft.rdft(a);
        fft.irdft(a);
        std::vector<double> expected(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = 0.5 * static_cast<double>(n) * x[i];
        // The tolerance grows with n itself, because the values compared are scaled by n/2; for n
        // = 8 the input comes back times 4.
        expectClose(a, expected, 1e-6 * static_cast<double>(n) * std::log2(n + 1.0));
    }
}

TEST(OouraFft4g, InverseFollowsItsDefinition) {
    const std::size_t n = 64;
    // A random spectrum rather than the result of a forward transform, so an error shared by both
    // directions cannot cancel out.
    const std::vector<float> spectrum = randomSignal(n, 99);
    std::vector<double> expected(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Bins 0 and n/2 count half. The cosine for bin n/2 is cos(pi j), which is +1 for even j
        // and -1 for odd j.
        double y = 0.5 * (spectrum[0] + spectrum[1] * ((j % 2 == 0) ? 1.0 : -1.0));
        for (std::size_t k = 1; k < n / 2; ++k) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / n;
            y += spectrum[2 * k] * std::cos(angle) + spectrum[2 * k + 1] * std::sin(angle);
        }
        expected[j] = y;
    }
    std::vector<float> a = spectrum;
    Fft4g(n).irdft(a);
    expectClose(a, expected, 1e-4);
}

TEST(OouraFft4g, SmallSizesAndSignConvention) {
    std::vector<float> two{3.0f, 5.0f};
    const Fft4g fft2(2);
    // For n = 2 the bins are the sum and the difference, 8 and -2. Going back, (8 - 2) / 2 = 3 and
    // (8 + 2) / 2 = 5, with a scale of n/2 = 1.
    fft2.rdft(two);
    EXPECT_EQ(two, (std::vector<float>{8.0f, -2.0f}));
    fft2.irdft(two);
    EXPECT_EQ(two, (std::vector<float>{3.0f, 5.0f}));

    // An impulse at position 1: R(1) = 0 and I(1) = +1 (the sine sum carries a plus sign).
    std::vector<float> four{0.0f, 1.0f, 0.0f, 0.0f};
    Fft4g(4).rdft(four);
    EXPECT_EQ(four, (std::vector<float>{1.0f, -1.0f, 0.0f, 1.0f}));
}

TEST(OouraFft4g, ConstantInputGivesOnlyDc) {
    for (std::size_t n : {8u, 32u, 256u}) {
        std::vector<float> a(n, 0.25f);
        Fft4g(n).rdft(a);
        // Each of the n samples adds 0.25 to bin 0, giving 2 for n = 8; in the other bins the
        // terms cancel.
        EXPECT_FLOAT_EQ(a[0], 0.25f * static_cast<float>(n));
        for (std::size_t i = 1; i < n; ++i) EXPECT_NEAR(a[i], 0.0f, 1e-5f) << n << " at " << i;
    }
}

TEST(OouraFft4gDeathTest, RefusesBadSizesAndLengths) {
    EXPECT_DEATH(Fft4g(0), "FFT size must be >= 2, got 0");
    // 1 is a power of two, so it takes the separate lower limit to refuse it.
    EXPECT_DEATH(Fft4g(1), "FFT size must be >= 2, got 1");
    EXPECT_DEATH(Fft4g(3), "FFT size must be a power of 2, got 3");
    EXPECT_DEATH(Fft4g(6), "FFT size must be a power of 2, got 6");
    EXPECT_DEATH(Fft4g(100), "FFT size must be a power of 2, got 100");
    std::vector<float> shortBuffer(15);
    EXPECT_DEATH(Fft4g(16).rdft(shortBuffer), "input length must be 16");
    EXPECT_DEATH(Fft4g(16).irdft(shortBuffer), "input length must be 16");
}

}  // namespace

/*
 * Checks the fixed 128-point FFT against a direct sum in double precision and against the general
 * Fft4g of the same size. Both use the same packed layout and the same unscaled inverse, so their
 * buffers can be compared index by index. The first tests allow for rounding; the last one demands
 * equal results, which ties the two implementations to the same arithmetic and the same table
 * values.
 */
#include "tevrin/fft/Fft4g.hpp"
#include "tevrin/fft/OouraFft.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tevrin::Fft4g;
using tevrin::OouraFft;

// Values span the 16-bit sample range, so the tolerances in the tests are absolute errors at that
// scale.
std::array<float, 128> randomBlock(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-32768.0f, 32768.0f);
    std::array<float, 128> x{};
    for (float& v : x) v = dist(rng);
    return x;
}

TEST(OouraFft128, ForwardMatchesNaiveDftInPackedConvention) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const std::array<float, 128> x = randomBlock(seed);
        std::array<float, 128> a = x;
        OouraFft::forward(a);
        // 65 bins fit in 128 floats because bins 0 and 64 are purely real and share the first two
        // slots.
        for (std::size_t k = 0; k <= 64; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (std::size_t j = 0; j < 128; ++j) {
                const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * k) % 128) / 128.0;
                re += x[j] * std::cos(angle);
                im += x[j] * std::sin(angle);
            }
            // Spectrum magnitudes reach ~4e5; single precision keeps ~1e-7 relative per step.
            if (k == 0) {
                EXPECT_NEAR(a[0], re, 0.5);
            } else if (k == 64) {
                EXPECT_NEAR(a[1], re, 0.5);
            } else {
                EXPECT_NEAR(a[2 * k], re, 0.5) << k;
                EXPECT_NEAR(a[2 * k + 1], im, 0.5) << k;
            }
        }
    }
}

TEST(OouraFft128, AgreesWithFft4gAndRoundTripsTo64TimesInput) {
    const Fft4g reference(128);
    for (unsigned seed = 10; seed < 20; ++seed) {
        const std::array<float, 128> x = randomBlock(seed);
        std::array<float, 128> a = x;
        std::vector<float> b(x.begin(), x.end());
        OouraFft::forward(a);
        reference.rdft(b);
        for (std::size_t i = 0; i < 128; ++i) EXPECT_NEAR(a[i], b[i], 0.1) << i;

        // Both inverses start from the same spectrum, so a small difference between the two
        // forward results does not enter their comparison.
        std::array<float, 128> c = a;
        std::vector<float> d(a.begin(), a.end());
        OouraFft::inverse(c);
        reference.irdft(d);
        for (std::size_t i = 0; i < 128; ++i) {
            EXPECT_NEAR(c[i], d[i], 1.0) << i;
            // The inverse is not normalised: a round trip yields n/2 = 64 times the input, and the
            // caller has to divide.
            EXPECT_NEAR(c[i], 64.0 * x[i], 1.0) << i;
        }
    }
}

TEST(OouraFft128, ImpulseAndConstant) {
    std::array<float, 128> impulse{};
    impulse[1] = 1.0f;
    OouraFft::forward(impulse);
    // An impulse at position 1 turns bin k into cos and sin of 2 pi k / 128. Bins 0 and 64 are
    // checked apart below, being packed as 1 and cos(pi) = -1.
    for (std::size_t k = 1; k < 64; ++k) {
        EXPECT_NEAR(impulse[2 * k], std::cos(2.0 * std::numbers::pi * k / 128.0), 1e-6);
        EXPECT_NEAR(impulse[2 * k + 1], std::sin(2.0 * std::numbers::pi * k / 128.0), 1e-6);
    }
    EXPECT_FLOAT_EQ(impulse[0], 1.0f);
    EXPECT_FLOAT_EQ(impulse[1], -1.0f);

    std::array<float, 128> constant;
    constant.fill(2.0f);
    OouraFft::forward(constant);
    // 128 samples of 2 add up to 256 in bin 0.
    EXPECT_FLOAT_EQ(constant[0], 256.0f);
    for (std::size_t i = 1; i < 128; ++i) EXPECT_NEAR(constant[i], 0.0f, 1e-5f) << i;
}

TEST(OouraFft128, TablesAndStagesFollowTheConstruction) {
    const std::vector<float> tables = tevrin::ooura::makeTables(128);
    // Stops here on a wrong size, since the lines below read up to index 63. The split weights
    // start at index 32, after the first half of the table.
    ASSERT_EQ(tables.size(), 64u);
    // Split weights of the packed layout: c[31] and wkr at kk = 31.
    EXPECT_FLOAT_EQ(tables[32 + 31], 0.024533838f);
    // The weight for kk = 31 is read from the mirrored entry 32 - 31 = 1, as 0.5 minus that value.
    EXPECT_FLOAT_EQ(0.5f - tables[32 + 1], 0.00060227513f);
    // A transform whose tables came from the construction agrees bit for bit with the constants.
    const std::array<float, 128> x = randomBlock(3);
    std::array<float, 128> a = x;
    std::vector<float> b(x.begin(), x.end());
    OouraFft::forward(a);
    Fft4g(128).rdft(b);
    // Exact equality, unlike the 0.1 allowed above: a reordered sum or a table value off by one
    // rounding step could fail here.
    for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(a[i], b[i]) << i;
    // The four-lane stages do the same arithmetic per element as the scalar ones.
    OouraFft::inverse(a);
    Fft4g(128).irdft(b);
    // The forward results were just found equal, so a difference here comes from the inverse
    // stages.
    for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(a[i], b[i]) << i;
}

}  // namespace

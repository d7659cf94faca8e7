/*
 * Checks the vector math and Fourier transform routines against definitions in double precision,
 * the standard math functions or values worked out by hand. Beyond plain results, the tests fix
 * behaviour callers can depend on: unscaled transforms, sums taken from the left, products rounded
 * before adding, output written over input, and defined answers for empty, infinite or NaN input.
 * Exact comparisons are used where the result must match to the bit, and tolerances that grow with
 * the length where rounding errors add up.
 */
#include "platform/accel/DFTSetup.hpp"
#include "platform/accel/RealDFTSetup.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/accel/VForce.hpp"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace {

namespace vdsp = platform::vdsp;

// The lengths mix 1, a prime, powers of two and other composites, so a method that suits only some
// factors cannot pass.
TEST(PlatformAccelDFT, EveryLengthMatchesTheUnscaledDefinition) {
    for (std::size_t n : {1u, 2u, 7u, 12u, 100u, 400u, 512u, 1000u}) {
        std::vector<float> re(n), im(n), outRe(n), outIm(n);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] = float(std::sin(0.37 * double(i)) + 0.1 * double(i % 5));
            im[i] = float(std::cos(1.3 * double(i)));
        }
        auto setup = vdsp::DFTSetup::createForward(n);
        ASSERT_TRUE(setup) << n;
        EXPECT_EQ(setup->length(), n);
        setup->execute(re.data(), im.data(), outRe.data(), outIm.data());
        double scale = 0;
        // The largest input magnitude scales the tolerance, since each output bin sums n terms of
        // up to that size.
        for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(std::complex<double>(re[i], im[i])));
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<double> sum = 0;
            // The factor repeats every n steps, so reducing j * k modulo n leaves the value
            // unchanged and keeps the angle within one turn, where the double-precision reference
            // is most accurate. The negative sign makes it the forward transform, and nothing is
            // divided by n.
            for (std::size_t j = 0; j < n; ++j)
                sum += std::complex<double>(re[j], im[j]) *
                       std::polar(1.0, -2 * std::numbers::pi * double((j * k) % n) / double(n));
            ASSERT_NEAR(outRe[k], sum.real(), 1e-5 * scale * double(n)) << "n=" << n << " k=" << k;
            ASSERT_NEAR(outIm[k], sum.imag(), 1e-5 * scale * double(n)) << "n=" << n << " k=" << k;
        }
    }
    // A length of zero yields no setup, so callers must test the result before using it.
    EXPECT_FALSE(vdsp::DFTSetup::createForward(0));
}

// The real transform gives the complex transform's first N/2 + 1 bins of the same input, to
// single-precision accuracy.
TEST(PlatformAccelDFT, RealInputGivesTheLowerHalfOfTheComplexTransform) {
    for (std::size_t n : {2u, 4u, 8u, 12u, 16u, 32u, 64u, 100u, 128u, 256u, 400u, 512u, 1000u, 1024u, 2048u, 4096u}) {
        std::vector<float> re(n), zero(n, 0.0f), fullRe(n), fullIm(n);
        for (std::size_t i = 0; i < n; ++i) re[i] = float(std::sin(0.37 * double(i)) + 0.1 * double(i % 5) - 0.2);
        auto real = vdsp::RealDFTSetup::createForward(n);
        ASSERT_TRUE(real) << n;
        EXPECT_EQ(real->binCount(), n / 2 + 1);
        // Filled with -1 so that a bin left unwritten would stand out, above all the imaginary
        // part of bin 0, which must be exactly 0.
        std::vector<float> outRe(n / 2 + 1, -1.0f), outIm(n / 2 + 1, -1.0f);
        real->execute(re.data(), outRe.data(), outIm.data());
        // The same samples with a zero imaginary part give the reference. Bins above n/2 are not
        // compared, because for real input they are the conjugates of those below.
        vdsp::DFTSetup::createForward(n)->execute(re.data(), zero.data(), fullRe.data(), fullIm.data());
        double scale = 0;
        for (float x : re) scale = std::max(scale, double(std::fabs(x)));
        for (std::size_t k = 0; k <= n / 2; ++k) {
            ASSERT_NEAR(outRe[k], fullRe[k], 2e-6 * scale * double(n)) << "n=" << n << " k=" << k;
            ASSERT_NEAR(outIm[k], fullIm[k], 2e-6 * scale * double(n)) << "n=" << n << " k=" << k;
        }
        EXPECT_EQ(outIm[0], 0.0f);
    }
    // Zero and odd lengths are refused; the real transform exists only for even ones.
    for (std::size_t n : {0u, 1u, 7u, 401u}) EXPECT_FALSE(vdsp::RealDFTSetup::createForward(n)) << n;
}

// Powers of two take their own transform: against the definition in double precision, on noise.
TEST(PlatformAccelDFT, PowerOfTwoRealTransformsMatchTheDefinition) {
    // A fixed seed repeats the same noise on every run, so a failure can be reproduced.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t n = 2; n <= 4096; n *= 2) {
        std::vector<float> x(n);
        for (float& v : x) v = noise(random);
        auto real = vdsp::RealDFTSetup::createForward(n);
        ASSERT_TRUE(real) << n;
        std::vector<float> outRe(n / 2 + 1), outIm(n / 2 + 1);
        real->execute(x.data(), outRe.data(), outIm.data());
        for (std::size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            for (std::size_t j = 0; j < n; ++j)
                sum += double(x[j]) * std::polar(1.0, -2 * std::numbers::pi * double((j * k) % n) / double(n));
            // The noise lies between -1 and 1, so the tolerance needs no scale beyond the length.
            ASSERT_NEAR(outRe[k], sum.real(), 1e-6 * double(n)) << "n=" << n << " k=" << k;
            ASSERT_NEAR(outIm[k], sum.imag(), 1e-6 * double(n)) << "n=" << n << " k=" << k;
        }
        EXPECT_EQ(outIm[0], 0.0f);
        // At bin n/2 the factors are just +1 and -1, so a real input gives no imaginary part. It
        // must be exactly 0, as at bin 0.
        EXPECT_EQ(outIm[n / 2], 0.0f);
    }
}

// The results overwrite both inputs, so the transform may not write a bin while it still needs the
// samples there. Bin 4 is the alternating sum 1 - 2 + 3 - 4 + 5 - 6 + 7 - 8 = -4.
TEST(PlatformAccelDFT, OutputMayAliasInput) {
    std::vector<float> re{1, 2, 3, 4, 5, 6, 7, 8}, im(8, 0.0f);
    auto setup = vdsp::DFTSetup::createForward(8);
    setup->execute(re.data(), im.data(), re.data(), im.data());
    EXPECT_FLOAT_EQ(re[0], 36.0f);  // unscaled: the sum, not the mean
    EXPECT_FLOAT_EQ(im[0], 0.0f);
    EXPECT_NEAR(re[4], -4.0f, 1e-5);
}

// The inputs and results are exact in binary, so equality is a fair test. For vsma the first
// element is 1 × -0.5 + 2 = 1.5: the scalar multiplies the first array and the second is added.
TEST(PlatformAccelVDSP, ElementwiseOperations) {
    const std::vector<float> a{1, -2, 3.5f, 0}, b{2, 4, -1, 7};
    std::vector<float> c(4), d(4);
    vdsp::vadd(a.data(), b.data(), c.data(), 4);
    EXPECT_EQ(c, (std::vector<float>{3, 2, 2.5f, 7}));
    vdsp::vmul(a.data(), b.data(), c.data(), 4);
    EXPECT_EQ(c, (std::vector<float>{2, -8, -3.5f, 0}));
    vdsp::vsmul(a.data(), 2, c.data(), 4);
    EXPECT_EQ(c, (std::vector<float>{2, -4, 7, 0}));
    vdsp::vsdiv(a.data(), 2, c.data(), 4);
    EXPECT_EQ(c, (std::vector<float>{0.5f, -1, 1.75f, 0}));
    vdsp::vsma(a.data(), -0.5f, b.data(), d.data(), 4);
    EXPECT_EQ(d, (std::vector<float>{1.5f, 5, -2.75f, 7}));
    vdsp::vsq(a.data(), c.data(), 4);
    EXPECT_EQ(c, (std::vector<float>{1, 4, 12.25f, 0}));
    EXPECT_EQ(vdsp::maxmgv(a.data(), 4), 3.5f);
    // An empty array has the largest magnitude 0, whereas maxvi below answers negative infinity.
    EXPECT_EQ(vdsp::maxmgv(a.data(), 0), 0.0f);
    vdsp::vclr(c.data(), 4);
    EXPECT_EQ(c, std::vector<float>(4, 0.0f));
}

TEST(PlatformAccelVDSP, MaximumWithIndex) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        float value;
        std::size_t index;
    };
    // The results fit a search that starts at negative infinity with index 0 and moves only to a
    // strictly greater value. Empty, all-NaN and all negative-infinity inputs therefore give the
    // same answer, and the index alone does not show that an element was found.
    const Case cases[] = {
        {{}, -inf, 0},
        {{-inf, -inf}, -inf, 0},
        {{1.0f, 3.0f, 3.0f, 2.0f}, 3.0f, 1},  // ties keep the lowest index
        {{nan, 2.0f, nan, 5.0f}, 5.0f, 3},    // NaN never wins
        {{nan, nan}, -inf, 0},
        {{-7.0f, -3.0f, -9.0f}, -3.0f, 1},
    };
    for (const Case& c : cases) {
        auto best = vdsp::maxvi(c.values.data(), c.values.size());
        EXPECT_EQ(best.value, c.value);
        EXPECT_EQ(best.index, c.index);
    }
}

// (9 + 16) / 2 = 12.5 under the root. No elements give 0 rather than the NaN of 0 / 0.
TEST(PlatformAccelVDSP, RootMeanSquare) {
    const std::vector<float> a{3.0f, -4.0f};
    EXPECT_FLOAT_EQ(vdsp::rmsqv(a.data(), 2), std::sqrt(12.5f));
    EXPECT_EQ(vdsp::rmsqv(a.data(), 0), 0.0f);
}

TEST(PlatformAccelVDSP, MatrixProductSumsInOrder) {
    // A 2×3 times B 3×2.
    const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{7, 8, 9, 10, 11, 12};
    // The old contents must be replaced, not added to; the -1 here and the 5 below would show in
    // the sums. The first element is 1 × 7 + 2 × 9 + 3 × 11 = 58.
    std::vector<float> c(4, -1.0f);
    vdsp::mmul(a.data(), b.data(), c.data(), 2, 2, 3);
    EXPECT_EQ(c, (std::vector<float>{58, 64, 139, 154}));
    // Order matters in single precision: (1e8 + 1) - 1e8 is 0, as a left-to-right sum gives.
    const std::vector<float> row{1e8f, 1.0f, -1e8f}, column{1, 1, 1};
    float r = 5;
    // The sizes are the rows of the result, its columns and the inner length: a row of 3 times a
    // column of 3 gives one value.
    vdsp::mmul(row.data(), column.data(), &r, 1, 1, 3);
    EXPECT_EQ(r, 0.0f);
}

TEST(PlatformAccelVDSP, TransposeAcrossTileEdges) {
    // Sizes on both sides of the 32-wide tiles, a single row and a single column among them.
    for (const auto& [m, n] :
         std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}, {1, 7}, {7, 1}, {33, 65}, {64, 32}}) {
        std::vector<float> a(m * n), c(m * n, -1.0f);
        for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<float>(k);
        // The sizes describe the output: C has m rows and n columns, A has n rows and m columns.
        // With 33 and 65, one row and one column are left over beyond the full tiles.
        vdsp::mtrans(a.data(), c.data(), m, n);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(c[i * n + j], a[j * m + i]) << m << "x" << n;
    }
    const std::vector<float> a{1, 2, 3, 4, 5, 6};
    std::vector<float> c(6);
    vdsp::mtrans(a.data(), c.data(), 3, 2);  // A 2×3 becomes C 3×2
    EXPECT_EQ(c, (std::vector<float>{1, 4, 2, 5, 3, 6}));
    vdsp::mtrans(a.data(), c.data(), 0, 5);  // nothing to write
}

// Near 1e8 single-precision values are 8 apart, so adding 1 changes nothing. Summing in another
// order, such as 1e8 - 1e8 + 1, would give 1. For the squares, 1e8 + 1 likewise stays 1e8.
TEST(PlatformAccelVDSP, SumsRunLeftToRight) {
    // In single precision (1e8 + 1) - 1e8 is 0 only when summed from the left.
    const std::vector<float> a{1e8f, 1.0f, -1e8f}, ones{1, 1, 1}, roots{1e4f, 1.0f, 0.0f};
    EXPECT_EQ(vdsp::sve(a.data(), 3), 0.0f);
    EXPECT_EQ(vdsp::dotpr(a.data(), ones.data(), 3), 0.0f);
    EXPECT_EQ(vdsp::svesq(roots.data(), 3), 1e8f);
    const std::vector<float> b{3, -4}, c{2, 0.5f};
    EXPECT_EQ(vdsp::dotpr(b.data(), c.data(), 2), 4.0f);
    EXPECT_EQ(vdsp::svesq(b.data(), 2), 25.0f);
    EXPECT_EQ(vdsp::sve(b.data(), 2), -1.0f);
    EXPECT_EQ(vdsp::sve(b.data(), 0), 0.0f);
    EXPECT_EQ(vdsp::svesq(b.data(), 0), 0.0f);
    EXPECT_EQ(vdsp::dotpr(b.data(), c.data(), 0), 0.0f);
}

// -1,000 underflows to 0, and 89 overflows to infinity because the largest finite result comes at
// about 88.7. The other values must equal the standard function to the bit, even when the output
// replaces the input.
TEST(PlatformAccelVForce, ExponentialInPlace) {
    std::vector<float> x{0.0f, 1.0f, -1000.0f, 89.0f};
    platform::vforce::vvexpf(x.data(), x.data(), x.size());
    EXPECT_EQ(x[0], 1.0f);
    EXPECT_EQ(x[1], std::exp(1.0f));
    EXPECT_EQ(x[2], 0.0f);
    EXPECT_TRUE(std::isinf(x[3]));
}

TEST(PlatformAccelVForce, SineTanhRootAndQuadrantArcTangent) {
    std::vector<float> x{0.0f, 1.5f, -20.0f};
    std::vector<float> y(3);
    platform::vforce::vvsinf(y.data(), x.data(), 3);
    EXPECT_EQ(y, (std::vector<float>{0.0f, std::sin(1.5f), std::sin(-20.0f)}));
    // At -20 the tanh differs from -1 by far less than single precision can hold, so exactly -1 is
    // expected.
    platform::vforce::vvtanhf(y.data(), x.data(), 3);
    EXPECT_EQ(y, (std::vector<float>{0.0f, std::tanh(1.5f), -1.0f}));
    std::vector<float> r{4.0f, 2.0f, 0.0f};
    platform::vforce::vvsqrtf(r.data(), r.data(), 3);
    EXPECT_EQ(r, (std::vector<float>{2.0f, std::sqrt(2.0f), 0.0f}));
    // Both signs choose the quadrant; +0 over a negative real part is π.
    const std::vector<float> im{0.0f, 0.0f, -1.0f, 1.0f};
    std::vector<float> re{1.0f, -1.0f, -1.0f, 0.0f};
    std::vector<float> z(4);
    // The imaginary parts come before the real parts, as in atan2(y, x). Swapping them would give
    // π/2 instead of π for the second element.
    platform::vforce::vvatan2f(z.data(), im.data(), re.data(), 4);
    EXPECT_EQ(z, (std::vector<float>{0.0f, std::atan2(0.0f, -1.0f), std::atan2(-1.0f, -1.0f), std::atan2(1.0f, 0.0f)}));
    EXPECT_GT(z[1], 3.14159f);
    // The exact angle is -3π/4, about -2.356; the quotient of the two parts alone would give π/4.
    EXPECT_LT(z[2], -2.3f);
}

}  // namespace

namespace {

TEST(PlatformAccelVDSP, MultiplyAddFormsRoundEachProduct) {
    const std::vector<float> a{1.5f, -2.0f, 3.0f, 0.0f}, b{2.0f, 0.25f, -1.0f, 7.0f};
    const std::vector<float> c{4.0f, 8.0f, 0.5f, -1.0f}, d{0.5f, 0.5f, 2.0f, 3.0f};
    std::vector<float> e(4);
    vdsp::vmma(a.data(), b.data(), c.data(), d.data(), e.data(), 4);
    EXPECT_EQ(e, (std::vector<float>{5.0f, 3.5f, -2.0f, -3.0f}));
    vdsp::vsmsa(a.data(), 0.25f, 1.0f, e.data(), 4);
    EXPECT_EQ(e, (std::vector<float>{1.375f, 0.5f, 1.75f, 1.0f}));
    // (1 + 2⁻¹²)² rounds to 1 + 2⁻¹¹ before the sum; a fused form would keep the 2⁻²⁴.
    const float nearOne = 1.0f + std::ldexp(1.0f, -12);
    float rounded = 0;
    vdsp::vsmsa(&nearOne, nearOne, -1.0f, &rounded, 1);
    EXPECT_EQ(rounded, std::ldexp(1.0f, -11));
    // Each product rounds to 1 + 2⁻¹¹, and the two add up to 2 + 2⁻¹⁰ exactly.
    vdsp::vmma(&nearOne, &nearOne, &nearOne, &nearOne, &rounded, 1);
    EXPECT_EQ(rounded, 2.0f + std::ldexp(1.0f, -10));
}

TEST(PlatformAccelVDSP, ClipBoundsBothSidesAndKeepsNaN) {
    const float inf = std::numeric_limits<float>::infinity(), big = std::numeric_limits<float>::max();
    const std::vector<float> a{-inf, -13.0f, -12.0f, 0.5f, inf, std::nanf("")};
    std::vector<float> d(a.size());
    // With the largest finite value as upper bound this works as a floor at -12, yet positive
    // infinity still comes down to a finite number. NaN passes through, so clipping does not
    // remove it.
    vdsp::vclip(a.data(), -12.0f, big, d.data(), a.size());
    EXPECT_EQ(d[0], -12.0f);
    EXPECT_EQ(d[1], -12.0f);
    EXPECT_EQ(d[2], -12.0f);
    EXPECT_EQ(d[3], 0.5f);
    EXPECT_EQ(d[4], big);
    EXPECT_TRUE(std::isnan(d[5]));
}

// Zero gives negative infinity and a negative number NaN, as the standard function does; neither
// is replaced by a finite value.
TEST(PlatformAccelVForce, Log10InPlace) {
    std::vector<float> x{1.0f, 1000.0f, 1e-30f, 0.0f, -1.0f};
    platform::vforce::vvlog10f(x.data(), x.data(), x.size());
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_FLOAT_EQ(x[1], 3.0f);
    EXPECT_FLOAT_EQ(x[2], -30.0f);
    EXPECT_EQ(x[3], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(x[4]));
}

TEST(PlatformAccelVForce, NaturalLogAndSineCosine) {
    std::vector<float> x{1.0f, float(std::exp(2.0)), 0.0f, -1.0f};
    platform::vforce::vvlogf(x.data(), x.data(), x.size());
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_FLOAT_EQ(x[1], 2.0f);
    EXPECT_EQ(x[2], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(x[3]));
    // The second angle is π/2 rounded to single precision, where the cosine is about -4.4e-8
    // rather than 0. The comparison allows four units in the last place, so even that tiny value
    // must be accurate relative to its own size.
    std::vector<float> angles{0.0f, 1.5707964f, 3.1415927f, -0.5f}, s(4), c(4);
    platform::vforce::vvsincosf(s.data(), c.data(), angles.data(), angles.size());
    for (std::size_t i = 0; i < angles.size(); ++i) {
        EXPECT_FLOAT_EQ(s[i], std::sin(angles[i])) << i;
        EXPECT_FLOAT_EQ(c[i], std::cos(angles[i])) << i;
    }
    // The sine may land in the angle array itself.
    platform::vforce::vvsincosf(angles.data(), c.data(), angles.data(), angles.size());
    EXPECT_FLOAT_EQ(angles[3], std::sin(-0.5f));
    EXPECT_FLOAT_EQ(c[3], std::cos(-0.5f));
}

}  // namespace

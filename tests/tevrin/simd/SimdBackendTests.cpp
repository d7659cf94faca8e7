/*
 * Checks the scalar and NEON kernels against element-by-element references, then pins the places
 * where the two backends give different answers. The parameterised suite runs the same bodies for
 * both backends, so it asserts only what they have in common. The remaining tests name a backend
 * explicitly and fix summation order, the sign of an empty sum, NaN and signed-zero handling, and
 * the treatment of operands of unequal length.
 */
#include "tevrin/simd/SimdBackend.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

using tevrin::SimdBackend;
namespace simd = tevrin::simd;

constexpr float kSimdNaN = std::numeric_limits<float>::quiet_NaN();

// The caller's seed fixes the sequence, so a failing length can be run again with the same
// numbers. Values within [-2, 2] keep each product at 4 or less in magnitude, which lets sums over
// a few elements be compared with a small absolute tolerance.
std::vector<float> simdRandomVector(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

class SimdKernelTable : public ::testing::TestWithParam<SimdBackend> {};

// Every kernel, lengths 0 to 9 (blocks of four plus one to three trailing elements), against
// its element-by-element definition.
TEST_P(SimdKernelTable, KernelsFollowTheirDefinitionsForLengthsZeroToNine) {
    const SimdBackend backend = GetParam();
    for (std::size_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        // The seed bases 1, 100, 200 and 300 stay apart for n up to 9, so the four operands are
        // drawn from different seeds and a kernel that mixes up its arguments shows.
        const std::vector<float> a = simdRandomVector(n, 1 + static_cast<unsigned>(n));
        const std::vector<float> b = simdRandomVector(n, 100 + static_cast<unsigned>(n));
        const std::vector<float> c = simdRandomVector(n, 200 + static_cast<unsigned>(n));
        const std::vector<float> d = simdRandomVector(n, 300 + static_cast<unsigned>(n));
        // The references add in double, so their own rounding is negligible beside the 1e-5
        // tolerance. The tolerance itself is needed because the backends add floats in different
        // orders.
        double ab = 0.0;
        double ac = 0.0;
        double sumA = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            ab += static_cast<double>(a[i]) * b[i];
            ac += static_cast<double>(a[i]) * c[i];
            sumA += a[i];
        }
        EXPECT_NEAR(simd::dotProduct(backend, a, b), ab, 1e-5);
        const auto [dab, dac] = simd::dualDotProduct(backend, a, b, c);
        EXPECT_NEAR(dab, ab, 1e-5);
        EXPECT_NEAR(dac, ac, 1e-5);
        // The last argument blends the two dot products: 0.25 gives three quarters of a·b and one
        // quarter of a·c.
        EXPECT_NEAR(simd::convolveSinc(backend, a, b, c, 0.25), 0.75 * ab + 0.25 * ac, 1e-5);
        EXPECT_NEAR(simd::sum(backend, a), sumA, 1e-5);

        std::vector<float> out(n);
        simd::powerSpectrum(backend, a, b, out);
        // Exact equality holds the kernel to the rounding of this expression; fusing the multiply
        // and the add on one side only could change the last bit and fail here.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], a[i] * a[i] + b[i] * b[i]);
        simd::elementwiseMax(backend, a, b, out);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], std::max(a[i], b[i]));
        simd::elementwiseMin(backend, a, b, out);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], std::min(a[i], b[i]));
        simd::elementwiseMultiply(backend, a, b, out);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], a[i] * b[i]);

        // Accumulators start from c instead of zero, so a kernel that overwrites its target fails.
        std::vector<float> acc = c;
        simd::multiplyAccumulate(backend, acc, a, b);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(acc[i], c[i] + a[i] * b[i]);
        acc = c;
        simd::elementwiseAccumulate(backend, a, acc);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(acc[i], a[i] + c[i]);

        // Here out still holds the products a·b. Their absolute values are valid square root
        // operands, and the untouched copy is needed because the kernel works in place.
        std::vector<float> roots = out;
        for (float& v : roots) v = std::abs(v);
        std::vector<float> expectedRoots = roots;
        simd::elementwiseSqrt(backend, roots);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(roots[i], std::sqrt(expectedRoots[i]));

        std::vector<float> accRe = c;
        std::vector<float> accIm = d;
        // This form conjugates the first operand: (a − ib)(c + id) adds ac + bd to the real part
        // and ad − bc to the imaginary part.
        simd::complexMultiplyAccumulate(backend, a, b, c, d, accRe, accIm);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(accRe[i], c[i] + (static_cast<double>(a[i]) * c[i] + static_cast<double>(b[i]) * d[i]), 1e-5);
            EXPECT_NEAR(accIm[i], d[i] + (static_cast<double>(a[i]) * d[i] - static_cast<double>(b[i]) * c[i]), 1e-5);
        }
        // The accumulators are reloaded because the previous call added to them. The standard form
        // has no conjugate, so the signs of the b terms flip.
        accRe = c;
        accIm = d;
        simd::complexMultiplyAccumulateStandard(backend, a, b, c, d, accRe, accIm);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(accRe[i], c[i] + (static_cast<double>(a[i]) * c[i] - static_cast<double>(b[i]) * d[i]), 1e-5);
            EXPECT_NEAR(accIm[i], d[i] + (static_cast<double>(b[i]) * c[i] + static_cast<double>(a[i]) * d[i]), 1e-5);
        }
    }
}

// At the ends of the blend the unused kernel must contribute nothing. Exact equality also requires
// convolveSinc to add up in the same order as the dotProduct of the same backend.
TEST_P(SimdKernelTable, ConvolveSincEndsAreTheDotProducts) {
    const SimdBackend backend = GetParam();
    const std::vector<float> input = simdRandomVector(32, 5);
    const std::vector<float> k1 = simdRandomVector(32, 6);
    const std::vector<float> k2 = simdRandomVector(32, 7);
    EXPECT_EQ(simd::convolveSinc(backend, input, k1, k2, 0.0), simd::dotProduct(backend, input, k1));
    EXPECT_EQ(simd::convolveSinc(backend, input, k1, k2, 1.0), simd::dotProduct(backend, input, k2));
}

TEST_P(SimdKernelTable, ComplexSpecialCasesAndSquareRootOfNegative) {
    const SimdBackend backend = GetParam();
    // a = b: conj(a)·a = |a|², and the imaginary part of the product is zero.
    const std::vector<float> re{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const std::vector<float> im{0.5f, -1.0f, 2.0f, 0.25f, -3.0f};
    std::vector<float> accRe(5, 1.0f);
    std::vector<float> accIm(5, 7.0f);
    // The inputs are small binary fractions, so the results are exact and can be compared without
    // tolerance. For element 1 the real part is 1 + 4 + 1 = 6 and the imaginary part stays 7,
    // since −2 and +2 cancel. Five elements cover a block of four and a tail.
    simd::complexMultiplyAccumulate(backend, re, im, re, im, accRe, accIm);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(accRe[i], 1.0f + re[i] * re[i] + im[i] * im[i]);
        EXPECT_EQ(accIm[i], 7.0f);
    }
    // i·i = −1.
    std::vector<float> zero{0.0f};
    std::vector<float> one{1.0f};
    std::vector<float> sRe{0.0f};
    std::vector<float> sIm{0.0f};
    simd::complexMultiplyAccumulateStandard(backend, zero, one, zero, one, sRe, sIm);
    EXPECT_EQ(sRe[0], -1.0f);
    EXPECT_EQ(sIm[0], 0.0f);

    // Four values fill one vector block. Negative zero compares equal to zero, so its preserved
    // sign needs the separate signbit check.
    std::vector<float> x{-1.0f, -0.0f, INFINITY, 4.0f};
    simd::elementwiseSqrt(backend, x);
    EXPECT_TRUE(std::isnan(x[0]));
    EXPECT_EQ(x[1], 0.0f);
    EXPECT_TRUE(std::signbit(x[1]));
    EXPECT_EQ(x[2], INFINITY);
    EXPECT_EQ(x[3], 2.0f);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, SimdKernelTable, ::testing::Values(SimdBackend::Scalar, SimdBackend::Neon),
                         [](const auto& info) {
                             return info.param == SimdBackend::Scalar ? std::string("Scalar") : std::string("Neon");
                         });

TEST(SimdBackendOrder, AvailableBackendsAreScalarThenNeon) {
    const auto backends = tevrin::availableBackends();
    EXPECT_EQ(backends[0], SimdBackend::Scalar);
    EXPECT_EQ(backends[1], SimdBackend::Neon);
    EXPECT_EQ(static_cast<int>(SimdBackend::Scalar), 0);
    EXPECT_EQ(static_cast<int>(SimdBackend::Neon), 1);
}

// Summation order is visible in the last bits: one running sum against four lane sums
// combined as (0 + 2) + (1 + 3) before the tail.
TEST(SimdBackendOrder, ScalarAndNeonSumInTheirOwnOrder) {
    // Floats near 1e8 are 8 apart, so 1e8 + 1 rounds back to 1e8. The running sum goes 1e8, 1e8,
    // 0, 1, 2. The lanes give (1e8 − 1e8) + (1 + 1) = 2, and the tail makes it 3.
    const std::vector<float> x{1e8f, 1.0f, -1e8f, 1.0f, 1.0f};
    const std::vector<float> ones(5, 1.0f);
    EXPECT_EQ(simd::sum(SimdBackend::Scalar, x), 2.0f);
    EXPECT_EQ(simd::sum(SimdBackend::Neon, x), 3.0f);
    EXPECT_EQ(simd::dotProduct(SimdBackend::Scalar, x, ones), 2.0f);
    EXPECT_EQ(simd::dotProduct(SimdBackend::Neon, x, ones), 3.0f);
    EXPECT_EQ(simd::dualDotProduct(SimdBackend::Neon, ones, x, x).first, 3.0f);
    EXPECT_EQ(simd::dualDotProduct(SimdBackend::Scalar, ones, x, x).first, 2.0f);
    // Lanes 0 and 2 cancel first in the vector form, the running sum loses the 1 to rounding.
    const std::vector<float> y{1e8f, 1.0f, -1e8f, 0.0f};
    EXPECT_EQ(simd::sum(SimdBackend::Scalar, y), 0.0f);
    EXPECT_EQ(simd::sum(SimdBackend::Neon, y), 1.0f);
}

// Equality cannot tell −0 from +0, hence signbit. A negative result on empty input fits a sum
// started at −0, which leaves any first addend unchanged, whereas +0 would turn a −0 addend into
// +0. The dual product gives +0 even in scalar form.
TEST(SimdBackendOrder, EmptySumsCarryTheirSign) {
    const std::vector<float> empty;
    EXPECT_TRUE(std::signbit(simd::dotProduct(SimdBackend::Scalar, empty, empty)));
    EXPECT_FALSE(std::signbit(simd::dotProduct(SimdBackend::Neon, empty, empty)));
    EXPECT_TRUE(std::signbit(simd::sum(SimdBackend::Scalar, empty)));
    EXPECT_FALSE(std::signbit(simd::dualDotProduct(SimdBackend::Scalar, empty, empty, empty).first));
}

TEST(SimdBackendOrder, NanRuleOfMaxAndMin) {
    std::vector<float> a(5, 1.0f);
    std::vector<float> b(5, 1.0f);
    a[1] = kSimdNaN;  // inside the block of four
    a[4] = kSimdNaN;  // trailing element
    std::vector<float> out(5);
    // The scalar kernels return the number when one operand is NaN. The std::max(a, b) used as
    // reference in the table test would return a NaN first argument, so it cannot stand in as the
    // definition here.
    simd::elementwiseMax(SimdBackend::Scalar, a, b, out);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[4], 1.0f);
    // NEON propagates the NaN inside the block of four, while the trailing element follows the
    // scalar rule. The result for a NaN therefore depends on its position in the array.
    simd::elementwiseMax(SimdBackend::Neon, a, b, out);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[4], 1.0f);
    simd::elementwiseMin(SimdBackend::Neon, b, a, out);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[4], 1.0f);
    simd::elementwiseMin(SimdBackend::Scalar, b, a, out);
    EXPECT_EQ(out[1], 1.0f);

    const std::vector<float> negativeZero(4, -0.0f);
    const std::vector<float> positiveZero(4, 0.0f);
    std::vector<float> zeros(4);
    // The vector forms order −0 below +0 although the two compare equal, so max gives +0 and min
    // gives −0; only the sign bit shows it.
    simd::elementwiseMax(SimdBackend::Neon, negativeZero, positiveZero, zeros);
    EXPECT_FALSE(std::signbit(zeros[0]));
    simd::elementwiseMin(SimdBackend::Neon, positiveZero, negativeZero, zeros);
    EXPECT_TRUE(std::signbit(zeros[0]));
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the suffix matters.
// Each EXPECT_DEATH statement runs in a child process and its stderr must match the given text.
TEST(SimdBackendDeathTest, ShortOperands) {
    const std::vector<float> a(5, 1.0f);
    const std::vector<float> b(4, 1.0f);
    // The scalar dot product runs over the shorter operand; the vector one insists on a's length.
    EXPECT_EQ(simd::dotProduct(SimdBackend::Scalar, a, b), 4.0f);
    EXPECT_DEATH(simd::dotProduct(SimdBackend::Neon, a, b), "index out of range");
    std::vector<float> out(5);
    // Unlike the scalar dot product, the scalar elementwise kernel does not settle for the shorter
    // operand.
    EXPECT_DEATH(simd::elementwiseMultiply(SimdBackend::Scalar, a, b, out), "index out of range");
    EXPECT_DEATH(simd::convolveSinc(SimdBackend::Neon, a, a, b, 0.5), "index out of range");
}

}  // namespace

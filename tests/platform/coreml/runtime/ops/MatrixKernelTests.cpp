#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <limits>

namespace {

using namespace coreml::runtime::kernels;
using namespace kerneltest;

struct MatmulCase {
    Shape x, y;
    bool transposeX, transposeY;
    Shape out;
};

// Reference: the definition in double, with rank-1 operands promoted and batch dimensions broadcast.
double matmulReference(const std::vector<float>& x, const Shape& xs, const std::vector<float>& y, const Shape& ys,
                       const MatmulCase& c, const std::vector<int64_t>& outAt) {
    Shape xm = xs.size() == 1 ? Shape{1, xs[0]} : xs;
    Shape ym = ys.size() == 1 ? Shape{ys[0], 1} : ys;
    std::vector<int64_t> at = outAt;
    if (xs.size() == 1) at.insert(at.end() - (ys.size() == 1 ? 0 : 1), 0);
    if (ys.size() == 1) at.push_back(0);
    const int64_t i = at[at.size() - 2];
    const int64_t j = at[at.size() - 1];
    const std::vector<int64_t> batch(at.begin(), at.end() - 2);
    const Shape xb(xm.begin(), xm.end() - 2), yb(ym.begin(), ym.end() - 2);
    const int64_t xBase = broadcastIndex(batch, xb), yBase = broadcastIndex(batch, yb);
    const int64_t xr = xm[xm.size() - 2], xc = xm[xm.size() - 1], yr = ym[ym.size() - 2], yc = ym[ym.size() - 1];
    const bool tx = c.transposeX && xs.size() > 1, ty = c.transposeY && ys.size() > 1;
    const int64_t k = tx ? xr : xc;
    double sum = 0;
    for (int64_t kk = 0; kk < k; ++kk) {
        const double a = x[static_cast<size_t>(xBase * xr * xc + (tx ? kk * xc + i : i * xc + kk))];
        const double b = y[static_cast<size_t>(yBase * yr * yc + (ty ? j * yc + kk : kk * yc + j))];
        sum += a * b;
    }
    return sum;
}

// Inputs in [-1, 1): |error| ≤ 1e-6·K + 1e-6·|result| covers fp32 accumulation over K terms.
TEST(CoremlMatrixKernels, MatmulFollowsNumPyShapes) {
    const MatmulCase cases[] = {
        {{2, 3}, {3, 4}, false, false, {2, 4}},
        {{3, 2}, {3, 4}, true, false, {2, 4}},
        {{2, 3}, {4, 3}, false, true, {2, 4}},
        {{3, 2}, {4, 3}, true, true, {2, 4}},
        {{5}, {5, 3}, false, false, {3}},
        {{2, 5}, {5}, false, false, {2}},
        {{5}, {5}, false, false, {}},
        {{4}, {2, 4, 3}, false, false, {2, 3}},
        {{2, 1, 3, 4}, {5, 4, 2}, false, false, {2, 5, 3, 2}},
        {{3, 2, 4}, {4, 6}, false, false, {3, 2, 6}},
        {{1, 4, 7}, {3, 5, 7}, false, true, {3, 4, 5}},
        {{2, 0, 3}, {3, 2}, false, false, {2, 0, 2}},
        {{2, 3, 0}, {0, 2}, false, false, {2, 3, 2}},
    };
    for (const MatmulCase& c : cases) {
        SCOPED_TRACE(shapeName(c.x) + " " + shapeName(c.y) + " " + std::to_string(c.transposeX) +
                     std::to_string(c.transposeY));
        ASSERT_EQ(matmulShape(c.x, c.y, c.transposeX, c.transposeY), c.out);
        const auto x = valuesFor(c.x, 11, -1, 1);
        const auto y = valuesFor(c.y, 12, -1, 1);
        std::vector<float> out(static_cast<size_t>(countOf(c.out)), 99.0f);
        matmulFloat(x.data(), c.x, y.data(), c.y, c.transposeX, c.transposeY, out.data());
        const int64_t k = c.x.size() == 1 ? c.x[0] : (c.transposeX ? c.x[c.x.size() - 2] : c.x.back());
        for (int64_t i = 0; i < countOf(c.out); ++i) {
            const double want = matmulReference(x, c.x, y, c.y, c, coordinates(i, c.out));
            ASSERT_TRUE(within(out[static_cast<size_t>(i)], want, {1e-6 * static_cast<double>(k), 1e-6})) << i;
        }
    }
}

TEST(CoremlMatrixKernels, MismatchedInnerOrBatchDimensionsAreRefused) {
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] {
        matmulShape({2, 3}, {4, 2}, false, false);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] {
        matmulShape({2, 2, 3}, {3, 3, 2}, false, false);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { matmulShape({}, {3}, false, false); }));
    EXPECT_EQ(matmulShape({3, 2}, {4, 3}, true, true), (Shape{2, 4}));
}

TEST(CoremlMatrixKernels, IntegerProductsWrap) {
    const std::vector<int32_t> x{65536, 3, -7, 2};  // [2, 2]
    const std::vector<int32_t> y{65536, 1, 2, -5};  // [2, 2]
    std::vector<int32_t> out(4);
    matmulInt32(x.data(), {2, 2}, y.data(), {2, 2}, false, false, out.data());
    // 65536·65536 wraps to 0.
    EXPECT_EQ(out, (std::vector<int32_t>{0 + 3 * 2, 65536 + 3 * -5, -7 * 65536 + 2 * 2, -7 + 2 * -5}));
    const std::vector<int32_t> bias{std::numeric_limits<int32_t>::max(), 0};
    const std::vector<int32_t> w{1, 0, 0, 1};
    const std::vector<int32_t> one{1, 5};
    std::vector<int32_t> lin(2);
    linearInt32(one.data(), 1, 2, w.data(), bias.data(), 2, lin.data());
    EXPECT_EQ(lin, (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 5}));
}

// linear: x [rows, Din] · Wᵀ + b, tolerance as for matmul.
TEST(CoremlMatrixKernels, LinearIsXTimesWeightTransposedPlusBias) {
    struct LinearCase {
        int64_t rows, inner, outer;
        bool bias;
    };
    for (const LinearCase c : {LinearCase{1, 4, 3, true}, LinearCase{6, 16, 5, false}, LinearCase{3, 1, 1, true},
                               LinearCase{2, 33, 7, true}}) {
        const auto x = valuesFor({c.rows, c.inner}, 21, -1, 1);
        const auto w = valuesFor({c.outer, c.inner}, 22, -1, 1);
        const auto b = valuesFor({c.outer}, 23, -1, 1);
        std::vector<float> out(static_cast<size_t>(c.rows * c.outer));
        linearFloat(x.data(), c.rows, c.inner, w.data(), c.bias ? b.data() : nullptr, c.outer, out.data());
        for (int64_t r = 0; r < c.rows; ++r)
            for (int64_t o = 0; o < c.outer; ++o) {
                double want = c.bias ? b[static_cast<size_t>(o)] : 0.0;
                for (int64_t i = 0; i < c.inner; ++i)
                    want += static_cast<double>(x[static_cast<size_t>(r * c.inner + i)]) *
                            w[static_cast<size_t>(o * c.inner + i)];
                ASSERT_TRUE(within(out[static_cast<size_t>(r * c.outer + o)], want,
                                   {1e-6 * static_cast<double>(c.inner + 1), 1e-6}));
            }
    }
}

}  // namespace

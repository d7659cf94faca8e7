#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/Caught.hpp"

#include <algorithm>
#include <limits>

namespace {

using namespace coreml::runtime::kernels;
using namespace kerneltest;

// The elements of x reduced into output position `k` (kept coordinates in row-major order).
std::vector<double> reducedGroup(const std::vector<float>& x, const Shape& shape, const std::vector<int64_t>& axes,
                                 int64_t k) {
    std::vector<double> group;
    Shape kept;
    for (size_t d = 0; d < shape.size(); ++d)
        if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(d)) == axes.end()) kept.push_back(shape[d]);
    const auto keptAt = coordinates(k, kept);
    for (int64_t i = 0; i < countOf(shape); ++i) {
        const auto at = coordinates(i, shape);
        size_t next = 0;
        bool match = true;
        for (size_t d = 0; d < shape.size(); ++d)
            if (std::find(axes.begin(), axes.end(), static_cast<int64_t>(d)) == axes.end())
                match = match && at[d] == keptAt[next++];
        if (match) group.push_back(x[static_cast<size_t>(i)]);
    }
    return group;
}

double reduceReference(ReduceOp op, const std::vector<double>& g) {
    double s = 0, p = 1, sq = 0, l1 = 0, largest = -INFINITY, least = INFINITY;
    for (double v : g) {
        s += v;
        p *= v;
        sq += v * v;
        l1 += std::fabs(v);
        largest = std::max(largest, v);
        least = std::min(least, v);
    }
    double se = 0;
    for (double v : g) se += std::exp(v);
    switch (op) {
        case ReduceOp::sum: return s;
        case ReduceOp::mean: return s / static_cast<double>(g.size());
        case ReduceOp::prod: return p;
        case ReduceOp::max: return largest;
        case ReduceOp::min: return least;
        case ReduceOp::sumSquare: return sq;
        case ReduceOp::l1Norm: return l1;
        case ReduceOp::l2Norm: return std::sqrt(sq);
        case ReduceOp::logSum: return std::log(s);
        case ReduceOp::logSumExp: return std::log(se);
    }
    return NAN;
}

struct ReduceCase {
    Shape shape;
    std::vector<int64_t> axes;  // as written, possibly negative; empty = all
    bool keepDims;
    Shape out;
};

// Inputs in [0.5, 1.5) (so log_sum and prod stay defined and modest): 2e-6 relative for sums over up to
// 60 elements accumulated in fp32, 1e-6 absolute.
TEST(CoremlReduceKernels, EachReductionOverAxesMatchesTheDefinition) {
    const ReduceCase cases[] = {
        {{2, 3, 4}, {1}, false, {2, 4}}, {{2, 3, 4}, {-1}, true, {2, 3, 1}},
        {{2, 3, 4}, {0, 2}, false, {3}}, {{2, 3, 4}, {2, 0}, true, {1, 3, 1}},
        {{2, 3, 4}, {}, false, {}},      {{2, 3, 4}, {}, true, {1, 1, 1}},
        {{5}, {0}, false, {}},           {{3, 1, 5}, {1}, false, {3, 5}},
        {{60}, {-1}, true, {1}},
    };
    const ReduceOp ops[] = {ReduceOp::sum,    ReduceOp::mean,      ReduceOp::prod,   ReduceOp::max,
                            ReduceOp::min,    ReduceOp::sumSquare, ReduceOp::l1Norm, ReduceOp::l2Norm,
                            ReduceOp::logSum, ReduceOp::logSumExp};
    for (const ReduceCase& c : cases) {
        const auto axes = normaliseAxes(c.axes, static_cast<int64_t>(c.shape.size()));
        ASSERT_EQ(reducedShape(c.shape, axes, c.keepDims), c.out) << shapeName(c.shape);
        std::vector<int64_t> all = axes;
        if (all.empty())
            for (size_t d = 0; d < c.shape.size(); ++d) all.push_back(static_cast<int64_t>(d));
        const auto x = valuesFor(c.shape, 31, 0.5f, 1.5f);
        for (ReduceOp op : ops) {
            SCOPED_TRACE(shapeName(c.shape) + " op " + std::to_string(static_cast<int>(op)));
            std::vector<float> out(static_cast<size_t>(countOf(c.out)));
            reduceFloat(op, x.data(), c.shape, axes, out.data());
            for (int64_t k = 0; k < countOf(c.out); ++k)
                ASSERT_TRUE(within(out[static_cast<size_t>(k)], reduceReference(op, reducedGroup(x, c.shape, all, k)),
                                   {1e-6, 2e-6}));
        }
    }
}

TEST(CoremlReduceKernels, AxesOutOfRangeOrRepeatedAreRefused) {
    const std::vector<int64_t> outside{3}, below{-4}, twice{1, -2};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { normaliseAxes(outside, 3); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { normaliseAxes(below, 3); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { normaliseAxes(twice, 3); }));
}

TEST(CoremlReduceKernels, NaNPropagatesAndLogSumExpSurvivesLargeValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x{1, nan, 3, 4, 5, 6};  // [2, 3]: the NaN sits in row 0
    for (ReduceOp op : {ReduceOp::sum, ReduceOp::mean, ReduceOp::max, ReduceOp::min, ReduceOp::l2Norm,
                        ReduceOp::logSumExp, ReduceOp::prod}) {
        std::vector<float> out(2);
        reduceFloat(op, x.data(), {2, 3}, {1}, out.data());
        EXPECT_TRUE(std::isnan(out[0])) << static_cast<int>(op);
        EXPECT_FALSE(std::isnan(out[1])) << static_cast<int>(op);
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> big{1000, 1000, -inf, -inf, inf, 0};  // rows of two
    std::vector<float> out(3);
    reduceFloat(ReduceOp::logSumExp, big.data(), {3, 2}, {1}, out.data());
    EXPECT_TRUE(within(out[0], 1000 + std::log(2.0), {1e-4, 0}));
    EXPECT_EQ(out[1], -inf);
    EXPECT_EQ(out[2], inf);
}

TEST(CoremlReduceKernels, IntegerReductionsWrapOrTruncate) {
    constexpr int32_t big = std::numeric_limits<int32_t>::max();
    const std::vector<int32_t> x{big, 1, 7, -2, 65536, 65536};  // [3, 2]
    struct IntCase {
        ReduceOp op;
        std::vector<int32_t> want;
    };
    const IntCase cases[] = {
        {ReduceOp::sum, {std::numeric_limits<int32_t>::min(), 5, 131072}},
        {ReduceOp::mean, {1073741824, 2, 65536}},
        {ReduceOp::prod, {big, -14, 0}},
        {ReduceOp::max, {big, 7, 65536}},
        {ReduceOp::min, {1, -2, 65536}},
        {ReduceOp::sumSquare, {2, 53, 0}},
        {ReduceOp::l1Norm, {std::numeric_limits<int32_t>::min(), 9, 131072}},
        {ReduceOp::l2Norm, {big, 7, 92681}},
    };
    for (const IntCase& c : cases) {
        std::vector<int32_t> out(3);
        reduceInt32(c.op, x.data(), {3, 2}, {1}, out.data());
        EXPECT_EQ(out, c.want) << static_cast<int>(c.op);
    }
}

// Ties take the lowest index; a NaN is the extreme of its row.
TEST(CoremlReduceKernels, ArgExtremesTakeTheFirstIndex) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x{3, 1, 3, 1, 2, nan, 0, 5, 5, 0, 0, -1};  // [3, 4]
    std::vector<int32_t> out(3);
    argExtremeFloat(true, x.data(), {3, 4}, 1, out.data());
    EXPECT_EQ(out, (std::vector<int32_t>{0, 1, 0}));
    argExtremeFloat(false, x.data(), {3, 4}, 1, out.data());
    EXPECT_EQ(out, (std::vector<int32_t>{1, 1, 3}));
    std::vector<int32_t> columns(4);
    argExtremeFloat(true, x.data(), {3, 4}, 0, columns.data());
    EXPECT_EQ(columns, (std::vector<int32_t>{2, 1, 0, 1}));
    const std::vector<int32_t> xi{4, 9, 9, -3};
    int32_t one = -1;
    argExtremeInt32(true, xi.data(), {4}, 0, &one);
    EXPECT_EQ(one, 1);
    argExtremeInt32(false, xi.data(), {4}, 0, &one);
    EXPECT_EQ(one, 3);
}

// layer_norm over listed axes, gamma and beta shaped as x on them: 2e-6 relative, 1e-4 absolute
// (inputs near 100 with a spread of 1: the fp32 sum of the mean is off by up to 3e-5 of a deviation of
// 0.6; a one-pass variance would be off by 1e-3).
TEST(CoremlReduceKernels, LayerNormNormalisesOverItsAxes) {
    struct NormCase {
        Shape shape;
        std::vector<int64_t> axes;
        bool affine;
    };
    const NormCase cases[] = {
        {{2, 3, 8}, {-1}, true}, {{2, 3, 4}, {1, 2}, true}, {{4, 5}, {0}, false},
        {{2, 6}, {}, true},      {{3, 2, 4}, {0, 2}, true}, {{1, 16}, {1}, false},
    };
    const float epsilon = 1e-5f;
    for (const NormCase& c : cases) {
        SCOPED_TRACE(shapeName(c.shape));
        const auto axes = normaliseAxes(c.axes, static_cast<int64_t>(c.shape.size()));
        std::vector<int64_t> all = axes;
        if (all.empty())
            for (size_t d = 0; d < c.shape.size(); ++d) all.push_back(static_cast<int64_t>(d));
        Shape normShape;
        for (int64_t a : all) normShape.push_back(c.shape[static_cast<size_t>(a)]);
        // An offset far above the spread: a one-pass variance would cancel.
        const auto x = valuesFor(c.shape, 41, 99.0f, 101.0f);
        const auto gamma = valuesFor(normShape, 42, 0.5f, 2.0f);
        const auto beta = valuesFor(normShape, 43, -1.0f, 1.0f);
        std::vector<float> out(x.size());
        layerNorm(x.data(), c.shape, axes, c.affine ? gamma.data() : nullptr, c.affine ? beta.data() : nullptr, epsilon,
                  out.data());
        for (size_t i = 0; i < x.size(); ++i) {
            const auto at = coordinates(static_cast<int64_t>(i), c.shape);
            std::vector<double> group;
            for (size_t j = 0; j < x.size(); ++j) {
                const auto other = coordinates(static_cast<int64_t>(j), c.shape);
                bool same = true;
                for (size_t d = 0; d < at.size(); ++d)
                    if (std::find(all.begin(), all.end(), static_cast<int64_t>(d)) == all.end())
                        same = same && other[d] == at[d];
                if (same) group.push_back(x[j]);
            }
            double mean = 0, var = 0;
            for (double v : group) mean += v;
            mean /= static_cast<double>(group.size());
            for (double v : group) var += (v - mean) * (v - mean);
            var /= static_cast<double>(group.size());
            int64_t g = 0;
            for (int64_t a : all) g = g * c.shape[static_cast<size_t>(a)] + at[static_cast<size_t>(a)];
            double want = (x[i] - mean) / std::sqrt(var + epsilon);
            if (c.affine) want = want * gamma[static_cast<size_t>(g)] + beta[static_cast<size_t>(g)];
            ASSERT_TRUE(within(out[i], want, {1e-4, 2e-6})) << i;
        }
    }
}

}  // namespace

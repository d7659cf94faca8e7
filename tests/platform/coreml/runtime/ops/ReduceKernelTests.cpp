#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <chrono>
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

const ReduceOp kAllReductions[] = {ReduceOp::sum,    ReduceOp::mean,      ReduceOp::prod,   ReduceOp::max,
                                   ReduceOp::min,    ReduceOp::sumSquare, ReduceOp::l1Norm, ReduceOp::l2Norm,
                                   ReduceOp::logSum, ReduceOp::logSumExp};

// Inputs in [0.5, 1.5) (so log_sum and prod stay defined and modest), and their negations for the
// extremes: 2e-6 relative, 1e-6 absolute. int32 inputs in [-50, 50] give exact sums, extremes and norms.
// The axes are listed in any order and sign, and fall anywhere: the last one (each output a contiguous
// row), inner ones (outputs side by side, in tiles of several hundred), both at once (rows of several
// strides), or none that is longer than 1.
TEST(CoremlReduceKernels, EachReductionOverAxesMatchesTheDefinition) {
    const ReduceCase cases[] = {
        {{2, 3, 4}, {1}, false, {2, 4}},
        {{2, 3, 4}, {-1}, true, {2, 3, 1}},
        {{2, 3, 4}, {0, 2}, false, {3}},
        {{2, 3, 4}, {2, 0}, true, {1, 3, 1}},
        {{2, 3, 4}, {}, false, {}},
        {{2, 3, 4}, {}, true, {1, 1, 1}},
        {{5}, {0}, false, {}},
        {{3, 1, 5}, {1}, false, {3, 5}},
        {{60}, {-1}, true, {1}},
        {{2, 3, 4, 5}, {0, 2}, false, {3, 5}},
        {{2, 3, 4, 5}, {-2, -4}, true, {1, 3, 1, 5}},
        {{3, 2, 4, 5}, {-1, 1}, false, {3, 4}},
        {{4, 2, 1, 3}, {3, 0, 2}, false, {2}},
        {{3, 600}, {0}, false, {600}},
        {{2, 1, 3}, {1}, false, {2, 3}},
    };
    for (const ReduceCase& c : cases) {
        const auto axes = normaliseAxes(c.axes, static_cast<int64_t>(c.shape.size()));
        ASSERT_EQ(reducedShape(c.shape, axes, c.keepDims), c.out) << shapeName(c.shape);
        std::vector<int64_t> all = axes;
        if (all.empty())
            for (size_t d = 0; d < c.shape.size(); ++d) all.push_back(static_cast<int64_t>(d));
        const auto x = valuesFor(c.shape, 31, 0.5f, 1.5f);
        const auto xi = intsFor(c.shape, 32, -50, 50);
        const auto outputs = static_cast<size_t>(countOf(c.out));
        std::vector<std::vector<float>> got;
        for (ReduceOp op : kAllReductions) {
            got.emplace_back(outputs);
            reduceFloat(op, x.data(), c.shape, axes, got.back().data());
        }
        // Extremes of values below 0 too: the greatest of −x is −(the least of x).
        std::vector<float> negated(x.size()), negatedMax(outputs), negatedMin(outputs);
        std::transform(x.begin(), x.end(), negated.begin(), [](float v) { return -v; });
        reduceFloat(ReduceOp::max, negated.data(), c.shape, axes, negatedMax.data());
        reduceFloat(ReduceOp::min, negated.data(), c.shape, axes, negatedMin.data());
        const ReduceOp intOps[] = {ReduceOp::sum, ReduceOp::max, ReduceOp::min, ReduceOp::l1Norm, ReduceOp::sumSquare};
        std::vector<std::vector<int32_t>> gotInts;
        for (ReduceOp op : intOps) {
            gotInts.emplace_back(outputs);
            reduceInt32(op, xi.data(), c.shape, axes, gotInts.back().data());
        }
        const std::vector<float> xiAsFloat(xi.begin(), xi.end());
        for (size_t k = 0; k < outputs; ++k) {
            SCOPED_TRACE(shapeName(c.shape) + " output " + std::to_string(k));
            const auto group = reducedGroup(x, c.shape, all, static_cast<int64_t>(k));
            for (size_t o = 0; o < std::size(kAllReductions); ++o)
                ASSERT_TRUE(within(got[o][k], reduceReference(kAllReductions[o], group), {1e-6, 2e-6})) << "op " << o;
            ASSERT_EQ(negatedMax[k], -reduceReference(ReduceOp::min, group));
            ASSERT_EQ(negatedMin[k], -reduceReference(ReduceOp::max, group));
            const auto intGroup = reducedGroup(xiAsFloat, c.shape, all, static_cast<int64_t>(k));
            for (size_t o = 0; o < std::size(intOps); ++o)
                ASSERT_EQ(gotInts[o][k], reduceReference(intOps[o], intGroup)) << "int op " << o;
        }
    }
}

TEST(CoremlReduceKernels, AxesOutOfRangeOrRepeatedAreRefused) {
    const std::vector<int64_t> outside{3}, below{-4}, twice{1, -2};
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { normaliseAxes(outside, 3); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { normaliseAxes(below, 3); }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] { normaliseAxes(twice, 3); }));
}

// Along the last axis and down the columns of the same values.
TEST(CoremlReduceKernels, NaNPropagatesAndLogSumExpSurvivesLargeValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x{1, nan, 3, 4, 5, 6};  // [2, 3]: the NaN sits in row 0; [3, 2]: in column 1
    for (ReduceOp op : {ReduceOp::sum, ReduceOp::mean, ReduceOp::max, ReduceOp::min, ReduceOp::l2Norm,
                        ReduceOp::logSumExp, ReduceOp::prod}) {
        std::vector<float> out(2);
        reduceFloat(op, x.data(), {2, 3}, {1}, out.data());
        EXPECT_TRUE(std::isnan(out[0])) << static_cast<int>(op);
        EXPECT_FALSE(std::isnan(out[1])) << static_cast<int>(op);
        reduceFloat(op, x.data(), {3, 2}, {0}, out.data());
        EXPECT_FALSE(std::isnan(out[0])) << static_cast<int>(op);
        EXPECT_TRUE(std::isnan(out[1])) << static_cast<int>(op);
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> big{1000, 1000, -inf, -inf, inf, 0};  // rows of two
    std::vector<float> out(3);
    reduceFloat(ReduceOp::logSumExp, big.data(), {3, 2}, {1}, out.data());
    EXPECT_TRUE(within(out[0], 1000 + std::log(2.0), {1e-4, 0}));
    EXPECT_EQ(out[1], -inf);
    EXPECT_EQ(out[2], inf);
    const std::vector<float> columns{1000, -inf, inf, 1000, -inf, 0};  // [2, 3]: the same columns
    reduceFloat(ReduceOp::logSumExp, columns.data(), {2, 3}, {0}, out.data());
    EXPECT_TRUE(within(out[0], 1000 + std::log(2.0), {1e-4, 0}));
    EXPECT_EQ(out[1], -inf);
    EXPECT_EQ(out[2], inf);
}

// Rows and columns longer than a vector's lanes, a NaN in the body of a row or in its tail: the row that
// holds it, and only that row, gives NaN, whatever the largest value around it; the others give their
// extreme and sum exactly as the definition does.
TEST(CoremlReduceKernels, ANaNAnywhereInALongRowOrColumnIsItsResult) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int64_t length, at;
    };
    for (const Case c : {Case{40, 0}, Case{40, 33}, Case{100, 64}, Case{100, 99}, Case{300, 131}}) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.at));
        // Rows [3, length] with the NaN in row 1; columns [length, 3] with it in column 1.
        std::vector<float> rows(static_cast<size_t>(3 * c.length)), columns(rows.size());
        for (int64_t i = 0; i < 3; ++i)
            for (int64_t j = 0; j < c.length; ++j) {
                const float v = static_cast<float>((j * 7 + i * 3) % 23) - 11.0f + (j == c.length / 2 ? 50.0f : 0.0f);
                rows[static_cast<size_t>(i * c.length + j)] = v;
                columns[static_cast<size_t>(j * 3 + i)] = v;
            }
        rows[static_cast<size_t>(c.length + c.at)] = nan;
        columns[static_cast<size_t>(c.at * 3 + 1)] = nan;
        for (ReduceOp op : {ReduceOp::max, ReduceOp::min, ReduceOp::sum, ReduceOp::logSumExp}) {
            std::vector<float> byRows(3), byColumns(3);
            reduceFloat(op, rows.data(), {3, c.length}, {1}, byRows.data());
            reduceFloat(op, columns.data(), {c.length, 3}, {0}, byColumns.data());
            for (size_t k = 0; k < 3; ++k) {
                SCOPED_TRACE(std::to_string(static_cast<int>(op)) + ", output " + std::to_string(k));
                EXPECT_EQ(std::isnan(byRows[k]), k == 1);
                EXPECT_EQ(std::isnan(byColumns[k]), k == 1);
                if (k == 1) continue;
                const auto first = rows.begin() + static_cast<int64_t>(k) * c.length;
                const std::vector<float> line(first, first + c.length);
                const auto expected =
                    static_cast<float>(reduceReference(op, std::vector<double>(line.begin(), line.end())));
                EXPECT_TRUE(within(byRows[k], expected, {1e-6, 1e-6})) << byRows[k] << " vs " << expected;
                EXPECT_TRUE(within(byColumns[k], expected, {1e-6, 1e-6})) << byColumns[k] << " vs " << expected;
            }
        }
    }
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

// Along every axis of a rank-4 tensor, the outputs of the inner axes walked from their strides.
TEST(CoremlReduceKernels, ArgExtremesAlongEachAxisOfARank4Tensor) {
    const Shape shape{3, 4, 2, 5};
    const auto x = valuesFor(shape, 51, -1, 1);
    for (int64_t axis = 0; axis < 4; ++axis) {
        const auto a = static_cast<size_t>(axis);
        Shape kept = shape;
        kept.erase(kept.begin() + axis);
        std::vector<int32_t> greatest(static_cast<size_t>(countOf(kept))), least(greatest.size());
        argExtremeFloat(true, x.data(), shape, axis, greatest.data());
        argExtremeFloat(false, x.data(), shape, axis, least.data());
        for (size_t k = 0; k < greatest.size(); ++k) {
            auto at = coordinates(static_cast<int64_t>(k), kept);
            at.insert(at.begin() + axis, 0);
            std::vector<float> line;
            for (at[a] = 0; at[a] < shape[a]; ++at[a]) {
                int64_t i = 0;
                for (size_t d = 0; d < at.size(); ++d) i = i * shape[d] + at[d];
                line.push_back(x[static_cast<size_t>(i)]);
            }
            EXPECT_EQ(greatest[k], std::max_element(line.begin(), line.end()) - line.begin()) << axis << " " << k;
            EXPECT_EQ(least[k], std::min_element(line.begin(), line.end()) - line.begin()) << axis << " " << k;
        }
    }
}

// Long sums: a preprocessor's normalisation over an hour of frames sums tens of millions of terms. One
// input of 3·10^7 values in [-0.5, 1.5) serves every row (its prefixes for the shorter ones), built once
// for the suite: 120 MB.
class CoremlLongReductions : public ::testing::Test {
protected:
    static constexpr int64_t kLongest = 30'000'000;
    static void SetUpTestSuite() { input_ = new std::vector<float>(valuesFor({kLongest}, 61, -0.5f, 1.5f)); }
    static void TearDownTestSuite() {
        delete input_;
        input_ = nullptr;
    }
    static const std::vector<float>& input() { return *input_; }

private:
    static inline std::vector<float>* input_ = nullptr;
};

// Each summing reduction over 10^3, 10^6 and 3·10^7 terms, along the contiguous last axis and down the
// columns of [10^6, 3] and of [250000, 64] (side by side, taken in strips), within 1e-6 relative of a
// double reference. An fp32 total stops growing past 2^24 times its terms and drifts long before.
TEST_F(CoremlLongReductions, SumsOfMillionsOfTermsMatchADoubleReference) {
    struct LongCase {
        Shape shape;
        std::vector<int64_t> axes;
    };
    const LongCase cases[] = {
        {{1000}, {0}}, {{1'000'000}, {0}}, {{kLongest}, {0}}, {{1'000'000, 3}, {0}}, {{250'000, 64}, {0}}};
    const ReduceOp ops[] = {ReduceOp::sum,    ReduceOp::mean,   ReduceOp::sumSquare, ReduceOp::l1Norm,
                            ReduceOp::l2Norm, ReduceOp::logSum, ReduceOp::logSumExp};
    const float* x = input().data();
    for (const LongCase& c : cases) {
        SCOPED_TRACE(shapeName(c.shape));
        // The terms of output k are x[k], x[k + step], …
        const int64_t outputs = c.shape.size() == 1 ? 1 : c.shape[1];
        const int64_t terms = c.shape[0];
        std::vector<std::vector<float>> got;
        for (ReduceOp op : ops) {
            got.emplace_back(static_cast<size_t>(outputs));
            reduceFloat(op, x, c.shape, c.axes, got.back().data());
        }
        for (int64_t k = 0; k < outputs; ++k) {
            double sum = 0, squares = 0, magnitudes = 0, largest = -INFINITY;
            for (int64_t i = 0; i < terms; ++i) {
                const double v = x[i * outputs + k];
                sum += v;
                squares += v * v;
                magnitudes += std::fabs(v);
                largest = std::max(largest, v);
            }
            double exps = 0;
            for (int64_t i = 0; i < terms; ++i) exps += std::exp(x[i * outputs + k] - largest);
            const double want[] = {
                sum,           sum / static_cast<double>(terms), squares, magnitudes, std::sqrt(squares),
                std::log(sum), largest + std::log(exps)};
            for (size_t o = 0; o < std::size(ops); ++o)
                EXPECT_TRUE(within(got[o][static_cast<size_t>(k)], want[o], {0, 1e-6}))
                    << "op " << o << " output " << k;
        }
    }
}

// A reduction walks its input: a whole-input mean and arg-max of the 120 MB input grow a child by far
// less than the 240 MB that tables of its element offsets took.
TEST_F(CoremlLongReductions, AReductionBuildsNothingTheSizeOfItsInput) {
    using namespace std::chrono_literals;
    const std::vector<float>& x = input();
    double sum = 0;
    for (float v : x) sum += v;
    const auto largest = static_cast<int32_t>(std::max_element(x.begin(), x.end()) - x.begin());
    const testsupport::ChildOutcome outcome = testsupport::runInChild(
        [&] {
            float mean = 0;
            reduceFloat(ReduceOp::mean, x.data(), {kLongest}, {}, &mean);
            int32_t at = -1;
            argExtremeFloat(true, x.data(), {kLongest}, 0, &at);
            return within(mean, sum / static_cast<double>(kLongest), {0, 1e-6}) && at == largest ? 0 : 1;
        },
        {.residentGrowthBytes = int64_t{64} << 20, .timeout = 120s});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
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
        {{2, 3, 8}, {-1}, true},   {{2, 3, 4}, {1, 2}, true}, {{4, 5}, {0}, false},         {{2, 6}, {}, true},
        {{3, 2, 4}, {0, 2}, true}, {{1, 16}, {1}, false},     {{2, 3, 2, 4}, {2, 0}, true},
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

#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>

namespace {

using namespace coreml::runtime::kernels;
using namespace kerneltest;

// The parameters of the rows that take them.
constexpr double kUnaryAlpha = 0.25;
constexpr double kUnaryBeta = 1.5;

double sigmoidReference(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct UnaryCase {
    const char* name;
    UnaryOp op;
    double (*reference)(double);
    float lo, hi;
    Tolerance tolerance;
    float alpha = 0.0f, beta = 0.0f;
};

// Each op over 64 values of its domain against the definition in double. Tolerances per row: 2e-6
// relative for the functions the C library gives within an ulp or two; absolute terms where the result
// passes near 0 (cancellation is in the definition, not the computation).
TEST(CoremlUnaryKernels, EachOpFollowsItsDefinition) {
    const UnaryCase cases[] = {
        {"abs", UnaryOp::abs, [](double x) { return std::fabs(x); }, -3, 3, {0, 0}},
        {"acos", UnaryOp::acos, [](double x) { return std::acos(x); }, -0.99f, 0.99f, {1e-6, 2e-6}},
        {"asin", UnaryOp::asin, [](double x) { return std::asin(x); }, -0.99f, 0.99f, {1e-6, 2e-6}},
        {"atan", UnaryOp::atan, [](double x) { return std::atan(x); }, -5, 5, {1e-7, 2e-6}},
        {"atanh", UnaryOp::atanh, [](double x) { return std::atanh(x); }, -0.9f, 0.9f, {1e-7, 2e-6}},
        {"ceil", UnaryOp::ceil, [](double x) { return std::ceil(x); }, -3, 3, {0, 0}},
        {"cos", UnaryOp::cos, [](double x) { return std::cos(x); }, -4, 4, {1e-7, 2e-6}},
        {"cosh", UnaryOp::cosh, [](double x) { return std::cosh(x); }, -4, 4, {0, 2e-6}},
        {"erf", UnaryOp::erf, [](double x) { return std::erf(x); }, -3, 3, {1e-7, 2e-6}},
        {"exp", UnaryOp::exp, [](double x) { return std::exp(x); }, -8, 8, {0, 2e-6}},
        {"exp2", UnaryOp::exp2, [](double x) { return std::exp2(x); }, -8, 8, {0, 2e-6}},
        {"floor", UnaryOp::floor, [](double x) { return std::floor(x); }, -3, 3, {0, 0}},
        {"sign", UnaryOp::sign, [](double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }, -3, 3, {0, 0}},
        {"sin", UnaryOp::sin, [](double x) { return std::sin(x); }, -4, 4, {1e-7, 2e-6}},
        {"sinh", UnaryOp::sinh, [](double x) { return std::sinh(x); }, -4, 4, {1e-7, 2e-6}},
        {"sqrt", UnaryOp::sqrt, [](double x) { return std::sqrt(x); }, 0, 9, {0, 1e-6}},
        {"square", UnaryOp::square, [](double x) { return x * x; }, -3, 3, {0, 1e-6}},
        {"tan", UnaryOp::tan, [](double x) { return std::tan(x); }, -1.4f, 1.4f, {1e-7, 4e-6}},
        {"tanh", UnaryOp::tanh, [](double x) { return std::tanh(x); }, -5, 5, {1e-7, 2e-6}},
        {"inverse", UnaryOp::inverse, [](double x) { return 1.0 / (x + kUnaryAlpha); }, 0.1f, 4, {0, 1e-6}, 0.25f},
        {"log", UnaryOp::log, [](double x) { return std::log(x + kUnaryAlpha); }, 0.1f, 9, {1e-7, 2e-6}, 0.25f},
        {"rsqrt", UnaryOp::rsqrt, [](double x) { return 1.0 / std::sqrt(x + kUnaryAlpha); }, 0, 9, {0, 2e-6}, 0.25f},
        {"clip", UnaryOp::clip, [](double x) { return std::min(std::max(x, -1.0), 2.0); }, -3, 3, {0, 0}, -1, 2},
        {"threshold", UnaryOp::threshold, [](double x) { return std::max(x, 0.5); }, -3, 3, {0, 0}, 0.5f},
        {"relu", UnaryOp::relu, [](double x) { return std::max(x, 0.0); }, -3, 3, {0, 0}},
        {"relu6", UnaryOp::relu6, [](double x) { return std::min(std::max(x, 0.0), 6.0); }, -3, 9, {0, 0}},
        {"leaky_relu",
         UnaryOp::leakyRelu,
         [](double x) { return x >= 0 ? x : kUnaryAlpha * x; },
         -3,
         3,
         {0, 1e-7},
         0.25f},
        {"elu",
         UnaryOp::elu,
         [](double x) { return x > 0 ? x : kUnaryBeta * (std::exp(x) - 1); },
         -5,
         3,
         {1e-7, 2e-6},
         1.5f},
        {"sigmoid", UnaryOp::sigmoid, sigmoidReference, -20, 20, {1e-7, 2e-6}},
        {"sigmoid_hard",
         UnaryOp::sigmoidHard,
         [](double x) { return std::min(std::max(kUnaryAlpha * x + kUnaryBeta, 0.0), 1.0); },
         -9,
         3,
         {1e-7, 1e-6},
         0.25f,
         1.5f},
        {"silu", UnaryOp::silu, [](double x) { return x * sigmoidReference(x); }, -20, 20, {1e-7, 2e-6}},
        {"softplus", UnaryOp::softplus, [](double x) { return std::log(1.0 + std::exp(x)); }, -30, 30, {1e-7, 2e-6}},
        {"softsign", UnaryOp::softsign, [](double x) { return x / (1 + std::fabs(x)); }, -9, 9, {1e-7, 1e-6}},
        {"scaled_tanh",
         UnaryOp::scaledTanh,
         [](double x) { return kUnaryAlpha * std::tanh(kUnaryBeta * x); },
         -3,
         3,
         {1e-7, 2e-6},
         0.25f,
         1.5f},
        {"linear_activation",
         UnaryOp::linearActivation,
         [](double x) { return kUnaryAlpha * x + kUnaryBeta; },
         -3,
         3,
         {1e-7, 1e-6},
         0.25f,
         1.5f},
        {"clamped_relu",
         UnaryOp::clampedRelu,
         [](double x) { return std::min(kUnaryBeta, x >= 0 ? x : kUnaryAlpha * x); },
         -3,
         3,
         {0, 1e-7},
         0.25f,
         1.5f},
        {"thresholded_relu",
         UnaryOp::thresholdedRelu,
         [](double x) { return x >= 0.5 ? x : 0.0; },
         -3,
         3,
         {0, 0},
         0.5f},
        {"gelu EXACT",
         UnaryOp::geluExact,
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); },
         -6,
         6,
         {1e-7, 2e-6}},
        {"gelu TANH_APPROXIMATION",
         UnaryOp::geluTanh,
         [](double x) {
             return 0.5 * x * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)));
         },
         -6,
         6,
         {1e-7, 2e-6}},
        {"gelu SIGMOID_APPROXIMATION",
         UnaryOp::geluSigmoid,
         [](double x) { return x * sigmoidReference(1.702 * x); },
         -6,
         6,
         {1e-7, 2e-6}},
    };
    const Shape shape{64};
    for (const UnaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto x = valuesFor(shape, 3, c.lo, c.hi);
        std::vector<float> out(x.size());
        unaryFloat(c.op, x.data(), out.data(), 64, c.alpha, c.beta);
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_TRUE(within(out[i], c.reference(x[i]), c.tolerance)) << "x = " << x[i];
    }
}

TEST(CoremlUnaryKernels, RoundGoesToEvenAndExtremesStayFinite) {
    const std::vector<float> ties{-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 2.4f};
    std::vector<float> out(ties.size());
    unaryFloat(UnaryOp::round, ties.data(), out.data(), static_cast<int64_t>(ties.size()));
    EXPECT_EQ(out, (std::vector<float>{-2, -2, -0, 0, 2, 2, 2}));

    // Where a naive formula overflows or cancels: ln(1 + e^x), σ(x) and x·σ(x) at ±100 and ±1000.
    const std::vector<float> far{-1000.0f, -100.0f, 100.0f, 1000.0f};
    std::vector<float> softplus(4), sigmoid(4), silu(4);
    unaryFloat(UnaryOp::softplus, far.data(), softplus.data(), 4);
    unaryFloat(UnaryOp::sigmoid, far.data(), sigmoid.data(), 4);
    unaryFloat(UnaryOp::silu, far.data(), silu.data(), 4);
    EXPECT_EQ(softplus, (std::vector<float>{0.0f, std::exp(-100.0f), 100.0f, 1000.0f}));
    EXPECT_EQ(sigmoid, (std::vector<float>{0.0f, std::exp(-100.0f), 1.0f, 1.0f}));
    EXPECT_EQ(silu[2], 100.0f);
    EXPECT_EQ(silu[0], -0.0f);
}

TEST(CoremlUnaryKernels, NaNPropagatesThroughReluAndClip) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (UnaryOp op : {UnaryOp::relu, UnaryOp::relu6, UnaryOp::clip, UnaryOp::threshold, UnaryOp::clampedRelu,
                       UnaryOp::sigmoidHard, UnaryOp::sign, UnaryOp::softplus}) {
        float out = 0.0f;
        unaryFloat(op, &nan, &out, 1, -1.0f, 1.0f);
        EXPECT_TRUE(std::isnan(out)) << static_cast<int>(op);
    }
}

TEST(CoremlUnaryKernels, LogicalNotFlips) {
    const std::vector<uint8_t> x{0, 1, 1, 0};
    std::vector<uint8_t> out(4);
    logicalNot(x.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 0, 1}));
}

// Per-channel activations over [N, C, *D] of ranks 3 to 5; exact for prelu, 2e-6 relative for softplus.
TEST(CoremlUnaryKernels, PerChannelActivationsUseAxisOne) {
    for (const Shape& shape : {Shape{2, 3, 4}, Shape{1, 3, 2, 5}, Shape{2, 3, 1, 2, 2}}) {
        SCOPED_TRACE(shapeName(shape));
        const auto x = valuesFor(shape, 5, -20, 20);
        const std::vector<float> alpha{0.5f, -2.0f, 3.0f};
        const std::vector<float> beta{1.0f, 0.25f, -1.5f};
        std::vector<float> pOut(x.size()), sOut(x.size());
        prelu(x.data(), shape, alpha.data(), pOut.data());
        softplusParametric(x.data(), shape, alpha.data(), beta.data(), sOut.data());
        for (size_t i = 0; i < x.size(); ++i) {
            const auto c = static_cast<size_t>(coordinates(static_cast<int64_t>(i), shape)[1]);
            const double v = x[i];
            ASSERT_TRUE(within(pOut[i], v >= 0 ? v : alpha[c] * v, {0, 1e-7}));
            ASSERT_TRUE(within(sOut[i], alpha[c] * std::log1p(std::exp(beta[c] * v)), {1e-7, 2e-6}));
        }
    }
}

// Softmax along each axis, large values included (1e3: the maximum is subtracted first); 1e-6 relative.
TEST(CoremlUnaryKernels, SoftmaxAlongAnAxisSubtractsTheMaximum) {
    struct SoftmaxCase {
        Shape shape;
        int64_t axis;
        float scale;
    };
    const SoftmaxCase cases[] = {
        {{7}, 0, 1}, {{3, 5}, 1, 1}, {{3, 5}, 0, 1}, {{2, 3, 4}, 1, 300}, {{2, 1, 4}, 2, 1000}};
    for (const SoftmaxCase& c : cases) {
        SCOPED_TRACE(shapeName(c.shape) + " axis " + std::to_string(c.axis));
        const auto x = valuesFor(c.shape, 9, -c.scale, c.scale);
        std::vector<float> out(x.size());
        softmax(x.data(), c.shape, c.axis, out.data());
        for (size_t i = 0; i < x.size(); ++i) {
            auto at = coordinates(static_cast<int64_t>(i), c.shape);
            double largest = -INFINITY;
            for (int64_t j = 0; j < c.shape[static_cast<size_t>(c.axis)]; ++j) {
                at[static_cast<size_t>(c.axis)] = j;
                int64_t k = 0;
                for (size_t d = 0; d < at.size(); ++d) k = k * c.shape[d] + at[d];
                largest = std::max(largest, static_cast<double>(x[static_cast<size_t>(k)]));
            }
            double sum = 0;
            for (int64_t j = 0; j < c.shape[static_cast<size_t>(c.axis)]; ++j) {
                at[static_cast<size_t>(c.axis)] = j;
                int64_t k = 0;
                for (size_t d = 0; d < at.size(); ++d) k = k * c.shape[d] + at[d];
                sum += std::exp(x[static_cast<size_t>(k)] - largest);
            }
            ASSERT_TRUE(within(out[i], std::exp(x[i] - largest) / sum, {1e-9, 1e-6}));
        }
    }
    const std::vector<float> withNaN{1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, 3.0f};
    std::vector<float> out(4);
    softmax(withNaN.data(), {2, 2}, 1, out.data());
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    EXPECT_TRUE(within(out[2] + out[3], 1.0, {1e-7, 0}));
}

// The element-wise passes, softmax, the normalisations and the reductions cut their outputs into ranges
// (broadcast rows cut inside too) that run on the pool or in order on the caller: the same bits as one uncut
// pass, for shapes whose ranges fall anywhere, and with the pool the ranges do leave the calling thread.
TEST(CoremlElementwiseKernels, PassesGiveTheSameBitsHoweverTheyAreSpread) {
    struct SpreadCase {
        const char* name;
        Shape shape;  // of the output
        std::function<void(float*)> run;
    };
    const Shape wide{3, 5, 9};  // 135 elements: eight ranges of 17 cut rows of 9
    const auto x = valuesFor(wide, 41, -6, 6);
    const auto y = valuesFor({5, 1}, 42, -2, 2);
    const auto gamma = valuesFor({9}, 43, 0.5f, 1.5f), beta = valuesFor({9}, 44, -1, 1);
    const auto variance = valuesFor({5}, 45, 0.5f, 2.0f);
    std::vector<uint8_t> cond(x.size());
    for (size_t i = 0; i < cond.size(); ++i) cond[i] = static_cast<uint8_t>(x[i] > 0);
    const std::vector<int64_t> last{2}, middle{1}, outer{0, 2};
    const SpreadCase cases[] = {
        {"add broadcast", wide, [&](float* o) { binaryFloat(BinaryOp::add, x.data(), wide, y.data(), {5, 1}, o); }},
        {"pow broadcast", wide, [&](float* o) { binaryFloat(BinaryOp::pow, y.data(), {5, 1}, x.data(), wide, o); }},
        {"select", wide,
         [&](float* o) { selectElements(cond.data(), wide, x.data(), wide, y.data(), {5, 1}, o, 4); }},
        {"silu", wide, [&](float* o) { unaryFloat(UnaryOp::silu, x.data(), o, countOf(wide)); }},
        {"relu", wide, [&](float* o) { unaryFloat(UnaryOp::relu, x.data(), o, countOf(wide)); }},
        {"softmax last axis", wide, [&](float* o) { softmax(x.data(), wide, 2, o); }},
        {"softmax middle axis", wide, [&](float* o) { softmax(x.data(), wide, 1, o); }},
        {"layer_norm last axis", wide,
         [&](float* o) { layerNorm(x.data(), wide, last, gamma.data(), beta.data(), 1e-5f, o); }},
        {"layer_norm middle axis", wide, [&](float* o) { layerNorm(x.data(), wide, middle, nullptr, nullptr, 1e-5f, o); }},
        {"layer_norm outer axes", wide, [&](float* o) { layerNorm(x.data(), wide, outer, nullptr, nullptr, 1e-5f, o); }},
        {"batch_norm", wide,
         [&](float* o) {
             batchNorm(x.data(), wide, y.data(), variance.data(), variance.data(), y.data(), 1e-5f, o);
         }},
        {"instance_norm", wide,
         [&](float* o) { instanceNorm(x.data(), wide, variance.data(), y.data(), 1e-5f, o); }},
        {"reduce_sum last axis", {3, 5}, [&](float* o) { reduceFloat(ReduceOp::sum, x.data(), wide, last, o); }},
        {"reduce_mean middle axis", {3, 9}, [&](float* o) { reduceFloat(ReduceOp::mean, x.data(), wide, middle, o); }},
        {"reduce_l2_norm middle axis", {3, 9},
         [&](float* o) { reduceFloat(ReduceOp::l2Norm, x.data(), wide, middle, o); }},
        {"reduce_log_sum_exp outer axes", {5},
         [&](float* o) { reduceFloat(ReduceOp::logSumExp, x.data(), wide, outer, o); }},
        {"reduce_max outer axes", {5}, [&](float* o) { reduceFloat(ReduceOp::max, x.data(), wide, outer, o); }},
    };
    const auto sameBits = [](const std::vector<float>& p, const std::vector<float>& q) {
        return std::equal(p.begin(), p.end(), q.begin(),
                          [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); });
    };
    for (const SpreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> first(static_cast<size_t>(countOf(c.shape)), 99.0f);
        c.run(first.data());
        for (const bool pool : {false, true})
            for (const bool forced : {false, true}) {
                const KernelThreads threads(pool);
                std::optional<ForceKernelSplitting> force;
                if (forced) force.emplace();
                const int64_t before = kernelRangesOffCallingThread();
                std::vector<float> out(first.size(), 99.0f);
                c.run(out.data());
                EXPECT_TRUE(sameBits(out, first)) << "pool " << pool << ", forced " << forced;
                if (!pool) EXPECT_EQ(kernelRangesOffCallingThread(), before);
            }
    }
    // Eight ranges of a fixture this small on the pool: some of them run on the other threads. On a
    // busy host the calling thread may take every range for a long while before a worker is
    // scheduled, so the attempts are bounded by a generous wall-clock budget, not by a count.
    if (platform::processCpuCount() > 1) {
        const KernelThreads threads(true);
        const ForceKernelSplitting force;
        const int64_t before = kernelRangesOffCallingThread();
        std::vector<float> out(x.size());
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kernelRangesOffCallingThread() == before && std::chrono::steady_clock::now() < giveUp)
            unaryFloat(UnaryOp::silu, x.data(), out.data(), countOf(wide));
        EXPECT_GT(kernelRangesOffCallingThread(), before);
    }
}

}  // namespace

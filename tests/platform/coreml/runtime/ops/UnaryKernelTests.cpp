#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/VectorWidth.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>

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

// Floats in the order of their values as integers: the distance of two is the floats between them (0 and
// −0 meet).
int64_t orderedBits(float v) {
    const auto bits = std::bit_cast<int32_t>(v);
    return bits < 0 ? int64_t{std::numeric_limits<int32_t>::min()} - bits : bits;
}
// Units in the last place from `got` to the reference rounded to float; NaN only matches NaN.
int64_t ulpsFrom(float got, double want) {
    if (std::isnan(want) || std::isnan(got))
        return std::isnan(want) && std::isnan(got) ? 0 : std::numeric_limits<int64_t>::max();
    return std::abs(orderedBits(got) - orderedBits(static_cast<float>(want)));
}

// Where the exponentials break: NaN, the infinities and zeros, results below the normal range (x under
// about −87.3) and under the smallest denormal (about −103.97), the largest float's logarithm (88.72),
// magnitudes far beyond, denormal inputs, tanh's switch from its polynomial (|x| = 0.625) and its worst
// place (1.2339), and sweeps between.
std::vector<float> awkwardExponents() {
    const float inf = std::numeric_limits<float>::infinity();
    const float largest = std::numeric_limits<float>::max();
    std::vector<float> v{std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::quiet_NaN(),
                         inf,
                         -inf,
                         0.0f,
                         -0.0f,
                         largest,
                         -largest,
                         1e30f,
                         -1e30f,
                         1e-40f,
                         -1e-40f,
                         1e-30f,
                         -1e-30f,
                         88.0f,
                         88.5f,
                         88.7228f,
                         std::nextafter(88.7228394f, 0.0f),
                         88.7228394f,
                         88.73f,
                         89.0f,
                         89.5f,
                         -87.0f,
                         -87.3365f,
                         -88.0f,
                         -88.7228f,
                         -100.0f,
                         -103.5f,
                         -103.9721f,
                         -103.98f,
                         -104.0f,
                         std::nextafter(-104.0f, 0.0f),
                         -104.5f,
                         -110.0f,
                         -1e4f,
                         0.625f,
                         std::nextafter(0.625f, 0.0f),
                         -0.625f,
                         1.23389f,
                         -0.3f,
                         2.5f};
    for (int i = 0; i <= 400; ++i) v.push_back(-106.0f + 0.4891f * static_cast<float>(i));
    for (int i = 0; i <= 100; ++i) v.push_back(-1.5f + 0.02987f * static_cast<float>(i));
    for (int k = 1; k <= 64; ++k) {
        const float magnitude = std::exp2(-0.125f * static_cast<float>(k));
        v.push_back(1.0137f * magnitude);
        v.push_back(-0.9871f * magnitude);
    }
    return v;
}

struct WideCase {
    const char* name;
    UnaryOp op;
    double (*reference)(double);
    int64_t ulps;
    // Where σ(x) is below the normal range its denormal has few bits: x·σ(x) is then within two of its
    // units (|x|·2⁻¹⁴⁸) instead.
    bool denormalFactor = false;
};

// The exponentials and the activations built on them on every vector width the processor runs, over the
// awkward inputs, at every start from 0 to 3 floats past an aligned one and at lengths that leave every
// tail: within the stated ulps of the definition in double (the worst over every float of |x| ≤ 110; past
// 12 tanh is ±1), and
// the same bits on every width.
TEST(CoremlUnaryKernels, ExponentialsKeepTheirUlpsOnEveryVectorWidth) {
    const WideCase cases[] = {
        {"exp", UnaryOp::exp, [](double x) { return std::exp(x); }, 1},
        {"sigmoid", UnaryOp::sigmoid, sigmoidReference, 2},
        {"silu", UnaryOp::silu, [](double x) { return x * sigmoidReference(x); }, 3, true},
        {"tanh", UnaryOp::tanh, [](double x) { return std::tanh(x); }, 2},
    };
    const std::vector<float> values = awkwardExponents();
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> first;
        for (const VectorWidth width : runnableVectorWidths()) {
            SCOPED_TRACE("width " + std::to_string(static_cast<int>(width)));
            const ForceVectorWidth force(width);
            for (size_t start = 0; start < 4; ++start)
                for (size_t length : {size_t{1}, size_t{15}, size_t{17}, size_t{33}, values.size() - start}) {
                    std::vector<float> in(start + length + 1, 7.0f);
                    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(start), length, in.begin() + start);
                    std::vector<float> out(in.size(), 7.0f);
                    unaryFloat(c.op, in.data() + start, out.data() + start, static_cast<int64_t>(length));
                    EXPECT_EQ(out.back(), 7.0f) << "written past the end";
                    for (size_t i = start; i < start + length; ++i) {
                        const float x = in[i];
                        const double want = c.reference(x);
                        const bool denormalSide =
                            c.denormalFactor && std::fabs(want / x) < std::numeric_limits<float>::min();
                        if (denormalSide)
                            ASSERT_LE(std::fabs(out[i] - want), std::fabs(x) * 0x1p-148) << "x = " << x;
                        else
                            ASSERT_LE(ulpsFrom(out[i], want), c.ulps)
                                << "x = " << x << ", got " << out[i] << ", want " << want;
                    }
                    if (start == 0 && length == values.size()) {
                        out.resize(length);
                        if (first.empty()) first = out;
                        ASSERT_EQ(std::memcmp(out.data(), first.data(), length * sizeof(float)), 0);
                    }
                }
        }
    }
}

// A float drawn over the whole of the type: a NaN of either sign and any payload (signalling ones too), an
// infinity or a zero of either sign, a subnormal, or a magnitude whose exponent is drawn across every
// normal one or across the exponentials' own range, of either sign.
float drawnFloat(std::mt19937_64& draw) {
    const uint32_t sign = static_cast<uint32_t>(draw() & 1) << 31;
    const uint64_t kind = draw() % 10;
    if (kind == 0) return std::bit_cast<float>(sign | 0x7f800000u | static_cast<uint32_t>(1 + draw() % 0x7fffffu));
    if (kind == 1) return std::bit_cast<float>(sign | (draw() % 2 == 0 ? 0x7f800000u : 0u));
    if (kind == 2) return std::bit_cast<float>(sign | static_cast<uint32_t>(1 + draw() % 0x7fffffu));
    const float magnitude = kind < 6 ? std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(draw),
                                                  std::uniform_int_distribution<int>(-126, 127)(draw))
                                     : std::uniform_real_distribution<float>(0.0f, 120.0f)(draw);
    return sign != 0 ? -magnitude : magnitude;
}

// Every unary op and softmax along the last axis on every vector width, over values drawn from a seed
// (VOCALITH_WIDTH_SWEEP_SEED; VOCALITH_WIDTH_SWEEP_ROUNDS draws more), at a drawn start and length and
// with drawn parameters: the same bits on every width, a NaN's sign and payload too, and nothing written
// past the end.
TEST(CoremlUnaryKernels, EveryWidthGivesTheSameBitsOnDrawnValues) {
    const char* seedText = std::getenv("VOCALITH_WIDTH_SWEEP_SEED");
    const uint64_t seed = seedText != nullptr
                              ? std::strtoull(seedText, nullptr, 10)
                              : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const char* roundsText = std::getenv("VOCALITH_WIDTH_SWEEP_ROUNDS");
    const int64_t rounds = roundsText != nullptr ? std::max<int64_t>(1, std::atoll(roundsText)) : 24;
    std::printf("width sweep: seed %llu (VOCALITH_WIDTH_SWEEP_SEED repeats it)\n",
                static_cast<unsigned long long>(seed));
    std::mt19937_64 draw(seed);
    const std::vector<VectorWidth> widths = runnableVectorWidths();
    for (int64_t round = 0; round < rounds; ++round) {
        const auto start = static_cast<size_t>(draw() % 4);
        const auto length = static_cast<size_t>(std::uniform_int_distribution<int>(1, 300)(draw));
        std::vector<float> in(start + length + 1);
        for (float& v : in) v = drawnFloat(draw);
        const float alpha = std::uniform_real_distribution<float>(-3.0f, 3.0f)(draw);
        const float beta = std::uniform_real_distribution<float>(-3.0f, 3.0f)(draw);
        const int64_t group = std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(length))(draw);
        // Each op by its number (the last is softmax over groups of `group`), its output on each width.
        for (int op = 0; op <= static_cast<int>(UnaryOp::geluSigmoid) + 1; ++op) {
            const bool isSoftmax = op > static_cast<int>(UnaryOp::geluSigmoid);
            std::vector<float> first;
            for (const VectorWidth width : widths) {
                const ForceVectorWidth force(width);
                std::vector<float> out(in.size(), 7.0f);
                const auto n = static_cast<int64_t>(length);
                if (isSoftmax)
                    softmax(in.data() + start, {n / group, group}, 1, out.data() + start);
                else
                    unaryFloat(static_cast<UnaryOp>(op), in.data() + start, out.data() + start, n, alpha, beta);
                const size_t written = isSoftmax ? start + static_cast<size_t>(n / group * group) : start + length;
                ASSERT_EQ(std::bit_cast<uint32_t>(out[written]), std::bit_cast<uint32_t>(7.0f))
                    << "op " << op << " wrote past the end; seed " << seed;
                if (first.empty()) {
                    first = out;
                    continue;
                }
                for (size_t i = start; i < written; ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(first[i]))
                        << "op " << op << " (" << (isSoftmax ? "softmax" : "unary") << "), width "
                        << static_cast<int>(width) << ", x = " << in[i] << " (bits " << std::hex
                        << std::bit_cast<uint32_t>(in[i]) << "), " << out[i] << " against " << first[i] << std::dec
                        << "; alpha " << alpha << ", beta " << beta << ", seed " << seed << ", round " << round;
            }
        }
    }
}

// Softmax along the last axis on every vector width, over groups that mix the awkward inputs with ordinary
// values, at lengths that leave every tail and from a start one float past an aligned one. The reference
// follows the definition in double from the fp32 differences x − max (the subtraction is the definition's
// own, in the tensor's precision): the exponential's ulp, one rounding per add of a lane's sum and of the
// merges, and the quotient's.
TEST(CoremlUnaryKernels, SoftmaxKeepsItsUlpsOnEveryVectorWidth) {
    const std::vector<float> awkward = awkwardExponents();
    for (const int64_t n : {int64_t{1}, int64_t{7}, int64_t{16}, int64_t{17}, int64_t{40}, int64_t{257}}) {
        SCOPED_TRACE("groups of " + std::to_string(n));
        const int64_t groups = 24;
        // Group g draws its values from [-30·(g % 5), 1.25·(g % 5)) and takes one awkward value in every
        // third place from a point that moves with g, so that specials fall in the lanes' bodies and in
        // their tails; every fourth group keeps only ordinary values.
        std::vector<float> x = valuesFor({groups * n + 1}, 17, -120.0f, 5.0f);
        for (int64_t g = 0; g < groups; ++g)
            for (int64_t i = 0; i < n; ++i) {
                float& v = x[static_cast<size_t>(1 + g * n + i)];
                v = v * static_cast<float>(g % 5) / 4.0f;
                if ((i + g) % 3 == 0 && g % 4 != 0)
                    v = awkward[static_cast<size_t>((g * 7 + i) % static_cast<int64_t>(awkward.size()))];
            }
        std::vector<float> first;
        for (const VectorWidth width : runnableVectorWidths()) {
            SCOPED_TRACE("width " + std::to_string(static_cast<int>(width)));
            const ForceVectorWidth force(width);
            std::vector<float> out(x.size() + 1, 7.0f);
            softmax(x.data() + 1, {groups, n}, 1, out.data() + 1);
            EXPECT_EQ(out.front(), 7.0f);
            EXPECT_EQ(out.back(), 7.0f);
            for (int64_t g = 0; g < groups; ++g) {
                const float* in = x.data() + 1 + g * n;
                float largest = -std::numeric_limits<float>::infinity();
                bool nan = false;
                for (int64_t i = 0; i < n; ++i) {
                    largest = std::max(largest, in[i]);
                    nan = nan || std::isnan(in[i]);
                }
                double sum = 0.0;
                for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(in[i] - largest));
                const int64_t allowed = 2 + (n + 15) / 16 + 4;
                for (int64_t i = 0; i < n; ++i) {
                    const float got = out[static_cast<size_t>(1 + g * n + i)];
                    const double want = nan ? NAN : std::exp(static_cast<double>(in[i] - largest)) / sum;
                    ASSERT_LE(ulpsFrom(got, want), allowed)
                        << "group " << g << ", x = " << in[i] << ", got " << got << ", want " << want;
                }
            }
            out.resize(x.size());
            if (first.empty()) first = out;
            ASSERT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0);
        }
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
                if (!pool) {
                    EXPECT_EQ(kernelRangesOffCallingThread(), before);
                }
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

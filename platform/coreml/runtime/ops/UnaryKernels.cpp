// Element-wise unary ops, activations and softmax over float.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/VectorWidth.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace coreml::runtime::kernels {

namespace {

VectorWidth widestVectorWidth() {
#if defined(__x86_64__)
    static const VectorWidth widest =
        __builtin_cpu_supports("avx512f")
            ? VectorWidth::avx512
            : (__builtin_cpu_supports("avx2") ? VectorWidth::avx2 : VectorWidth::baseline);
    return widest;
#else
    return VectorWidth::baseline;
#endif
}

// -1, or the width a ForceVectorWidth set.
std::atomic<int> forcedVectorWidth{-1};

}  // namespace

VectorWidth vectorWidth() {
    const int forced = forcedVectorWidth.load(std::memory_order_relaxed);
    return forced < 0 ? widestVectorWidth() : static_cast<VectorWidth>(forced);
}

std::vector<VectorWidth> runnableVectorWidths() {
    std::vector<VectorWidth> widths{VectorWidth::baseline};
    if (widestVectorWidth() >= VectorWidth::avx2) widths.push_back(VectorWidth::avx2);
    if (widestVectorWidth() >= VectorWidth::avx512) widths.push_back(VectorWidth::avx512);
    return widths;
}

ForceVectorWidth::ForceVectorWidth(VectorWidth width)
    : previous_(forcedVectorWidth.exchange(static_cast<int>(width), std::memory_order_relaxed)) {}
ForceVectorWidth::~ForceVectorWidth() { forcedVectorWidth.store(previous_, std::memory_order_relaxed); }

namespace {

// A pass's body is inlined into one function per width, each compiled for its own instruction set; `Wide`
// names the three and `run` picks one. The bodies must be branch-free and call nothing that is not inlined,
// or the wider functions run the baseline's code.
#if defined(__x86_64__)
#define VECTOR_WIDTH_AVX2 [[gnu::target("avx2")]]
#define VECTOR_WIDTH_AVX512 [[gnu::target("avx512f")]]
#else
#define VECTOR_WIDTH_AVX2
#define VECTOR_WIDTH_AVX512
#endif

// Stable for any x: the exponential is of −|x| only. A NaN goes in as itself, not as −|NaN|, so that it
// keeps its sign through every step: x·σ(x) then multiplies one NaN by itself, where two NaNs of unlike
// signs would give whichever operand the compiler put first, one order on one vector width and the other
// on another.
float stableSigmoid(float x) {
    const float e = expNonPositive(x > 0.0f ? -x : x);
    const float numerator = x >= 0.0f ? 1.0f : e;
    return numerator / (1.0f + e);
}
// tanh x within 2 ulp, NaN kept, without a branch or a call so that its loops vectorise: Cephes' tanhf
// polynomial below |x| = 0.625, where 1 − e^−2|x| would cancel, and (1 − e^−2|x|)/(1 + e^−2|x|) above.
float tanhFloat(float x) {
    const float a = std::fabs(x);
    const float e = expNonPositive(-2.0f * a);
    const float far = (1.0f - e) / (1.0f + e);
    const float z = a * a;
    float p = -5.70498872745e-3f;
    p = p * z + 2.06390887954e-2f;
    p = p * z - 5.37397155531e-2f;
    p = p * z + 1.33314422036e-1f;
    p = p * z - 3.33332819422e-1f;
    const float near = a + a * z * p;
    return std::copysign(a < 0.625f ? near : far, x);
}
// ln(1 + e^x) = max(x, 0) + ln(1 + e^-|x|): no overflow for large x, no loss for very negative x.
float stableSoftplus(float x) {
    if (std::isnan(x)) return x;
    return std::max(x, 0.0f) + std::log1p(std::exp(-std::fabs(x)));
}
// min(max(x, lo), hi) in that order (lo above hi gives hi), with NaN kept where std::max and std::min
// would drop it depending on the argument order.
float clampKeepNaN(float x, float lo, float hi) {
    if (std::isnan(x)) return x;
    const float raised = x < lo ? lo : x;
    return raised > hi ? hi : raised;
}

// out[i] = f(x[i]); `out` may be `x` (the same element is read, then written).
template <class F>
[[gnu::always_inline]] inline void mapBody(const float* x, float* out, int64_t n, const F& f) {
#pragma GCC ivdep
    for (int64_t i = 0; i < n; ++i) out[i] = f(x[i]);
}
template <class F>
void mapBaseline(const float* x, float* out, int64_t n, const F& f) {
    mapBody(x, out, n, f);
}
template <class F>
VECTOR_WIDTH_AVX2 void mapAvx2(const float* x, float* out, int64_t n, const F& f) {
    mapBody(x, out, n, f);
}
template <class F>
VECTOR_WIDTH_AVX512 void mapAvx512(const float* x, float* out, int64_t n, const F& f) {
    mapBody(x, out, n, f);
}

// Ranges of elements run on the pool when there are many; `out` may be `x`.
template <class F>
void mapElements(const float* x, float* out, int64_t count, F f, int64_t cost = kCostlyElement) {
    const VectorWidth width = vectorWidth();
    auto range = [&](int64_t begin, int64_t end) {
        switch (width) {
            case VectorWidth::avx512: return mapAvx512(x + begin, out + begin, end - begin, f);
            case VectorWidth::avx2: return mapAvx2(x + begin, out + begin, end - begin, f);
            case VectorWidth::baseline: return mapBaseline(x + begin, out + begin, end - begin, f);
        }
    };
    runParts(count, kernelParts(count * cost, count), range);
}

}  // namespace

void unaryFloat(UnaryOp op, const float* x, float* out, int64_t n, float alpha, float beta) {
    const float a = alpha;
    const float b = beta;
    switch (op) {
        case UnaryOp::abs: return mapElements(x, out, n, [](float v) { return std::fabs(v); }, kCheapElement);
        case UnaryOp::acos: return mapElements(x, out, n, [](float v) { return std::acos(v); });
        case UnaryOp::asin: return mapElements(x, out, n, [](float v) { return std::asin(v); });
        case UnaryOp::atan: return mapElements(x, out, n, [](float v) { return std::atan(v); });
        case UnaryOp::atanh: return mapElements(x, out, n, [](float v) { return std::atanh(v); });
        // A NaN comes out quiet on every width: the wider ones round with an instruction that quiets a
        // signalling one, where the baseline's rounding by hand would hand it on as it came.
        case UnaryOp::ceil:
            return mapElements(
                x, out, n, [](float v) { return std::isnan(v) ? v + v : std::ceil(v); }, kCheapElement);
        case UnaryOp::cos: return mapElements(x, out, n, [](float v) { return std::cos(v); });
        case UnaryOp::cosh: return mapElements(x, out, n, [](float v) { return std::cosh(v); });
        case UnaryOp::erf: return mapElements(x, out, n, [](float v) { return std::erf(v); });
        case UnaryOp::exp: return mapElements(x, out, n, [](float v) { return expFloat(v); });
        case UnaryOp::exp2: return mapElements(x, out, n, [](float v) { return std::exp2(v); });
        case UnaryOp::floor:
            return mapElements(
                x, out, n, [](float v) { return std::isnan(v) ? v + v : std::floor(v); }, kCheapElement);
        // nearbyint under the default rounding mode: ties to even.
        case UnaryOp::round: return mapElements(x, out, n, [](float v) { return std::nearbyint(v); }, kCheapElement);
        case UnaryOp::sign:
            return mapElements(
                x, out, n, [](float v) { return std::isnan(v) ? v : (v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f)); },
                kCheapElement);
        case UnaryOp::sin: return mapElements(x, out, n, [](float v) { return std::sin(v); });
        case UnaryOp::sinh: return mapElements(x, out, n, [](float v) { return std::sinh(v); });
        case UnaryOp::sqrt: return mapElements(x, out, n, [](float v) { return std::sqrt(v); }, kCheapElement);
        case UnaryOp::square: return mapElements(x, out, n, [](float v) { return v * v; }, kCheapElement);
        case UnaryOp::tan: return mapElements(x, out, n, [](float v) { return std::tan(v); });
        case UnaryOp::tanh: return mapElements(x, out, n, [](float v) { return tanhFloat(v); });
        case UnaryOp::inverse: return mapElements(x, out, n, [a](float v) { return 1.0f / (v + a); }, kCheapElement);
        case UnaryOp::log: return mapElements(x, out, n, [a](float v) { return std::log(v + a); });
        case UnaryOp::rsqrt: return mapElements(x, out, n, [a](float v) { return 1.0f / std::sqrt(v + a); }, kCheapElement);
        case UnaryOp::clip: return mapElements(x, out, n, [a, b](float v) { return clampKeepNaN(v, a, b); }, kCheapElement);
        case UnaryOp::threshold:
            return mapElements(x, out, n, [a](float v) { return std::isnan(v) || v >= a ? v : a; }, kCheapElement);
        case UnaryOp::relu: return mapElements(x, out, n, [](float v) { return v < 0.0f ? 0.0f : v; }, kCheapElement);
        case UnaryOp::relu6: return mapElements(x, out, n, [](float v) { return clampKeepNaN(v, 0.0f, 6.0f); }, kCheapElement);
        case UnaryOp::leakyRelu: return mapElements(x, out, n, [a](float v) { return v >= 0.0f ? v : a * v; }, kCheapElement);
        case UnaryOp::elu: return mapElements(x, out, n, [a](float v) { return v > 0.0f ? v : a * std::expm1(v); });
        case UnaryOp::sigmoid: return mapElements(x, out, n, [](float v) { return stableSigmoid(v); });
        case UnaryOp::sigmoidHard:
            return mapElements(
                x, out, n, [a, b](float v) { return clampKeepNaN(a * v + b, 0.0f, 1.0f); }, kCheapElement);
        case UnaryOp::silu: return mapElements(x, out, n, [](float v) { return v * stableSigmoid(v); });
        case UnaryOp::softplus: return mapElements(x, out, n, [](float v) { return stableSoftplus(v); });
        case UnaryOp::softsign: return mapElements(x, out, n, [](float v) { return v / (1.0f + std::fabs(v)); }, kCheapElement);
        case UnaryOp::scaledTanh: return mapElements(x, out, n, [a, b](float v) { return a * tanhFloat(b * v); });
        case UnaryOp::linearActivation: return mapElements(x, out, n, [a, b](float v) { return a * v + b; }, kCheapElement);
        case UnaryOp::clampedRelu:
            return mapElements(x, out, n, [a, b](float v) {
                const float r = v >= 0.0f ? v : a * v;
                return std::isnan(r) || r < b ? r : b;
            }, kCheapElement);
        case UnaryOp::thresholdedRelu: return mapElements(x, out, n, [a](float v) { return v >= a ? v : 0.0f; }, kCheapElement);
        case UnaryOp::geluExact:
            return mapElements(x, out, n, [](float v) {
                return 0.5f * v * (1.0f + std::erf(v * static_cast<float>(1.0 / std::numbers::sqrt2)));
            });
        case UnaryOp::geluTanh:
            // ½(1 + tanh u) = σ(2u): no cancellation where tanh u nears −1.
            return mapElements(x, out, n, [](float v) {
                const auto c = static_cast<float>(2.0 * std::numbers::sqrt2 * std::numbers::inv_sqrtpi);  // 2√(2/π)
                return v * stableSigmoid(c * (v + 0.044715f * v * v * v));
            });
        case UnaryOp::geluSigmoid: return mapElements(x, out, n, [](float v) { return v * stableSigmoid(1.702f * v); });
    }
    failMalformed("unknown unary operation");
}

void logicalNot(const uint8_t* x, uint8_t* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] == 0 ? 1 : 0;
}

namespace {

// Visits each channel's contiguous blocks: x is [N, C, *D] and `visit(c, offset, length)`.
template <class Visit>
void forEachChannelBlock(const Shape& xShape, Visit visit) {
    const int64_t batches = xShape.empty() ? 1 : xShape[0];
    const int64_t channels = xShape.size() < 2 ? 1 : xShape[1];
    int64_t inner = 1;
    for (size_t i = 2; i < xShape.size(); ++i) inner *= xShape[i];
    for (int64_t nIndex = 0; nIndex < batches; ++nIndex)
        for (int64_t c = 0; c < channels; ++c) visit(c, (nIndex * channels + c) * inner, inner);
}

}  // namespace

void prelu(const float* x, const Shape& xShape, const float* alpha, float* out) {
    forEachChannelBlock(xShape, [&](int64_t c, int64_t at, int64_t n) {
        const float a = alpha[c];
        for (int64_t i = at; i < at + n; ++i) out[i] = x[i] >= 0.0f ? x[i] : a * x[i];
    });
}

void softplusParametric(const float* x, const Shape& xShape, const float* alpha, const float* beta, float* out) {
    forEachChannelBlock(xShape, [&](int64_t c, int64_t at, int64_t n) {
        for (int64_t i = at; i < at + n; ++i) out[i] = alpha[c] * stableSoftplus(beta[c] * x[i]);
    });
}

namespace {

constexpr int64_t kSoftmaxLanes = 16;
// The lanes as one vector, for the blocks of a contiguous group: each width's compiler splits it into its
// own registers, where it does not see the lanes of an array as a vector.
using SoftmaxLanes = float __attribute__((vector_size(kSoftmaxLanes * sizeof(float))));

// Lane j folds x[j], x[j + kSoftmaxLanes], … in order into itself with fold(lane, value), from `start`.
// (Lanes and values go by reference: a vector wider than the baseline's never crosses a call.)
template <bool Contiguous, class Fold>
[[gnu::always_inline]] inline std::array<float, kSoftmaxLanes> foldLanes(const float* x, int64_t n, int64_t stride,
                                                                         float start, Fold fold) {
    std::array<float, kSoftmaxLanes> lanes;
    int64_t i = 0;
    if constexpr (Contiguous) {
        SoftmaxLanes acc = SoftmaxLanes{} + start;
        for (; i + kSoftmaxLanes <= n; i += kSoftmaxLanes) {
            SoftmaxLanes v;
            std::memcpy(&v, x + i, sizeof v);
            fold(acc, v);
        }
        std::memcpy(lanes.data(), &acc, sizeof acc);
    } else {
        lanes.fill(start);
        for (; i + kSoftmaxLanes <= n; i += kSoftmaxLanes)
            for (int64_t j = 0; j < kSoftmaxLanes; ++j) fold(lanes[static_cast<size_t>(j)], x[(i + j) * stride]);
    }
    for (int64_t j = 0; i + j < n; ++j) fold(lanes[static_cast<size_t>(j)], x[(i + j) * stride]);
    return lanes;
}

// Softmax of the n elements x[0], x[stride], …: the largest subtracted first; the sum kept in kSoftmaxLanes
// lanes merged in a fixed order. A NaN anywhere (or an infinity, which meets itself) makes the whole group
// the one quiet NaN: which of its NaNs a sum hands on depends on which operand of each addition the
// compiler put first, which differs between vector widths. Passes of their own (the largest, the
// exponentials, their sum, the quotients), so that each vectorises; `out` may be `x`.
template <bool Contiguous>
[[gnu::always_inline]] inline void softmaxGroupBody(const float* x, float* out, int64_t n, int64_t stride) {
    if constexpr (Contiguous) stride = 1;
    const auto raise = [](auto& lane, const auto& v) { lane = v > lane ? v : lane; };
    const auto top = foldLanes<Contiguous>(x, n, stride, -std::numeric_limits<float>::infinity(), raise);
    float largest = top[0];
    for (float v : top) raise(largest, v);
#pragma GCC ivdep
    for (int64_t k = 0; k < n; ++k) out[k * stride] = expNonPositive(x[k * stride] - largest);
    auto lanes = foldLanes<Contiguous>(out, n, stride, 0.0f, [](auto& lane, const auto& v) { lane += v; });
    // Halves into halves: vector additions down to the last lane.
    for (size_t width = kSoftmaxLanes / 2; width > 0; width /= 2)
        for (size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
    const float sum = lanes[0];
    if (std::isnan(sum)) {
        for (int64_t k = 0; k < n; ++k) out[k * stride] = std::numeric_limits<float>::quiet_NaN();
        return;
    }
#pragma GCC ivdep
    for (int64_t k = 0; k < n; ++k) out[k * stride] /= sum;
}

// Groups [begin, end) of n contiguous elements each.
void softmaxRowsBaseline(const float* x, float* out, int64_t n, int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) softmaxGroupBody<true>(x + g * n, out + g * n, n, 1);
}
VECTOR_WIDTH_AVX2 void softmaxRowsAvx2(const float* x, float* out, int64_t n, int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) softmaxGroupBody<true>(x + g * n, out + g * n, n, 1);
}
VECTOR_WIDTH_AVX512 void softmaxRowsAvx512(const float* x, float* out, int64_t n, int64_t begin, int64_t end) {
    for (int64_t g = begin; g < end; ++g) softmaxGroupBody<true>(x + g * n, out + g * n, n, 1);
}

}  // namespace

// Groups are independent: ranges of them run on the pool when there are many.
void softmax(const float* x, const Shape& xShape, int64_t axis, float* out) {
    const int64_t n = xShape.empty() ? 1 : xShape[static_cast<size_t>(axis)];
    const int64_t count = shapeCount(xShape);
    if (count == 0) return;
    const int64_t groups = count / n;
    if (axis + 1 == static_cast<int64_t>(xShape.size()) || xShape.empty()) {
        const VectorWidth width = vectorWidth();
        auto range = [&](int64_t begin, int64_t end) {
            switch (width) {
                case VectorWidth::avx512: return softmaxRowsAvx512(x, out, n, begin, end);
                case VectorWidth::avx2: return softmaxRowsAvx2(x, out, n, begin, end);
                case VectorWidth::baseline: return softmaxRowsBaseline(x, out, n, begin, end);
            }
        };
        runParts(groups, kernelParts(count * kCostlyElement, groups), range);
        return;
    }
    // Groups along an inner axis: the stride is what the axes after it hold together.
    int64_t stride = 1;
    for (size_t d = static_cast<size_t>(axis) + 1; d < xShape.size(); ++d) stride *= xShape[d];
    auto range = [&](int64_t begin, int64_t end) {
        for (int64_t g = begin; g < end; ++g) {
            const int64_t base = g / stride * stride * n + g % stride;
            softmaxGroupBody<false>(x + base, out + base, n, stride);
        }
    };
    runParts(groups, kernelParts(count * kCostlyElement, groups), range);
}

}  // namespace coreml::runtime::kernels

#undef VECTOR_WIDTH_AVX2
#undef VECTOR_WIDTH_AVX512

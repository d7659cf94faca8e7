// Element-wise unary ops, activations and softmax over float.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace coreml::runtime::kernels {

namespace {

constexpr float unaryNaN = std::numeric_limits<float>::quiet_NaN();

// Stable for any x: exp never overflows.
float stableSigmoid(float x) {
    if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
    const float e = std::exp(x);
    return e / (1.0f + e);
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

template <class F>
void mapElements(const float* x, float* out, int64_t count, F f) {
    for (int64_t i = 0; i < count; ++i) out[i] = f(x[i]);
}

}  // namespace

void unaryFloat(UnaryOp op, const float* x, float* out, int64_t n, float alpha, float beta) {
    const float a = alpha;
    const float b = beta;
    switch (op) {
        case UnaryOp::abs: return mapElements(x, out, n, [](float v) { return std::fabs(v); });
        case UnaryOp::acos: return mapElements(x, out, n, [](float v) { return std::acos(v); });
        case UnaryOp::asin: return mapElements(x, out, n, [](float v) { return std::asin(v); });
        case UnaryOp::atan: return mapElements(x, out, n, [](float v) { return std::atan(v); });
        case UnaryOp::atanh: return mapElements(x, out, n, [](float v) { return std::atanh(v); });
        case UnaryOp::ceil: return mapElements(x, out, n, [](float v) { return std::ceil(v); });
        case UnaryOp::cos: return mapElements(x, out, n, [](float v) { return std::cos(v); });
        case UnaryOp::cosh: return mapElements(x, out, n, [](float v) { return std::cosh(v); });
        case UnaryOp::erf: return mapElements(x, out, n, [](float v) { return std::erf(v); });
        case UnaryOp::exp: return mapElements(x, out, n, [](float v) { return std::exp(v); });
        case UnaryOp::exp2: return mapElements(x, out, n, [](float v) { return std::exp2(v); });
        case UnaryOp::floor: return mapElements(x, out, n, [](float v) { return std::floor(v); });
        // nearbyint under the default rounding mode: ties to even.
        case UnaryOp::round: return mapElements(x, out, n, [](float v) { return std::nearbyint(v); });
        case UnaryOp::sign:
            return mapElements(
                x, out, n, [](float v) { return std::isnan(v) ? v : (v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f)); });
        case UnaryOp::sin: return mapElements(x, out, n, [](float v) { return std::sin(v); });
        case UnaryOp::sinh: return mapElements(x, out, n, [](float v) { return std::sinh(v); });
        case UnaryOp::sqrt: return mapElements(x, out, n, [](float v) { return std::sqrt(v); });
        case UnaryOp::square: return mapElements(x, out, n, [](float v) { return v * v; });
        case UnaryOp::tan: return mapElements(x, out, n, [](float v) { return std::tan(v); });
        case UnaryOp::tanh: return mapElements(x, out, n, [](float v) { return std::tanh(v); });
        case UnaryOp::inverse: return mapElements(x, out, n, [a](float v) { return 1.0f / (v + a); });
        case UnaryOp::log: return mapElements(x, out, n, [a](float v) { return std::log(v + a); });
        case UnaryOp::rsqrt: return mapElements(x, out, n, [a](float v) { return 1.0f / std::sqrt(v + a); });
        case UnaryOp::clip: return mapElements(x, out, n, [a, b](float v) { return clampKeepNaN(v, a, b); });
        case UnaryOp::threshold:
            return mapElements(x, out, n, [a](float v) { return std::isnan(v) || v >= a ? v : a; });
        case UnaryOp::relu: return mapElements(x, out, n, [](float v) { return v < 0.0f ? 0.0f : v; });
        case UnaryOp::relu6: return mapElements(x, out, n, [](float v) { return clampKeepNaN(v, 0.0f, 6.0f); });
        case UnaryOp::leakyRelu: return mapElements(x, out, n, [a](float v) { return v >= 0.0f ? v : a * v; });
        case UnaryOp::elu: return mapElements(x, out, n, [a](float v) { return v > 0.0f ? v : a * std::expm1(v); });
        case UnaryOp::sigmoid: return mapElements(x, out, n, stableSigmoid);
        case UnaryOp::sigmoidHard:
            return mapElements(x, out, n, [a, b](float v) { return clampKeepNaN(a * v + b, 0.0f, 1.0f); });
        case UnaryOp::silu: return mapElements(x, out, n, [](float v) { return v * stableSigmoid(v); });
        case UnaryOp::softplus: return mapElements(x, out, n, stableSoftplus);
        case UnaryOp::softsign: return mapElements(x, out, n, [](float v) { return v / (1.0f + std::fabs(v)); });
        case UnaryOp::scaledTanh: return mapElements(x, out, n, [a, b](float v) { return a * std::tanh(b * v); });
        case UnaryOp::linearActivation: return mapElements(x, out, n, [a, b](float v) { return a * v + b; });
        case UnaryOp::clampedRelu:
            return mapElements(x, out, n, [a, b](float v) {
                const float r = v >= 0.0f ? v : a * v;
                return std::isnan(r) || r < b ? r : b;
            });
        case UnaryOp::thresholdedRelu: return mapElements(x, out, n, [a](float v) { return v >= a ? v : 0.0f; });
        case UnaryOp::geluExact:
            return mapElements(x, out, n, [](float v) {
                return 0.5f * v * (1.0f + std::erf(v * static_cast<float>(1.0 / std::numbers::sqrt2)));
            });
        case UnaryOp::geluTanh:
            return mapElements(x, out, n, [](float v) {
                const auto c = static_cast<float>(std::numbers::sqrt2 * std::numbers::inv_sqrtpi);  // √(2/π)
                return 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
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

void softmax(const float* x, const Shape& xShape, int64_t axis, float* out) {
    const AxisSplit& split = splitAxes(xShape, {axis});
    for (int64_t base : split.kept) {
        float largest = -std::numeric_limits<float>::infinity();
        bool sawNaN = false;
        for (int64_t r : split.reduced) {
            const float v = x[base + r];
            sawNaN = sawNaN || std::isnan(v);
            if (v > largest) largest = v;
        }
        if (sawNaN) {
            for (int64_t r : split.reduced) out[base + r] = unaryNaN;
            continue;
        }
        float sum = 0.0f;
        for (int64_t r : split.reduced) {
            const float e = std::exp(x[base + r] - largest);
            out[base + r] = e;
            sum += e;
        }
        for (int64_t r : split.reduced) out[base + r] /= sum;
    }
}

}  // namespace coreml::runtime::kernels

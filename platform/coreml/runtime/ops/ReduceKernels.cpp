// Reductions, arg-extremes and layer_norm. Sums accumulate in fp32, the reductions' in the order of the
// reduced elements, layer_norm's in eight lanes; mean and variance take two passes.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

namespace coreml::runtime::kernels {

namespace {

Shape allAxesWhenEmpty(const std::vector<int64_t>& axes, size_t rank) {
    if (!axes.empty()) return axes;
    Shape all(rank);
    for (size_t i = 0; i < rank; ++i) all[i] = static_cast<int64_t>(i);
    return all;
}

// Float to int32 as casts do it: truncation toward zero, NaN to 0, clamped to the range.
int32_t reduceToInt32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

float reduceOne(ReduceOp op, const float* x, int64_t base, const std::vector<int64_t>& reduced) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    float acc = 0.0f;
    switch (op) {
        case ReduceOp::sum:
        case ReduceOp::mean:
        case ReduceOp::logSum:
            for (int64_t r : reduced) acc += x[base + r];
            if (op == ReduceOp::mean) return acc / static_cast<float>(reduced.size());
            if (op == ReduceOp::logSum) return std::log(acc);
            return acc;
        case ReduceOp::prod:
            acc = 1.0f;
            for (int64_t r : reduced) acc *= x[base + r];
            return acc;
        case ReduceOp::max:
        case ReduceOp::min: {
            acc = op == ReduceOp::max ? -inf : inf;
            for (int64_t r : reduced) {
                const float v = x[base + r];
                if (std::isnan(v)) return nan;
                if (op == ReduceOp::max ? v > acc : v < acc) acc = v;
            }
            return acc;
        }
        case ReduceOp::sumSquare:
        case ReduceOp::l2Norm:
            for (int64_t r : reduced) acc += x[base + r] * x[base + r];
            return op == ReduceOp::l2Norm ? std::sqrt(acc) : acc;
        case ReduceOp::l1Norm:
            for (int64_t r : reduced) acc += std::fabs(x[base + r]);
            return acc;
        case ReduceOp::logSumExp: {
            float largest = -inf;
            for (int64_t r : reduced) {
                const float v = x[base + r];
                if (std::isnan(v)) return nan;
                if (v > largest) largest = v;
            }
            // All −∞ (or nothing) gives −∞, a +∞ gives +∞: subtracting it would make NaN.
            if (std::isinf(largest)) return largest;
            for (int64_t r : reduced) acc += std::exp(x[base + r] - largest);
            return largest + std::log(acc);
        }
    }
    failMalformed("unknown reduction");
}

int32_t reduceOneInt(ReduceOp op, const int32_t* x, int64_t base, const std::vector<int64_t>& reduced) {
    uint32_t acc = 0;
    switch (op) {
        case ReduceOp::sum:
            for (int64_t r : reduced) acc += static_cast<uint32_t>(x[base + r]);
            return static_cast<int32_t>(acc);
        case ReduceOp::mean: {
            int64_t sum = 0;
            for (int64_t r : reduced) sum += x[base + r];
            return reduced.empty() ? 0 : static_cast<int32_t>(sum / static_cast<int64_t>(reduced.size()));
        }
        case ReduceOp::prod:
            acc = 1;
            for (int64_t r : reduced) acc *= static_cast<uint32_t>(x[base + r]);
            return static_cast<int32_t>(acc);
        case ReduceOp::max:
        case ReduceOp::min: {
            int32_t best =
                op == ReduceOp::max ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
            for (int64_t r : reduced) {
                const int32_t v = x[base + r];
                if (op == ReduceOp::max ? v > best : v < best) best = v;
            }
            return best;
        }
        case ReduceOp::sumSquare:
            for (int64_t r : reduced) acc += static_cast<uint32_t>(x[base + r]) * static_cast<uint32_t>(x[base + r]);
            return static_cast<int32_t>(acc);
        case ReduceOp::l1Norm:
            for (int64_t r : reduced) {
                const auto v = static_cast<uint32_t>(x[base + r]);
                acc += x[base + r] < 0 ? 0u - v : v;
            }
            return static_cast<int32_t>(acc);
        case ReduceOp::l2Norm:
        case ReduceOp::logSum:
        case ReduceOp::logSumExp: {
            // No integer meaning: computed over the values as float, then converted as a cast would.
            std::vector<float> values;
            values.reserve(reduced.size());
            std::vector<int64_t> dense(reduced.size());
            for (size_t i = 0; i < reduced.size(); ++i) {
                values.push_back(static_cast<float>(x[base + reduced[i]]));
                dense[i] = static_cast<int64_t>(i);
            }
            return reduceToInt32(reduceOne(op, values.data(), 0, dense));
        }
    }
    failMalformed("unknown reduction");
}

template <class T>
void argExtremeT(bool greatest, const T* x, const Shape& xShape, int64_t axis, int32_t* out) {
    const AxisSplit& split = splitAxes(xShape, {axis});
    for (size_t k = 0; k < split.kept.size(); ++k) {
        const int64_t base = split.kept[k];
        int32_t bestIndex = 0;
        for (size_t r = 1; r < split.reduced.size(); ++r) {
            const T best = x[base + split.reduced[static_cast<size_t>(bestIndex)]];
            const T v = x[base + split.reduced[r]];
            if constexpr (std::is_same_v<T, float>) {
                if (std::isnan(best)) break;
                if (std::isnan(v)) {
                    bestIndex = static_cast<int32_t>(r);
                    break;
                }
            }
            if (greatest ? v > best : v < best) bestIndex = static_cast<int32_t>(r);
        }
        out[k] = bestIndex;
    }
}

}  // namespace

Shape reducedShape(const Shape& xShape, const std::vector<int64_t>& axes, bool keepDims) {
    const Shape all = allAxesWhenEmpty(axes, xShape.size());
    Shape out;
    for (size_t i = 0; i < xShape.size(); ++i) {
        const bool reduced = std::find(all.begin(), all.end(), static_cast<int64_t>(i)) != all.end();
        if (!reduced)
            out.push_back(xShape[i]);
        else if (keepDims)
            out.push_back(1);
    }
    return out;
}

void reduceFloat(ReduceOp op, const float* x, const Shape& xShape, const std::vector<int64_t>& axes, float* out) {
    const AxisSplit& split = splitAxes(xShape, allAxesWhenEmpty(axes, xShape.size()));
    for (size_t k = 0; k < split.kept.size(); ++k) out[k] = reduceOne(op, x, split.kept[k], split.reduced);
}

void reduceInt32(ReduceOp op, const int32_t* x, const Shape& xShape, const std::vector<int64_t>& axes, int32_t* out) {
    const AxisSplit& split = splitAxes(xShape, allAxesWhenEmpty(axes, xShape.size()));
    for (size_t k = 0; k < split.kept.size(); ++k) out[k] = reduceOneInt(op, x, split.kept[k], split.reduced);
}

void argExtremeFloat(bool greatest, const float* x, const Shape& xShape, int64_t axis, int32_t* out) {
    argExtremeT(greatest, x, xShape, axis, out);
}
void argExtremeInt32(bool greatest, const int32_t* x, const Shape& xShape, int64_t axis, int32_t* out) {
    argExtremeT(greatest, x, xShape, axis, out);
}

namespace {

// Σ values[offset(r)] over r < n in eight lanes added in a fixed order, so that the loop vectorises.
template <class Offset>
float laneSum(int64_t n, Offset value) {
    constexpr int64_t kLanes = 8;
    std::array<float, kLanes> lanes{};
    int64_t r = 0;
    for (; r + kLanes <= n; r += kLanes)
        for (int64_t j = 0; j < kLanes; ++j) lanes[static_cast<size_t>(j)] += value(r + j);
    for (int64_t j = 0; r + j < n; ++j) lanes[static_cast<size_t>(j)] += value(r + j);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// One group of layer_norm: its elements at x[at(r)], r < n, the r-th taking gamma[r] and beta[r].
template <class At>
void layerNormGroup(const float* x, int64_t n, At at, const float* gamma, const float* beta, float epsilon,
                    float* out) {
    const auto count = static_cast<float>(n);
    const float mean = laneSum(n, [&](int64_t r) { return x[at(r)]; }) / count;
    const float squares = laneSum(n, [&](int64_t r) {
        const float d = x[at(r)] - mean;
        return d * d;
    });
    const float scale = 1.0f / std::sqrt(squares / count + epsilon);
    for (int64_t r = 0; r < n; ++r) {
        float v = (x[at(r)] - mean) * scale;
        if (gamma != nullptr) v *= gamma[r];
        if (beta != nullptr) v += beta[r];
        out[at(r)] = v;
    }
}

}  // namespace

// Groups are independent: ranges of them run on the pool when there are many. Trailing axes in their
// order (the usual last axis) are contiguous groups.
void layerNorm(const float* x, const Shape& xShape, const std::vector<int64_t>& axes, const float* gamma,
               const float* beta, float epsilon, float* out) {
    const Shape reducedAxes = allAxesWhenEmpty(axes, xShape.size());
    const int64_t count = shapeCount(xShape);
    if (count == 0) return;
    bool trailing = true;
    for (size_t i = 0; i < reducedAxes.size(); ++i)
        trailing = trailing && reducedAxes[i] == static_cast<int64_t>(xShape.size() - reducedAxes.size() + i);
    constexpr int64_t kPasses = 4;
    if (trailing) {
        int64_t n = 1;
        for (int64_t a : reducedAxes) n *= xShape[static_cast<size_t>(a)];
        const int64_t groups = count / n;
        auto range = [&](int64_t begin, int64_t end) {
            for (int64_t g = begin; g < end; ++g)
                layerNormGroup(x + g * n, n, [](int64_t r) { return r; }, gamma, beta, epsilon, out + g * n);
        };
        runParts(groups, kernelParts(count * kPasses, groups), range);
        return;
    }
    const AxisSplit& split = splitAxes(xShape, reducedAxes);
    const auto n = static_cast<int64_t>(split.reduced.size());
    const int64_t* reduced = split.reduced.data();
    auto range = [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const int64_t base = split.kept[static_cast<size_t>(k)];
            layerNormGroup(x + base, n, [reduced](int64_t r) { return reduced[r]; }, gamma, beta, epsilon, out + base);
        }
    };
    const auto groups = static_cast<int64_t>(split.kept.size());
    runParts(groups, kernelParts(count * kPasses, groups), range);
}

}  // namespace coreml::runtime::kernels

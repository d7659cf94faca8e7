// Convolutions, pooling and upsampling as plain loop nests over three spatial dimensions. Sums
// accumulate in fp32; each output's sum runs in a fixed order, so results do not depend on threads.
#include "platform/coreml/runtime/ops/ConvolutionKernels.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace coreml::runtime::kernels {

namespace {

int64_t convSpatialCount(const Spatial& s) { return s[0] * s[1] * s[2]; }

// Source index and weight of the upper neighbour for each destination index along one axis.
struct UpsampleTap {
    int64_t lower = 0;
    int64_t upper = 0;
    float fraction = 0.0f;
};

std::vector<UpsampleTap> upsampleTaps(int64_t n, int64_t outN, BilinearCoordinates coordinates) {
    std::vector<UpsampleTap> taps(static_cast<size_t>(outN));
    const double ratio = static_cast<double>(n) / static_cast<double>(outN);
    for (int64_t d = 0; d < outN; ++d) {
        double c = 0.0;
        switch (coordinates) {
            case BilinearCoordinates::alignCorners:
                c = outN > 1 ? static_cast<double>(d) * static_cast<double>(n - 1) / static_cast<double>(outN - 1)
                             : 0.0;
                break;
            case BilinearCoordinates::halfPixel: c = (static_cast<double>(d) + 0.5) * ratio - 0.5; break;
            case BilinearCoordinates::asymmetric: c = static_cast<double>(d) * ratio; break;
        }
        c = std::clamp(c, 0.0, static_cast<double>(n - 1));
        UpsampleTap& tap = taps[static_cast<size_t>(d)];
        tap.lower = static_cast<int64_t>(std::floor(c));
        tap.upper = std::min(tap.lower + 1, n - 1);
        tap.fraction = static_cast<float>(c - static_cast<double>(tap.lower));
    }
    return taps;
}

}  // namespace

Padding convPadding(PadType type, int64_t in, int64_t kernelSpan, int64_t stride, Padding custom) {
    switch (type) {
        case PadType::valid: return {};
        case PadType::custom: return custom;
        case PadType::same:
        case PadType::sameLower: {
            const int64_t outLength = (in + stride - 1) / stride;
            const int64_t total = std::max<int64_t>(0, (outLength - 1) * stride + kernelSpan - in);
            const int64_t smaller = total / 2;
            return type == PadType::same ? Padding{smaller, total - smaller} : Padding{total - smaller, smaller};
        }
    }
    return {};
}

int64_t convOutputLength(int64_t in, Padding padding, int64_t kernelSpan, int64_t stride) {
    const int64_t padded = in + padding.before + padding.after;
    if (padded < kernelSpan)
        failMalformed("a kernel spanning " + std::to_string(kernelSpan) + " is longer than the padded input of " +
                      std::to_string(padded));
    return (padded - kernelSpan) / stride + 1;
}

int64_t poolCeilOutputLength(int64_t in, Padding padding, int64_t kernel, int64_t stride) {
    const int64_t padded = in + padding.before + padding.after;
    if (padded < kernel)
        failMalformed("a window of " + std::to_string(kernel) + " is longer than the padded input of " +
                      std::to_string(padded));
    int64_t length = (padded - kernel + stride - 1) / stride + 1;
    // Without padding the last window is kept even when it starts past the input (unlike PyTorch).
    if (padding.before + padding.after > 0 && (length - 1) * stride >= in + padding.before) --length;
    if (length < 1) failMalformed("no window of " + std::to_string(kernel) + " starts inside the input");
    return length;
}

namespace {

// The indices p in [0, count) whose position p·stride + offset lies in [0, length): the outputs a kernel
// tap reaches in a convolution, or the inputs that reach the output in a transposed one.
struct ConvTapRange {
    int64_t first = 0;
    int64_t end = 0;
};

ConvTapRange convTapRange(int64_t offset, int64_t stride, int64_t length, int64_t count) {
    const int64_t first = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
    const int64_t last = length - 1 - offset;  // p·stride ≤ last
    const int64_t end = last < 0 ? 0 : std::min(count, last / stride + 1);
    return {first, std::max(first, end)};
}

}  // namespace

// Each output plane accumulates one kernel tap at a time over the outputs it reaches, so the innermost
// loop runs along a row; every output still sums its terms in the order (ci, k).
void convFloat(const float* x, const float* weight, const float* bias, const ConvGeometry& g, float* out) {
    const int64_t inGroup = g.inChannels / g.groups;
    const int64_t outGroup = g.outChannels / g.groups;
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    const int64_t kernelPlane = convSpatialCount(g.kernel);
    for (int64_t n = 0; n < g.batch; ++n)
        for (int64_t co = 0; co < g.outChannels; ++co) {
            const int64_t group = co / outGroup;
            const float* xGroup = x + (n * g.inChannels + group * inGroup) * inPlane;
            const float* wOut = weight + co * inGroup * kernelPlane;
            float* y = out + (n * g.outChannels + co) * outPlane;
            std::fill(y, y + outPlane, 0.0f);
            for (int64_t ci = 0; ci < inGroup; ++ci) {
                const float* xc = xGroup + ci * inPlane;
                const float* wc = wOut + ci * kernelPlane;
                for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                    const int64_t off0 = k0 * g.dilation[0] - g.padBefore[0];
                    const ConvTapRange r0 = convTapRange(off0, g.stride[0], g.in[0], g.out[0]);
                    for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                        const int64_t off1 = k1 * g.dilation[1] - g.padBefore[1];
                        const ConvTapRange r1 = convTapRange(off1, g.stride[1], g.in[1], g.out[1]);
                        for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                            const int64_t off2 = k2 * g.dilation[2] - g.padBefore[2];
                            const ConvTapRange r2 = convTapRange(off2, g.stride[2], g.in[2], g.out[2]);
                            const float w = wc[(k0 * g.kernel[1] + k1) * g.kernel[2] + k2];
                            for (int64_t o0 = r0.first; o0 < r0.end; ++o0)
                                for (int64_t o1 = r1.first; o1 < r1.end; ++o1) {
                                    const int64_t i0 = o0 * g.stride[0] + off0, i1 = o1 * g.stride[1] + off1;
                                    const float* xRow = xc + (i0 * g.in[1] + i1) * g.in[2];
                                    float* yRow = y + (o0 * g.out[1] + o1) * g.out[2];
                                    for (int64_t o2 = r2.first; o2 < r2.end; ++o2)
                                        yRow[o2] += xRow[o2 * g.stride[2] + off2] * w;
                                }
                        }
                    }
                }
            }
            if (bias != nullptr)
                for (int64_t o = 0; o < outPlane; ++o) y[o] += bias[co];
        }
}

// Each input plane scatters one kernel tap at a time into the outputs it reaches.
void convTransposeFloat(const float* x, const float* weight, const float* bias, const ConvGeometry& g, float* out) {
    const int64_t inGroup = g.inChannels / g.groups;
    const int64_t outGroup = g.outChannels / g.groups;
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    const int64_t kernelPlane = convSpatialCount(g.kernel);
    std::fill(out, out + g.batch * g.outChannels * outPlane, 0.0f);
    for (int64_t n = 0; n < g.batch; ++n)
        for (int64_t ci = 0; ci < g.inChannels; ++ci) {
            const int64_t group = ci / inGroup;
            const float* xc = x + (n * g.inChannels + ci) * inPlane;
            for (int64_t cg = 0; cg < outGroup; ++cg) {
                const int64_t co = group * outGroup + cg;
                const float* wc = weight + (ci * outGroup + cg) * kernelPlane;
                float* y = out + (n * g.outChannels + co) * outPlane;
                for (int64_t k0 = 0; k0 < g.kernel[0]; ++k0) {
                    const int64_t off0 = k0 * g.dilation[0] - g.padBefore[0];
                    const ConvTapRange r0 = convTapRange(off0, g.stride[0], g.out[0], g.in[0]);
                    for (int64_t k1 = 0; k1 < g.kernel[1]; ++k1) {
                        const int64_t off1 = k1 * g.dilation[1] - g.padBefore[1];
                        const ConvTapRange r1 = convTapRange(off1, g.stride[1], g.out[1], g.in[1]);
                        for (int64_t k2 = 0; k2 < g.kernel[2]; ++k2) {
                            const int64_t off2 = k2 * g.dilation[2] - g.padBefore[2];
                            const ConvTapRange r2 = convTapRange(off2, g.stride[2], g.out[2], g.in[2]);
                            const float w = wc[(k0 * g.kernel[1] + k1) * g.kernel[2] + k2];
                            for (int64_t i0 = r0.first; i0 < r0.end; ++i0)
                                for (int64_t i1 = r1.first; i1 < r1.end; ++i1) {
                                    const int64_t o0 = i0 * g.stride[0] + off0, o1 = i1 * g.stride[1] + off1;
                                    const float* xRow = xc + (i0 * g.in[1] + i1) * g.in[2];
                                    float* yRow = y + (o0 * g.out[1] + o1) * g.out[2];
                                    for (int64_t i2 = r2.first; i2 < r2.end; ++i2)
                                        yRow[i2 * g.stride[2] + off2] += xRow[i2] * w;
                                }
                        }
                    }
                }
            }
        }
    if (bias == nullptr) return;
    for (int64_t n = 0; n < g.batch; ++n)
        for (int64_t co = 0; co < g.outChannels; ++co) {
            float* y = out + (n * g.outChannels + co) * outPlane;
            for (int64_t o = 0; o < outPlane; ++o) y[o] += bias[co];
        }
}

void poolFloat(PoolOp op, const float* x, const PoolGeometry& g, float* out) {
    const int64_t inPlane = convSpatialCount(g.in);
    const int64_t outPlane = convSpatialCount(g.out);
    for (int64_t p = 0; p < g.planes; ++p) {
        const float* xp = x + p * inPlane;
        float* y = out + p * outPlane;
        for (int64_t o0 = 0; o0 < g.out[0]; ++o0)
            for (int64_t o1 = 0; o1 < g.out[1]; ++o1)
                for (int64_t o2 = 0; o2 < g.out[2]; ++o2) {
                    const Spatial at{o0, o1, o2};
                    // Per dimension the real positions [lo, hi) and the count inside the padded input.
                    // The padded count is a double: three window lengths of up to 2³¹ overflow 64 bits.
                    Spatial lo{}, hi{};
                    int64_t real = 1;
                    double padded = 1;
                    for (int d = 0; d < kMaxSpatialRank; ++d) {
                        const int64_t start = at[d] * g.stride[d] - g.padBefore[d];
                        const int64_t end = start + g.kernel[d];
                        lo[d] = std::max<int64_t>(start, 0);
                        hi[d] = std::min(end, g.in[d]);
                        real *= std::max<int64_t>(0, hi[d] - lo[d]);
                        padded *= static_cast<double>(std::max<int64_t>(
                            0, std::min(end, g.in[d] + g.padAfter[d]) - std::max(start, -g.padBefore[d])));
                    }
                    float result = 0.0f;
                    if (real > 0) {
                        float acc = op == PoolOp::max ? -std::numeric_limits<float>::infinity() : 0.0f;
                        bool sawNaN = false;
                        for (int64_t i0 = lo[0]; i0 < hi[0]; ++i0)
                            for (int64_t i1 = lo[1]; i1 < hi[1]; ++i1)
                                for (int64_t i2 = lo[2]; i2 < hi[2]; ++i2) {
                                    const float v = xp[(i0 * g.in[1] + i1) * g.in[2] + i2];
                                    if (op == PoolOp::max) {
                                        sawNaN = sawNaN || std::isnan(v);
                                        acc = std::max(acc, v);
                                    } else {
                                        acc += op == PoolOp::l2 ? v * v : v;
                                    }
                                }
                        switch (op) {
                            case PoolOp::max: result = sawNaN ? std::numeric_limits<float>::quiet_NaN() : acc; break;
                            case PoolOp::average: result = static_cast<float>(acc / padded); break;
                            case PoolOp::averageOfRealPositions: result = acc / static_cast<float>(real); break;
                            case PoolOp::l2: result = std::sqrt(acc); break;
                        }
                    }
                    y[(o0 * g.out[1] + o1) * g.out[2] + o2] = result;
                }
    }
}

void upsampleNearestFloat(const float* x, int64_t planes, int64_t h, int64_t w, int64_t outH, int64_t outW,
                          float* out) {
    for (int64_t p = 0; p < planes; ++p) {
        const float* xp = x + p * h * w;
        float* y = out + p * outH * outW;
        for (int64_t r = 0; r < outH; ++r) {
            const float* row = xp + (r * h / outH) * w;
            for (int64_t c = 0; c < outW; ++c) y[r * outW + c] = row[c * w / outW];
        }
    }
}

void upsampleBilinearFloat(const float* x, int64_t planes, int64_t h, int64_t w, int64_t outH, int64_t outW,
                           BilinearCoordinates coordinates, float* out) {
    const std::vector<UpsampleTap> rows = upsampleTaps(h, outH, coordinates);
    const std::vector<UpsampleTap> columns = upsampleTaps(w, outW, coordinates);
    for (int64_t p = 0; p < planes; ++p) {
        const float* xp = x + p * h * w;
        float* y = out + p * outH * outW;
        for (int64_t r = 0; r < outH; ++r) {
            const UpsampleTap& rt = rows[static_cast<size_t>(r)];
            const float* top = xp + rt.lower * w;
            const float* bottom = xp + rt.upper * w;
            for (int64_t c = 0; c < outW; ++c) {
                const UpsampleTap& ct = columns[static_cast<size_t>(c)];
                const float upper = top[ct.lower] + ct.fraction * (top[ct.upper] - top[ct.lower]);
                const float lower = bottom[ct.lower] + ct.fraction * (bottom[ct.upper] - bottom[ct.lower]);
                y[r * outW + c] = upper + rt.fraction * (lower - upper);
            }
        }
    }
}

// ---- channel normalisations ----

namespace {

struct NormChannelLayout {
    int64_t batch, channels, plane;
};

NormChannelLayout normChannelLayout(const Shape& shape) {
    int64_t plane = 1;
    for (size_t d = 2; d < shape.size(); ++d) plane *= shape[d];
    return {shape[0], shape[1], plane};
}

}  // namespace

void batchNorm(const float* x, const Shape& xShape, const float* mean, const float* variance, const float* gamma,
               const float* beta, float epsilon, float* out) {
    const NormChannelLayout l = normChannelLayout(xShape);
    for (int64_t n = 0; n < l.batch; ++n)
        for (int64_t c = 0; c < l.channels; ++c) {
            const float scale = (gamma != nullptr ? gamma[c] : 1.0f) / std::sqrt(variance[c] + epsilon);
            const float shift = beta != nullptr ? beta[c] : 0.0f;
            const int64_t base = (n * l.channels + c) * l.plane;
            for (int64_t i = 0; i < l.plane; ++i) out[base + i] = (x[base + i] - mean[c]) * scale + shift;
        }
}

void instanceNorm(const float* x, const Shape& xShape, const float* gamma, const float* beta, float epsilon,
                  float* out) {
    const NormChannelLayout l = normChannelLayout(xShape);
    const auto count = static_cast<float>(l.plane);
    for (int64_t n = 0; n < l.batch; ++n)
        for (int64_t c = 0; c < l.channels; ++c) {
            const int64_t base = (n * l.channels + c) * l.plane;
            float sum = 0.0f;
            for (int64_t i = 0; i < l.plane; ++i) sum += x[base + i];
            const float mean = sum / count;
            float squares = 0.0f;
            for (int64_t i = 0; i < l.plane; ++i) squares += (x[base + i] - mean) * (x[base + i] - mean);
            const float scale = (gamma != nullptr ? gamma[c] : 1.0f) / std::sqrt(squares / count + epsilon);
            const float shift = beta != nullptr ? beta[c] : 0.0f;
            for (int64_t i = 0; i < l.plane; ++i) out[base + i] = (x[base + i] - mean) * scale + shift;
        }
}

void l2Norm(const float* x, const Shape& xShape, float epsilon, float* out) {
    int64_t inner = 1, outer = 1;
    for (size_t d = 0; d < xShape.size(); ++d) (d + 3 >= xShape.size() ? inner : outer) *= xShape[d];
    for (int64_t b = 0; b < outer; ++b) {
        const float* xb = x + b * inner;
        float squares = 0.0f;
        for (int64_t i = 0; i < inner; ++i) squares += xb[i] * xb[i];
        const float scale = 1.0f / std::sqrt(squares + epsilon);
        for (int64_t i = 0; i < inner; ++i) out[b * inner + i] = xb[i] * scale;
    }
}

void localResponseNorm(const float* x, const Shape& xShape, int64_t size, float alpha, float beta, float k,
                       float* out) {
    const NormChannelLayout l = normChannelLayout(xShape);
    const float perElement = alpha / static_cast<float>(size);
    for (int64_t n = 0; n < l.batch; ++n)
        for (int64_t c = 0; c < l.channels; ++c) {
            const int64_t first = std::max<int64_t>(0, c - size / 2);
            const int64_t last = std::min(l.channels - 1, c + (size - 1) / 2);
            const int64_t base = (n * l.channels + c) * l.plane;
            for (int64_t i = 0; i < l.plane; ++i) {
                float squares = 0.0f;
                for (int64_t j = first; j <= last; ++j) {
                    const float v = x[(n * l.channels + j) * l.plane + i];
                    squares += v * v;
                }
                out[base + i] = x[base + i] / std::pow(k + perElement * squares, beta);
            }
        }
}

}  // namespace coreml::runtime::kernels

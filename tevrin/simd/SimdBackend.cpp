/*
 * Computes sums, element-wise results and complex products over float spans, with the backend
 * argument picking a plain loop or blocks of four. One operand sets the length n, and
 * requireLength checks the others before raw pointers into them are read. Block loops stop at the
 * last multiple of four and a scalar loop finishes the tail. Reductions gather four lane sums and
 * collapse them with horizontalSum before the tail is added. Nothing is kept between calls:
 * running totals live in the caller's accumulator spans.
 */
#include "tevrin/simd/SimdBackend.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/simd/Float4.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace tevrin {

// A fixed list, Scalar first; nothing is probed at run time.
std::array<SimdBackend, 2> availableBackends() { return {SimdBackend::Scalar, SimdBackend::Neon}; }

namespace simd {
namespace {

// Only a shortfall stops the kernel: a longer operand passes and its extra elements are ignored.
// The test has to come before the loops, since neither span indexing nor a load from data() checks
// bounds.
void requireLength(std::span<const float> operand, std::size_t n) {
    if (operand.size() < n) {
        fatal("index out of range: operand holds " + std::to_string(operand.size()) + " elements, kernel needs " +
              std::to_string(n));
    }
}

// The four-lane rules: a block yields NaN when either operand is NaN, and orders −0 below +0.
float laneMax(float a, float b) {
    // NaN is tested first because comparisons with it are false: without this line, laneMax(1,
    // NaN) would return 1 while laneMax(NaN, 1) returned NaN.
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    // −0 and +0 compare equal, so the sign bit decides: for a = −0 and b = +0 this returns b.
    // Other equal values are the same either way.
    if (a == b) return std::signbit(a) ? b : a;
    return a < b ? b : a;
}

float laneMin(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
    // Mirror of laneMax: for a = +0 and b = −0 the sign bit of a is clear, so b, the −0, is
    // returned.
    if (a == b) return std::signbit(a) ? a : b;
    return b < a ? b : a;
}

// Lane sums of a[i]·b[i] over the complete blocks of four, then the tail in index order.
float fourLaneDot(const float* a, const float* b, std::size_t n) {
    // Integer division drops the remainder: n = 10 gives blocks = 8, leaving indices 8 and 9 for
    // the tail.
    const std::size_t blocks = n / 4 * 4;
    Float4 acc = Float4::zero();
    // Lane k collects the products whose index is k modulo 4, so the additions are grouped
    // differently from the Scalar loop and may round differently.
    for (std::size_t i = 0; i < blocks; i += 4) acc = acc + Float4::load(a + i) * Float4::load(b + i);
    float s = horizontalSum(acc);
    for (std::size_t i = blocks; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

float dotProduct(SimdBackend backend, std::span<const float> a, std::span<const float> b) {
    if (backend == SimdBackend::Scalar) {
        // Unequal lengths are accepted here but not below: with 8 elements in a and 6 in b, Scalar
        // sums 6 products while Neon stops the process.
        const std::size_t n = std::min(a.size(), b.size());
        // −0 is the start value that leaves any first product unchanged: +0 + −0 would give +0 and
        // lose the sign. Empty input therefore returns −0, which still compares equal to 0.
        float s = -0.0f;
        for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
        return s;
    }
    requireLength(b, a.size());
    return fourLaneDot(a.data(), b.data(), a.size());
}

std::pair<float, float> dualDotProduct(SimdBackend backend, std::span<const float> x, std::span<const float> a,
                                       std::span<const float> b) {
    const std::size_t n = x.size();
    requireLength(a, n);
    requireLength(b, n);
    if (backend == SimdBackend::Scalar) {
        // These sums start from +0, so empty input or products that are all −0 give +0, unlike the
        // Scalar dotProduct.
        float sa = 0.0f;
        float sb = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            sa += x[i] * a[i];
            sb += x[i] * b[i];
        }
        return {sa, sb};
    }
    // Two separate passes over x, so each half has the same bits as a Neon dotProduct of x with
    // that operand.
    return {fourLaneDot(x.data(), a.data(), n), fourLaneDot(x.data(), b.data(), n)};
}

float convolveSinc(SimdBackend backend, std::span<const float> input, std::span<const float> k1,
                   std::span<const float> k2, double factor) {
    const std::size_t n = input.size();
    requireLength(k1, n);
    requireLength(k2, n);
    if (backend == SimdBackend::Scalar) {
        float s1 = 0.0f;
        float s2 = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            s1 += input[i] * k1[i];
            s2 += input[i] * k2[i];
        }
        // The float sums are blended in double and rounded to float once at the end. With factor
        // 0.25, s1 = 4 and s2 = 8 the result is 0.75·4 + 0.25·8 = 5.
        return static_cast<float>((1.0 - factor) * static_cast<double>(s1) + factor * static_cast<double>(s2));
    }
    // Here the factor is rounded to float first and its complement is taken from the rounded
    // value, so the weights can differ slightly from the double ones used by Scalar.
    const float f = static_cast<float>(factor);
    const float g = 1.0f - f;
    const std::size_t blocks = n / 4 * 4;
    Float4 s1 = Float4::zero();
    Float4 s2 = Float4::zero();
    for (std::size_t i = 0; i < blocks; i += 4) {
        const Float4 in = Float4::load(input.data() + i);
        s1 = s1 + in * Float4::load(k1.data() + i);
        s2 = s2 + in * Float4::load(k2.data() + i);
    }
    // The weights are applied lane by lane and the lanes are collapsed afterwards; collapsing s1
    // and s2 first would round differently.
    float s = horizontalSum(Float4::splat(g) * s1 + Float4::splat(f) * s2);
    // Evaluation order fixes the last bits: the weight meets the input before the kernel value,
    // and the two products are added together before they join s.
    for (std::size_t i = blocks; i < n; ++i) s += g * input[i] * k1[i] + input[i] * f * k2[i];
    return s;
}

float sum(SimdBackend backend, std::span<const float> x) {
    const std::size_t n = x.size();
    if (backend == SimdBackend::Scalar) {
        // Starts from −0 for the same reason as dotProduct, so a span of only −0 keeps its sign.
        float s = -0.0f;
        for (float v : x) s += v;
        return s;
    }
    const std::size_t blocks = n / 4 * 4;
    Float4 acc = Float4::zero();
    for (std::size_t i = 0; i < blocks; i += 4) acc = acc + Float4::load(x.data() + i);
    float s = horizontalSum(acc);
    for (std::size_t i = blocks; i < n; ++i) s += x[i];
    return s;
}

// The element-wise kernels below give the same bits in both backends (one rounding per element),
// except for the NaN rule of max and min; the four-lane form only changes the speed.

void powerSpectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im, std::span<float> out) {
    const std::size_t n = out.size();
    requireLength(re, n);
    requireLength(im, n);
    // The index is shared by both loops. Scalar leaves it at 0 and the last loop does everything;
    // with Neon and n = 7 one block moves it to 4 and the last loop does 4 to 6.
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        for (; i + 4 <= n; i += 4) {
            const Float4 r = Float4::load(re.data() + i);
            const Float4 m = Float4::load(im.data() + i);
            (r * r + m * m).store(out.data() + i);
        }
    }
    for (; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

void elementwiseMax(SimdBackend backend, std::span<const float> a, std::span<const float> b, std::span<float> out) {
    const std::size_t n = out.size();
    requireLength(a, n);
    requireLength(b, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        // The NaN rule depends on position: with n = 6, a NaN in a[1] makes out[1] NaN, but a NaN
        // in a[5] falls in the tail, where fmax returns b[5].
        for (const std::size_t blocks = n / 4 * 4; i < blocks; ++i) out[i] = laneMax(a[i], b[i]);
    }
    for (; i < n; ++i) out[i] = std::fmax(a[i], b[i]);
}

void elementwiseMin(SimdBackend backend, std::span<const float> a, std::span<const float> b, std::span<float> out) {
    const std::size_t n = out.size();
    requireLength(a, n);
    requireLength(b, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        for (const std::size_t blocks = n / 4 * 4; i < blocks; ++i) out[i] = laneMin(a[i], b[i]);
    }
    for (; i < n; ++i) out[i] = std::fmin(a[i], b[i]);
}

void elementwiseMultiply(SimdBackend backend, std::span<const float> a, std::span<const float> b,
                         std::span<float> out) {
    const std::size_t n = out.size();
    requireLength(a, n);
    requireLength(b, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        for (; i + 4 <= n; i += 4) {
            (Float4::load(a.data() + i) * Float4::load(b.data() + i)).store(out.data() + i);
        }
    }
    for (; i < n; ++i) out[i] = a[i] * b[i];
}

void multiplyAccumulate(SimdBackend backend, std::span<float> acc, std::span<const float> a, std::span<const float> b) {
    const std::size_t n = acc.size();
    requireLength(a, n);
    requireLength(b, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        // acc is both read and written, so each block is loaded and summed before it is stored
        // back to the same place.
        for (; i + 4 <= n; i += 4) {
            (Float4::load(acc.data() + i) + Float4::load(a.data() + i) * Float4::load(b.data() + i))
                .store(acc.data() + i);
        }
    }
    for (; i < n; ++i) acc[i] = acc[i] + a[i] * b[i];
}

void elementwiseAccumulate(SimdBackend backend, std::span<const float> x, std::span<float> acc) {
    const std::size_t n = acc.size();
    requireLength(x, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        for (; i + 4 <= n; i += 4) {
            (Float4::load(x.data() + i) + Float4::load(acc.data() + i)).store(acc.data() + i);
        }
    }
    for (; i < n; ++i) acc[i] = x[i] + acc[i];
}

// The backend does not matter because an IEEE square root is correctly rounded, one lane or four.
// Negative elements become NaN.
void elementwiseSqrt(SimdBackend /*backend*/, std::span<float> x) {
    for (float& v : x) v = std::sqrt(v);
}

void complexMultiplyAccumulate(SimdBackend backend, std::span<const float> aRe, std::span<const float> aIm,
                               std::span<const float> bRe, std::span<const float> bIm, std::span<float> accRe,
                               std::span<float> accIm) {
    const std::size_t n = accRe.size();
    // accIm is converted to a const span so that the list has one element type; accRe needs no
    // check because it sets n.
    for (auto operand : {aRe, aIm, bRe, bIm, std::span<const float>(accIm)}) requireLength(operand, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        // The vector form adds the two products to the accumulator one after the other.
        for (; i + 4 <= n; i += 4) {
            const Float4 ar = Float4::load(aRe.data() + i);
            const Float4 ai = Float4::load(aIm.data() + i);
            const Float4 br = Float4::load(bRe.data() + i);
            const Float4 bi = Float4::load(bIm.data() + i);
            ((ar * br + Float4::load(accRe.data() + i)) + ai * bi).store(accRe.data() + i);
            ((ar * bi + Float4::load(accIm.data() + i)) - ai * br).store(accIm.data() + i);
        }
    }
    for (; i < n; ++i) {
        // The two products are added first, then the accumulator, unlike in the blocks. With an
        // accumulator of 1e8 and products −1e8 and 1, a block gives 1 but this gives 0, as the 1
        // is lost in rounding.
        accRe[i] += aRe[i] * bRe[i] + aIm[i] * bIm[i];
        accIm[i] += aRe[i] * bIm[i] - aIm[i] * bRe[i];
    }
}

void complexMultiplyAccumulateStandard(SimdBackend backend, std::span<const float> aRe, std::span<const float> aIm,
                                       std::span<const float> bRe, std::span<const float> bIm, std::span<float> accRe,
                                       std::span<float> accIm) {
    const std::size_t n = accRe.size();
    for (auto operand : {aRe, aIm, bRe, bIm, std::span<const float>(accIm)}) requireLength(operand, n);
    std::size_t i = 0;
    if (backend == SimdBackend::Neon) {
        for (; i + 4 <= n; i += 4) {
            const Float4 ar = Float4::load(aRe.data() + i);
            const Float4 ai = Float4::load(aIm.data() + i);
            const Float4 br = Float4::load(bRe.data() + i);
            const Float4 bi = Float4::load(bIm.data() + i);
            ((ar * br + Float4::load(accRe.data() + i)) - ai * bi).store(accRe.data() + i);
            (ai * br + (ar * bi + Float4::load(accIm.data() + i))).store(accIm.data() + i);
        }
    }
    // For a = 1 + 2i and b = 3 + 4i this adds 3 − 8 = −5 and 6 + 4 = 10; the conjugating kernel
    // adds 11 and −2.
    for (; i < n; ++i) {
        accRe[i] += aRe[i] * bRe[i] - aIm[i] * bIm[i];
        accIm[i] += aIm[i] * bRe[i] + aRe[i] * bIm[i];
    }
}

}  // namespace simd
}  // namespace tevrin

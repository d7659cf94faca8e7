#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace tevrin {

// Which implementation of the vector kernels a component runs. `Scalar` works one element at
// a time; `Neon` works on blocks of four lanes and then the one to three trailing elements, so
// sums differ from `Scalar` in their last bits. A component chooses once, when it is built.
enum class SimdBackend : std::uint8_t { Scalar = 0, Neon = 1 };

std::array<SimdBackend, 2> availableBackends();

// Kernels. The driving length n is named per kernel; every other operand must hold at least n
// elements, otherwise the process stops before any memory outside the operands is touched.
// Products are rounded before they are added (never fused).
namespace simd {

// Σ a[i]·b[i]; n = length of a (`Neon`) or the shorter of a and b (`Scalar`).
float dotProduct(SimdBackend backend, std::span<const float> a, std::span<const float> b);

// (Σ x[i]·a[i], Σ x[i]·b[i]); n = length of x.
std::pair<float, float> dualDotProduct(SimdBackend backend, std::span<const float> x, std::span<const float> a,
                                       std::span<const float> b);

// (1 − factor)·Σ input[i]·k1[i] + factor·Σ input[i]·k2[i]; n = length of input.
float convolveSinc(SimdBackend backend, std::span<const float> input, std::span<const float> k1,
                   std::span<const float> k2, double factor);

// Σ x[i].
float sum(SimdBackend backend, std::span<const float> x);

// out[i] = re[i]² + im[i]²; n = length of out.
void powerSpectrum(SimdBackend backend, std::span<const float> re, std::span<const float> im, std::span<float> out);

// out[i] = max / min (a[i], b[i]); n = length of out. `Neon` blocks give NaN when either operand
// is NaN; elsewhere a single NaN operand yields the other operand.
void elementwiseMax(SimdBackend backend, std::span<const float> a, std::span<const float> b, std::span<float> out);
void elementwiseMin(SimdBackend backend, std::span<const float> a, std::span<const float> b, std::span<float> out);

// out[i] = a[i]·b[i]; n = length of out.
void elementwiseMultiply(SimdBackend backend, std::span<const float> a, std::span<const float> b, std::span<float> out);

// acc[i] += a[i]·b[i]; n = length of acc.
void multiplyAccumulate(SimdBackend backend, std::span<float> acc, std::span<const float> a, std::span<const float> b);

// acc[i] = x[i] + acc[i]; n = length of acc.
void elementwiseAccumulate(SimdBackend backend, std::span<const float> x, std::span<float> acc);

// x[i] = √x[i] in place.
void elementwiseSqrt(SimdBackend backend, std::span<float> x);

// acc += conj(a)·b on split complex arrays; n = length of accRe.
void complexMultiplyAccumulate(SimdBackend backend, std::span<const float> aRe, std::span<const float> aIm,
                               std::span<const float> bRe, std::span<const float> bIm, std::span<float> accRe,
                               std::span<float> accIm);

// acc += a·b on split complex arrays; n = length of accRe.
void complexMultiplyAccumulateStandard(SimdBackend backend, std::span<const float> aRe, std::span<const float> aIm,
                                       std::span<const float> bRe, std::span<const float> bIm, std::span<float> accRe,
                                       std::span<float> accIm);

}  // namespace simd
}  // namespace tevrin

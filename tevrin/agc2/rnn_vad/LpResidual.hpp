#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tevrin::rnn_vad {

constexpr std::size_t kNumLpcCoefficients = 5;

// Order-4 linear prediction of `x` (with a little white noise and lag windowing for stability),
// bandwidth-expanded and combined with a first-order pre-emphasis into 5 coefficients. A signal
// without energy gives zeros.
std::array<float, kNumLpcCoefficients> computeAndPostProcessLpcCoefficients(std::span<const float> x);

// residual[n] = x[n] + Σ a[k]·x[n − 1 − k], samples before the start counting as 0. Both runs
// have the same length.
void computeLpResidual(std::span<const float, kNumLpcCoefficients> lpcCoefficients, std::span<const float> x,
                       std::span<float> residual);

}  // namespace tevrin::rnn_vad

#pragma once
// Element-wise transcendental functions named after their vForce originals: plain loops over the
// C library's single-precision functions.
#include <cstddef>

namespace platform::vforce {

// y[i] = e^x[i]; y may be x.
void vvexpf(float* y, const float* x, std::size_t n);
// y[i] = sin x[i], tanh x[i], √x[i]; y may be x.
void vvsinf(float* y, const float* x, std::size_t n);
void vvtanhf(float* y, const float* x, std::size_t n);
void vvsqrtf(float* y, const float* x, std::size_t n);
// z[i] = atan2(y[i], x[i]), the quadrant from both signs (atan2(+0, −1) = π); z may be y or x.
void vvatan2f(float* z, const float* y, const float* x, std::size_t n);
// y[i] = log10(x[i]): −∞ for 0, NaN below 0; y may be x.
void vvlog10f(float* y, const float* x, std::size_t n);
// y[i] = ln x[i]: −∞ for 0, NaN below 0; y may be x.
void vvlogf(float* y, const float* x, std::size_t n);
// s[i] = sin x[i], c[i] = cos x[i]; s and c distinct, either may be x.
void vvsincosf(float* s, float* c, const float* x, std::size_t n);

}  // namespace platform::vforce

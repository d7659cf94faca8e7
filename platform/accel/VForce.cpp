/*
 * Applies a math library function to each element, the float argument selecting the
 * single-precision overload. Each loop finishes reading index i before writing it, so an output
 * can be the input array itself.
 */
#include "platform/accel/VForce.hpp"

#include <cmath>

namespace platform::vforce {

void vvexpf(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

void vvsinf(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(x[i]);
}

void vvlogf(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::log(x[i]);
}

void vvsincosf(float* s, float* c, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Kept in a local because writing s[i] destroys x[i] when s is x, and the cosine still
        // needs it.
        const float value = x[i];
        s[i] = std::sin(value);
        c[i] = std::cos(value);
    }
}

void vvtanhf(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::tanh(x[i]);
}

void vvsqrtf(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sqrt(x[i]);
}

void vvatan2f(float* z, const float* y, const float* x, std::size_t n) {
    // The ordinate comes first: y = 1, x = 0 gives π/2, while swapped arguments would give 0.
    for (std::size_t i = 0; i < n; ++i) z[i] = std::atan2(y[i], x[i]);
}

void vvlog10f(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::log10(x[i]);
}

}  // namespace platform::vforce

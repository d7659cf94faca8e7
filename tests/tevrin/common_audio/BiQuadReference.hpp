#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace tevrin::testing {

// One second-order section written out from its definition, y[n] = b0 x[n] + b1 x[n-1] +
// b2 x[n-2] - a1 y[n-1] - a2 y[n-2]. In float it repeats the engine's fused steps from the
// oldest term on (and so its rounding); in double it is the exact reading. The coefficients are
// floats in the engine, and near the unit circle their rounding matters: both readings use them.
template <typename T>
struct ReferenceBiQuad {
    ReferenceBiQuad(double b0_, double b1_, double b2_, double a1_, double a2_)
        : b0(asFloat(b0_)), b1(asFloat(b1_)), b2(asFloat(b2_)), a1(asFloat(a1_)), a2(asFloat(a2_)) {}

    static double asFloat(double v) { return static_cast<float>(v); }

    double b0, b1, b2, a1, a2;
    T x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    T step(T x) {
        T y;
        if constexpr (std::is_same_v<T, float>) {
            float t = -static_cast<float>(a2) * y2;
            t = std::fma(-static_cast<float>(a1), y1, t);
            t = std::fma(static_cast<float>(b2), x2, t);
            t = std::fma(static_cast<float>(b1), x1, t);
            y = std::fma(static_cast<float>(b0), x, t);
        } else {
            y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        }
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

template <typename T>
struct ReferenceCascade {
    std::vector<ReferenceBiQuad<T>> sections;

    T step(T x) {
        for (ReferenceBiQuad<T>& s : sections) x = s.step(x);
        return x;
    }
    std::vector<T> run(std::span<const float> x) {
        std::vector<T> y;
        y.reserve(x.size());
        for (const float v : x) y.push_back(step(static_cast<T>(v)));
        return y;
    }
};

}  // namespace tevrin::testing

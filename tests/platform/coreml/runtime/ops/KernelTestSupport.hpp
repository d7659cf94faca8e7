#pragma once
// Shared by the kernel tests: deterministic inputs, row-major coordinates for references written from
// the definitions, and comparison within a stated tolerance.
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kerneltest {

using coreml::runtime::Shape;

inline int64_t countOf(const Shape& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// Values in [lo, hi), the same for every run (a linear congruential sequence from `seed`).
inline std::vector<float> valuesFor(const Shape& shape, uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
    std::vector<float> v(static_cast<size_t>(countOf(shape)));
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
    }
    return v;
}

inline std::vector<int32_t> intsFor(const Shape& shape, uint32_t seed, int32_t lo, int32_t hi) {
    std::vector<int32_t> v(static_cast<size_t>(countOf(shape)));
    uint32_t state = seed * 2246822519u + 7u;
    for (int32_t& x : v) {
        state = state * 1664525u + 1013904223u;
        x = lo + static_cast<int32_t>((state >> 8) % static_cast<uint32_t>(hi - lo + 1));
    }
    return v;
}

// Coordinates of a row-major linear index.
inline std::vector<int64_t> coordinates(int64_t index, const Shape& shape) {
    std::vector<int64_t> c(shape.size());
    for (size_t i = shape.size(); i-- > 0;) {
        c[i] = shape[i] == 0 ? 0 : index % shape[i];
        index = shape[i] == 0 ? 0 : index / shape[i];
    }
    return c;
}

// Linear index in `shape` of output coordinates `c` (right-aligned), NumPy broadcasting.
inline int64_t broadcastIndex(const std::vector<int64_t>& c, const Shape& shape) {
    int64_t index = 0;
    const size_t skip = c.size() - shape.size();
    for (size_t i = 0; i < shape.size(); ++i) index = index * shape[i] + (shape[i] == 1 ? 0 : c[i + skip]);
    return index;
}

struct Tolerance {
    double absolute = 0.0;
    double relative = 0.0;
};

// |got − want| ≤ absolute + relative·|want|; NaN matches NaN, infinities match exactly.
inline ::testing::AssertionResult within(double got, double want, Tolerance t) {
    if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
    if (std::isinf(want) && got == want) return ::testing::AssertionSuccess();
    if (std::fabs(got - want) <= t.absolute + t.relative * std::fabs(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

inline std::string shapeName(const Shape& s) { return coreml::runtime::shapeText(s); }

}  // namespace kerneltest

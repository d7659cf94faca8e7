/*
 * Makes sine frames and measures their level, so that a test can state a gain in decibels as the
 * db of a ratio of two rms values.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace tevrin::testing {

// Passing start = frame * n continues the phase of the previous frame without a jump.
inline std::vector<float> tone(double frequencyHz, double rateHz, std::size_t n, double amplitude,
                               std::size_t start = 0) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(start + i) / rateHz));
    }
    return x;
}

inline double rms(std::span<const float> x) {
    double sum = 0.0;
    for (const float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace tevrin::testing

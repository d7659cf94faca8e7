/*
 * Approximates tanh by the nearest table entry plus a correction for the distance to it, and
 * derives the logistic sigmoid from that. The table is built once, on first use.
 */
#include "tevrin/agc2/rnn_vad/Activations.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace tevrin::rnn_vad {
namespace {

constexpr std::size_t kTableSize = 201;

std::array<float, kTableSize> makeTable() {
    std::array<float, kTableSize> table{};
    for (std::size_t i = 0; i < kTableSize; ++i) {
        table[i] = static_cast<float>(std::round(std::tanh(0.04 * static_cast<double>(i)) * 1e6) / 1e6);
    }
    // The trained network was fitted with these three entries as they are, not as rounding gives them.
    table[70] = 0.992631f;
    table[170] = 0.999997f;
    table[190] = 1.0f;
    return table;
}

const std::array<float, kTableSize>& tansigTable() {
    static const std::array<float, kTableSize> table = makeTable();
    return table;
}

}  // namespace

float tansigApproximated(float x) {
    if (!(x < 8.0f)) return 1.0f;
    if (x <= -8.0f) return -1.0f;
    const float a = std::fabs(x);
    // Rounds to the nearest multiple of 0.04. As a is below 8, the index stays within 0..200.
    const auto i = static_cast<int>(std::floor(25.0f * a + 0.5f));
    const float t = tansigTable()[static_cast<std::size_t>(i)];
    const float d = a - 0.04f * static_cast<float>(i);
    // The slope of tanh at the entry is 1 − t². For x = 0.05, i is 1, t is 0.039979 and d is 0.01,
    // giving about 0.04996.
    const float y = t + d * (1.0f - t * t) * (1.0f - t * d);
    return x < 0.0f ? -y : y;
}

float sigmoidApproximated(float x) { return 0.5f + 0.5f * tansigApproximated(0.5f * x); }

}  // namespace tevrin::rnn_vad

#pragma once

#include <cstdint>
#include <span>

namespace tevrin::rnn_vad {

// The network's parameters as signed 8-bit values (each value / 256 when a layer is built).
// Weights are stored input-major: [input][output]; the recurrent layer's tables index their
// outputs as gate · 24 + unit with the gates in the order update, reset, candidate.
struct RnnVadWeights {
    std::span<const std::int8_t> inputBias;               // 24
    std::span<const std::int8_t> inputWeights;            // 42 × 24
    std::span<const std::int8_t> hiddenBias;              // 72
    std::span<const std::int8_t> hiddenWeights;           // 24 × 72
    std::span<const std::int8_t> hiddenRecurrentWeights;  // 24 × 72
    std::span<const std::int8_t> outputBias;              // 1
    std::span<const std::int8_t> outputWeights;           // 24
};

const RnnVadWeights& rnnVadWeights();

}  // namespace tevrin::rnn_vad

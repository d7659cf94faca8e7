/*
 * Runs a gated recurrent layer one frame at a time, keeping its state between calls until reset().
 * The constructor validates the three tables and reorders them so that each unit of each gate has
 * a contiguous row. computeOutput() derives both gates from the previous state, then blends that
 * state with a new candidate. The order matters, since the state is overwritten in place.
 */
#include "tevrin/agc2/rnn_vad/GruLayer.hpp"

#include "tevrin/agc2/rnn_vad/Activations.hpp"
#include "tevrin/base/Check.hpp"

#include <algorithm>

namespace tevrin::rnn_vad {

std::vector<float> preprocessGruTensor(std::span<const std::int8_t> tensor, std::size_t outputSize) {
    const std::size_t stride = kNumGruGates * outputSize;
    // The check for a nonzero stride comes first because the modulo and the division below would
    // otherwise divide by zero.
    check(stride > 0 && tensor.size() % stride == 0, "gru tensor: size is not a multiple of 3 · output size");
    const std::size_t n = tensor.size() / stride;
    std::vector<float> out(tensor.size());
    for (std::size_t g = 0; g < kNumGruGates; ++g) {
        for (std::size_t o = 0; o < outputSize; ++o) {
            for (std::size_t i = 0; i < n; ++i) {
                // With 2 units and 3 inputs, the stride is 6: input 1 of gate 2, unit 0 moves from
                // index 6 + 4 = 10 to (2·2 + 0)·3 + 1 = 13. For a bias table n is 1, so the order
                // stays as it was and only the scaling applies.
                out[(g * outputSize + o) * n + i] =
                    static_cast<float>(tensor[i * stride + g * outputSize + o]) * (1.0f / 256.0f);
            }
        }
    }
    return out;
}

GatedRecurrentLayer::GatedRecurrentLayer(std::size_t inputSize, std::size_t outputSize,
                                         std::span<const std::int8_t> bias, std::span<const std::int8_t> weights,
                                         std::span<const std::int8_t> recurrentWeights, SimdBackend backend)
    : inputSize_(inputSize), outputSize_(outputSize), backend_(backend) {
    // The per-unit arrays have kMaxLayerUnits entries, so a larger layer would write past them.
    check(outputSize > 0 && outputSize <= kMaxLayerUnits, "gru layer: bad output size");
    check(bias.size() == kNumGruGates * outputSize, "gru layer: bias size mismatch");
    check(weights.size() == kNumGruGates * outputSize * inputSize, "gru layer: weights size mismatch");
    check(recurrentWeights.size() == kNumGruGates * outputSize * outputSize,
          "gru layer: recurrent weights size mismatch");
    bias_ = preprocessGruTensor(bias, outputSize);
    weights_ = preprocessGruTensor(weights, outputSize);
    recurrentWeights_ = preprocessGruTensor(recurrentWeights, outputSize);
}

void GatedRecurrentLayer::computeGate(std::size_t g, std::span<const float> input, std::span<float> gate) const {
    const std::span<const float> state(state_.data(), outputSize_);
    for (std::size_t o = 0; o < outputSize_; ++o) {
        // Rows of all gates share one table, gate after gate, so the same row index serves the
        // bias and both weight tables.
        const std::size_t row = g * outputSize_ + o;
        const float v =
            bias_[row] + simd::dotProduct(backend_, input, std::span(weights_).subspan(row * inputSize_, inputSize_)) +
            simd::dotProduct(backend_, state, std::span(recurrentWeights_).subspan(row * outputSize_, outputSize_));
        gate[o] = sigmoidApproximated(v);
    }
}

void GatedRecurrentLayer::computeOutput(std::span<const float> input) {
    check(input.size() == inputSize_, "gru layer: input size mismatch");
    computeGate(0, input, update_);
    computeGate(1, input, reset_);
    // Taken as a complete copy before the loop below changes state_; otherwise later units would
    // see the new values of earlier ones.
    for (std::size_t o = 0; o < outputSize_; ++o) resetState_[o] = state_[o] * reset_[o];
    const std::span<const float> resetState(resetState_.data(), outputSize_);
    constexpr std::size_t g = 2;
    for (std::size_t o = 0; o < outputSize_; ++o) {
        const std::size_t row = g * outputSize_ + o;
        const float v = bias_[row] +
                        simd::dotProduct(backend_, input, std::span(weights_).subspan(row * inputSize_, inputSize_)) +
                        simd::dotProduct(backend_, resetState,
                                         std::span(recurrentWeights_).subspan(row * outputSize_, outputSize_));
        // With 0 as the first argument, std::max also turns a NaN sum into 0.
        const float candidate = std::max(0.0f, v);
        // An update gate near 1 keeps the old state: with a gate of 0.75, a state of 0.4 and a
        // candidate of 0.8, the result is 0.3 + 0.2 = 0.5.
        state_[o] = update_[o] * state_[o] + (1.0f - update_[o]) * candidate;
    }
}

}  // namespace tevrin::rnn_vad

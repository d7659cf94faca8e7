#pragma once

#include "tevrin/agc2/rnn_vad/FcLayer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin::rnn_vad {

constexpr std::size_t kNumGruGates = 3;  // update, reset, candidate

// Reorders a stored [i][gate · outputSize + o] table into [gate][o][i] and scales it by 1/256.
std::vector<float> preprocessGruTensor(std::span<const std::int8_t> tensor, std::size_t outputSize);

// A gated recurrent layer whose state is its output; ReLU candidate.
class GatedRecurrentLayer {
public:
    // Bias 3·outputSize values, weights inputSize × 3·outputSize, recurrent weights
    // outputSize × 3·outputSize; stops the process for other sizes or more than 24 units.
    GatedRecurrentLayer(std::size_t inputSize, std::size_t outputSize, std::span<const std::int8_t> bias,
                        std::span<const std::int8_t> weights, std::span<const std::int8_t> recurrentWeights,
                        SimdBackend backend);

    std::size_t inputSize() const { return inputSize_; }
    std::size_t outputSize() const { return outputSize_; }
    std::span<const float> output() const { return std::span<const float>(state_.data(), outputSize_); }

    void reset() { state_.fill(0.0f); }
    // `input` holds exactly inputSize values.
    void computeOutput(std::span<const float> input);

private:
    // Sigmoid gate g for every unit into `gate`.
    void computeGate(std::size_t g, std::span<const float> input, std::span<float> gate) const;

    std::size_t inputSize_;
    std::size_t outputSize_;
    std::vector<float> bias_;              // [gate][o]
    std::vector<float> weights_;           // [gate][o][i]
    std::vector<float> recurrentWeights_;  // [gate][o][j]
    std::array<float, kMaxLayerUnits> state_{};
    std::array<float, kMaxLayerUnits> update_{};
    std::array<float, kMaxLayerUnits> reset_{};
    std::array<float, kMaxLayerUnits> resetState_{};
    SimdBackend backend_;
};

}  // namespace tevrin::rnn_vad

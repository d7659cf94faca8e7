#pragma once

#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin::rnn_vad {

constexpr std::size_t kMaxLayerUnits = 24;

enum class ActivationFunction : std::uint8_t { TansigApproximated = 0, SigmoidApproximated = 1 };

// output[o] = activation(bias[o] + Σ input[i]·weights[o][i]).
class FullyConnectedLayer {
public:
    // Weights stored [i][o] (a single-output layer: just the input weights); every value / 256.
    // Stops the process for more than 24 outputs or tables of the wrong size.
    FullyConnectedLayer(std::size_t inputSize, std::size_t outputSize, std::span<const std::int8_t> bias,
                        std::span<const std::int8_t> weights, ActivationFunction activation, SimdBackend backend);

    std::size_t inputSize() const { return inputSize_; }
    std::size_t outputSize() const { return outputSize_; }
    std::span<const float> output() const { return std::span<const float>(output_.data(), outputSize_); }

    // `input` holds exactly inputSize values.
    void computeOutput(std::span<const float> input);

private:
    std::size_t inputSize_;
    std::size_t outputSize_;
    std::vector<float> bias_;
    std::vector<float> weights_;  // [o][i]
    std::array<float, kMaxLayerUnits> output_{};
    ActivationFunction activation_;
    SimdBackend backend_;
};

}  // namespace tevrin::rnn_vad

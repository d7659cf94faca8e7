/*
 * Evaluates a dense layer from 8-bit tables that are converted to float once, at construction. The
 * constructor also transposes the weights, so that computeOutput() can take one contiguous row per
 * output for the dot product. Results stay in the layer's own array, and the next computeOutput()
 * call overwrites what output() views.
 */
#include "tevrin/agc2/rnn_vad/FcLayer.hpp"

#include "tevrin/agc2/rnn_vad/Activations.hpp"
#include "tevrin/base/Check.hpp"

namespace tevrin::rnn_vad {
namespace {

// Maps the int8 range to −0.5..0.49609375.
constexpr float kWeightsScale = 1.0f / 256.0f;

}  // namespace

FullyConnectedLayer::FullyConnectedLayer(std::size_t inputSize, std::size_t outputSize,
                                         std::span<const std::int8_t> bias, std::span<const std::int8_t> weights,
                                         ActivationFunction activation, SimdBackend backend)
    : inputSize_(inputSize),
      outputSize_(outputSize),
      bias_(outputSize),
      weights_(inputSize * outputSize),
      activation_(activation),
      backend_(backend) {
    // The upper bound protects the fixed-size output_ array, and the size checks below must
    // precede the loops that index the tables.
    check(outputSize > 0 && outputSize <= kMaxLayerUnits, "fully connected layer: bad output size");
    check(bias.size() == outputSize, "fully connected layer: bias size mismatch");
    check(weights.size() == inputSize * outputSize, "fully connected layer: weights size mismatch");
    for (std::size_t o = 0; o < outputSize; ++o) bias_[o] = static_cast<float>(bias[o]) * kWeightsScale;
    if (outputSize == 1) {
        for (std::size_t i = 0; i < inputSize; ++i) weights_[i] = static_cast<float>(weights[i]) * kWeightsScale;
    } else {
        for (std::size_t o = 0; o < outputSize; ++o) {
            for (std::size_t i = 0; i < inputSize; ++i) {
                // With 3 inputs and 2 outputs, the weight of input 1 for output 0 moves from index
                // 2 to index 1.
                weights_[o * inputSize + i] = static_cast<float>(weights[i * outputSize + o]) * kWeightsScale;
            }
        }
    }
}

void FullyConnectedLayer::computeOutput(std::span<const float> input) {
    check(input.size() == inputSize_, "fully connected layer: input size mismatch");
    const std::span<const float> weights(weights_);
    for (std::size_t o = 0; o < outputSize_; ++o) {
        const float v = bias_[o] + simd::dotProduct(backend_, input, weights.subspan(o * inputSize_, inputSize_));
        // The enum has two values, so whatever is not the tanh approximation takes the sigmoid.
        output_[o] =
            activation_ == ActivationFunction::TansigApproximated ? tansigApproximated(v) : sigmoidApproximated(v);
    }
}

}  // namespace tevrin::rnn_vad

/*
 * Turns one audio frame into a voice probability by passing its features through a dense, a
 * recurrent and a second dense layer. Each layer keeps its output for the next one to read, so
 * they must run in this order. The recurrent state carries over from frame to frame until silence
 * or a reset clears it.
 */
#include "tevrin/agc2/rnn_vad/Rnn.hpp"

#include "tevrin/agc2/rnn_vad/RnnVadWeights.hpp"

namespace tevrin::rnn_vad {
namespace {

constexpr std::size_t kInputLayerOutputs = 24;
constexpr std::size_t kHiddenLayerOutputs = 24;

}  // namespace

RnnMonoVad::RnnMonoVad(SimdBackend backend)
    : features_(backend),
      inputLayer_(kFeatureVectorSize, kInputLayerOutputs, rnnVadWeights().inputBias, rnnVadWeights().inputWeights,
                  ActivationFunction::TansigApproximated, backend),
      hiddenLayer_(kInputLayerOutputs, kHiddenLayerOutputs, rnnVadWeights().hiddenBias, rnnVadWeights().hiddenWeights,
                   rnnVadWeights().hiddenRecurrentWeights, backend),
      outputLayer_(kHiddenLayerOutputs, 1, rnnVadWeights().outputBias, rnnVadWeights().outputWeights,
                   ActivationFunction::SigmoidApproximated, SimdBackend::Scalar) {}

float RnnMonoVad::analyze(std::span<const float> frame) {
    // Returns before the layers run, because a silent frame leaves the spectral features
    // unwritten.
    if (features_.checkSilenceComputeFeatures(frame, featureVector_)) {
        hiddenLayer_.reset();
        return 0.0f;
    }
    inputLayer_.computeOutput(featureVector_);
    hiddenLayer_.computeOutput(inputLayer_.output());
    outputLayer_.computeOutput(hiddenLayer_.output());
    return outputLayer_.output()[0];
}

}  // namespace tevrin::rnn_vad

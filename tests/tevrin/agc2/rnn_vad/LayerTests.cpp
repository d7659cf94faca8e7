/*
 * Tests the fully connected and the gated recurrent layer against small references computed in
 * double precision. Weights are int8 values counted in 1/256ths and stored input first, so several
 * cases check that each output picks its entries correctly from that order. Where a test loops
 * over the available backends, each one is held to the same reference.
 */
#include "tevrin/agc2/rnn_vad/Activations.hpp"
#include "tevrin/agc2/rnn_vad/FcLayer.hpp"
#include "tevrin/agc2/rnn_vad/GruLayer.hpp"
#include "tevrin/agc2/rnn_vad/RnnVadWeights.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tevrin::SimdBackend;
using tevrin::rnn_vad::ActivationFunction;
using tevrin::rnn_vad::FullyConnectedLayer;
using tevrin::rnn_vad::GatedRecurrentLayer;
using tevrin::rnn_vad::preprocessGruTensor;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(RnnVadLayers, FullyConnectedReadsInputMajorWeights) {
    // 3 inputs, 2 outputs; stored [i][o].
    const std::vector<std::int8_t> bias = {64, -128};
    const std::vector<std::int8_t> weights = {10,  -20,  //
                                              30,  40,   //
                                              -50, 60};
    const std::vector<float> input = {1.0f, 2.0f, -0.5f};
    // Output o reads weights[i * 2 + o], so output 0 takes 10, 30 and -50: (64 + 10 + 60 + 25) /
    // 256 = 159 / 256. Reading the table output first would take 10, -20 and 30 instead.
    const double expected0 = std::tanh((64 + 10 * 1.0 + 30 * 2.0 - 50 * -0.5) / 256.0);
    const double expected1 = std::tanh((-128 - 20 * 1.0 + 40 * 2.0 + 60 * -0.5) / 256.0);
    for (const SimdBackend backend : tevrin::availableBackends()) {
        FullyConnectedLayer layer(3, 2, bias, weights, ActivationFunction::TansigApproximated, backend);
        layer.computeOutput(input);
        ASSERT_EQ(layer.output().size(), 2u);
        EXPECT_NEAR(layer.output()[0], expected0, 1e-5);
        EXPECT_NEAR(layer.output()[1], expected1, 1e-5);
    }
}

TEST(RnnVadLayers, OneOutputLayerUsesTheStoredOrder) {
    const std::vector<std::int8_t> bias = {-50};
    const std::vector<std::int8_t> weights = {127, -126, 20, 14, 80};
    const std::vector<float> input = {0.5f, 0.25f, 1.0f, -1.0f, 0.1f};
    FullyConnectedLayer layer(5, 1, bias, weights, ActivationFunction::SigmoidApproximated, SimdBackend::Scalar);
    layer.computeOutput(input);
    // The terms add up to -50 + 63.5 - 31.5 + 20 - 14 + 8 = -4, so the sigmoid of -4 / 256 lies
    // just below 0.5.
    const double v = (-50 + 127 * 0.5 - 126 * 0.25 + 20 * 1.0 - 14 * 1.0 + 80 * 0.1) / 256.0;
    EXPECT_NEAR(layer.output()[0], sigmoid(v), 1e-5);
}

TEST(RnnVadLayers, GruTensorIsRegroupedByGateAndUnit) {
    const auto& w = tevrin::rnn_vad::rnnVadWeights();
    const std::vector<float> input = preprocessGruTensor(w.hiddenWeights, 24);
    // 1728 is 24 inputs × 3 gates × 24 units. Only the unit count is passed in, so the input count
    // has to follow from the tensor's size.
    ASSERT_EQ(input.size(), 1728u);
    // Stored row i = 0 begins with gate 0, units 0..3: [g][o][i] = o·24.
    const std::vector<float> first = {-124, 23, -123, -33};
    // Stored entry i * 72 + g * 24 + o moves to g * 576 + o * 24 + i. For i = 0 and g = 0 the
    // first four stored values therefore land 24 apart.
    for (std::size_t o = 0; o < 4; ++o) EXPECT_EQ(input[o * 24], first[o] / 256.0f) << o;
    const std::vector<float> recurrent = preprocessGruTensor(w.hiddenRecurrentWeights, 24);
    const std::vector<float> firstRecurrent = {65, 83, 35, 56};
    for (std::size_t o = 0; o < 4; ++o) EXPECT_EQ(recurrent[o * 24], firstRecurrent[o] / 256.0f) << o;
    // Bias: one input, so the stored order stays.
    const std::vector<float> bias = preprocessGruTensor(w.hiddenBias, 24);
    const std::vector<float> firstBias = {124, 125, -57, -126, 53, 123, 127, -75};
    for (std::size_t k = 0; k < firstBias.size(); ++k) EXPECT_EQ(bias[k], firstBias[k] / 256.0f);
    // A small table: 2 inputs, 1 unit: stored [i][g] → [g][i].
    const std::vector<std::int8_t> small = {1, 2, 3,  //
                                            4, 5, 6};
    EXPECT_EQ(preprocessGruTensor(small, 1),
              (std::vector<float>{1 / 256.f, 4 / 256.f, 2 / 256.f, 5 / 256.f, 3 / 256.f, 6 / 256.f}));
}

// Reference GRU of 2 inputs and 2 units in double precision with exact activations.
struct ReferenceGru {
    std::vector<double> bias, w, r;  // stored orders
    // The last output, which is also the recurrent input of the next step. It starts at zero, as
    // the layer's state must for the first comparison to hold.
    std::vector<double> h = {0.0, 0.0};
    // Each input has a row of 6 entries, three gates of two units, so input 1, gate 2, unit 0 is
    // entry 6 + 4 + 0 = 10.
    double at(const std::vector<double>& t, std::size_t i, std::size_t g, std::size_t o) const {
        return t[i * 6 + g * 2 + o] / 256.0;
    }
    // Computes the update gate z and the reset gate rr from the old state first, because the
    // candidate needs rr. The new state is z * h + (1 - z) * max(0, v), so a z near 1 keeps the
    // old state and a z near 0 takes the candidate.
    void step(const std::vector<double>& x) {
        std::vector<double> z(2), rr(2);
        for (std::size_t o = 0; o < 2; ++o) {
            double vz = bias[o] / 256.0, vr = bias[2 + o] / 256.0;
            for (std::size_t i = 0; i < 2; ++i) {
                vz += x[i] * at(w, i, 0, o) + h[i] * at(r, i, 0, o);
                vr += x[i] * at(w, i, 1, o) + h[i] * at(r, i, 1, o);
            }
            z[o] = sigmoid(vz);
            rr[o] = sigmoid(vr);
        }
        // Kept apart from h until both units are done, since unit 1 still reads the old h[0].
        std::vector<double> next(2);
        for (std::size_t o = 0; o < 2; ++o) {
            double v = bias[4 + o] / 256.0;
            // The reset gate applied is that of the unit being read, rr[i], not that of the unit
            // being computed.
            for (std::size_t i = 0; i < 2; ++i) v += x[i] * at(w, i, 2, o) + h[i] * rr[i] * at(r, i, 2, o);
            next[o] = z[o] * h[o] + (1.0 - z[o]) * std::max(0.0, v);
        }
        h = next;
    }
};

TEST(RnnVadLayers, GruGatesAreUpdateResetCandidate) {
    // Update gate strongly open for unit 0 (keeps its state), closed for unit 1.
    const std::vector<std::int8_t> bias = {127, -127, 20, -20, 60, 40};
    const std::vector<std::int8_t> weights = {-90, 80,  10,   120, 127, 100,  //
                                              70,  -60, -100, 30,  90,  -127};
    const std::vector<std::int8_t> recurrent = {15,  -35, 127, -80, 120, 110,  //
                                                -40, 25,  60,  90,  -70, 127};
    ReferenceGru reference{
        {bias.begin(), bias.end()}, {weights.begin(), weights.end()}, {recurrent.begin(), recurrent.end()}};
    for (const SimdBackend backend : tevrin::availableBackends()) {
        GatedRecurrentLayer layer(2, 2, bias, weights, recurrent, backend);
        // Copied for each backend so that every run starts again from the zero state.
        ReferenceGru ref = reference;
        const std::vector<std::vector<double>> inputs = {{1.0, 0.5}, {-0.5, 2.0}, {0.3, -1.0}, {2.0, 2.0}};
        for (const auto& x : inputs) {
            const std::vector<float> xf = {static_cast<float>(x[0]), static_cast<float>(x[1])};
            layer.computeOutput(xf);
            ref.step(x);
            ASSERT_NEAR(layer.output()[0], ref.h[0], 1e-4);
            ASSERT_NEAR(layer.output()[1], ref.h[1], 1e-4);
        }
        // Shows that unit 1 ended away from zero, so the zero expected below really comes from
        // reset().
        EXPECT_GT(layer.output()[1], 0.0f);
        layer.reset();
        EXPECT_EQ(layer.output()[0], 0.0f);
        EXPECT_EQ(layer.output()[1], 0.0f);
    }
}

TEST(RnnVadLayersDeathTest, SizesAreChecked) {
    const std::vector<std::int8_t> two = {1, 2};
    // 3 inputs and 2 outputs need 6 weights and 2 biases; the biases fit, so the check on the
    // weights is the one that fires.
    EXPECT_DEATH(FullyConnectedLayer(3, 2, two, two, ActivationFunction::TansigApproximated, SimdBackend::Scalar),
                 "weights size mismatch");
    // Two weights are right for 1 input and 2 outputs, so this layer is built and only the input
    // of length 2 is wrong.
    FullyConnectedLayer layer(1, 2, two, two, ActivationFunction::TansigApproximated, SimdBackend::Scalar);
    EXPECT_DEATH(layer.computeOutput(std::vector<float>{1.0f, 2.0f}), "input size mismatch");
}

}  // namespace

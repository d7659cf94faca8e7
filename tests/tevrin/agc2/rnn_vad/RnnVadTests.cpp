/*
 * Tests the neural detector as a whole: its weight tables, its output and state from frame to
 * frame, the agreement of its backends and its use inside the wrapper. Each 240-sample frame is
 * turned into features that drive a recurrent network. Both the feature history and the hidden
 * state carry over between calls, so frames are fed in order and the tests look at either one in
 * between.
 */
#include "tevrin/agc2/VadWrapper.hpp"
#include "tevrin/agc2/rnn_vad/Activations.hpp"
#include "tevrin/agc2/rnn_vad/Rnn.hpp"
#include "tevrin/agc2/rnn_vad/RnnVadWeights.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using tevrin::SimdBackend;
using tevrin::rnn_vad::RnnMonoVad;

// The caller seeds and owns the generator, so a test sees the same samples on each run.
std::vector<float> noise(std::mt19937& rng, std::size_t n, float sigma) {
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Both +0 and -0 count as zero, while NaN counts as non-zero; an empty span gives false.
bool anyNonZero(std::span<const float> x) {
    return std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f; });
}

TEST(RnnVad, WeightTablesHaveTheirShapesAndKnownRows) {
    const auto& w = tevrin::rnn_vad::rnnVadWeights();
    EXPECT_EQ(w.inputBias.size(), 24u);
    // 24 biases mean 24 units, which leaves 1008 / 24 = 42 inputs for each. The recurrent layer
    // has three gates, hence 72 = 3 · 24 biases and 1728 = 24 · 3 · 24 weights in both of its
    // tables.
    EXPECT_EQ(w.inputWeights.size(), 1008u);
    EXPECT_EQ(w.hiddenBias.size(), 72u);
    EXPECT_EQ(w.hiddenWeights.size(), 1728u);
    EXPECT_EQ(w.hiddenRecurrentWeights.size(), 1728u);
    ASSERT_EQ(w.outputBias.size(), 1u);
    EXPECT_EQ(w.outputBias[0], -50);
    ASSERT_EQ(w.outputWeights.size(), 24u);
    EXPECT_EQ(w.outputWeights[7], -126);
    EXPECT_EQ(w.outputWeights[23], 80);
    EXPECT_EQ(std::vector<int>(w.inputBias.begin(), w.inputBias.begin() + 8),
              (std::vector<int>{38, -6, 127, 127, 127, -43, -127, 78}));
    EXPECT_EQ(std::vector<int>(w.inputWeights.begin(), w.inputWeights.begin() + 8),
              (std::vector<int>{-10, 0, -3, 1, -8, -6, 3, -13}));
    EXPECT_EQ(w.hiddenBias[7], -75);
    EXPECT_EQ(w.hiddenWeights[3], -33);
    EXPECT_EQ(w.hiddenRecurrentWeights[3], 56);
}

TEST(RnnVad, SilentFrameGivesZeroAndClearsTheStateWhileThePitchMoves) {
    for (const SimdBackend backend : tevrin::availableBackends()) {
        RnnMonoVad vad(backend);
        EXPECT_EQ(vad.sampleRateHz(), 24000);
        // A 200 Hz pulse train at 24 kHz (period 120 samples, 240 at 48 kHz).
        std::vector<float> pulses(2400, 0.0f);
        for (std::size_t i = 0; i < pulses.size(); i += 120) pulses[i] = 8000.0f;
        std::mt19937 rng(1);
        const std::vector<float> hiss = noise(rng, 2400, 100.0f);
        for (std::size_t i = 0; i < pulses.size(); ++i) pulses[i] += hiss[i];
        for (std::size_t frame = 0; frame < 10; ++frame) {
            const float p = vad.analyze(std::span(pulses).subspan(frame * 240, 240));
            ASSERT_GE(p, 0.0f);
            ASSERT_LE(p, 1.0f);
        }
        EXPECT_TRUE(anyNonZero(vad.hiddenState()));
        EXPECT_NEAR(vad.features().pitchPeriod48kHz(), 240, 2);

        const std::vector<float> silence(240, 0.0f);
        // The analysis frame is 20 ms: the first silent 10 ms still hold half a frame of pulses.
        vad.analyze(silence);
        std::vector<int> periods;
        // From here on both halves of the analysis frame are zero. The first period is read after
        // 480 silent samples, when the pitch history still holds pulses, and the last after 960,
        // when none are left.
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_EQ(vad.analyze(silence), 0.0f);
            EXPECT_FALSE(anyNonZero(vad.hiddenState()));
            periods.push_back(vad.features().pitchPeriod48kHz());
        }
        // The pitch keeps being estimated; once the history is all zeros the search ends on its
        // longest candidate.
        EXPECT_NE(periods.front(), 766);
        EXPECT_EQ(periods.back(), 766);
    }
}

TEST(RnnVad, ResetClearsOnlyTheRecurrentState) {
    std::mt19937 rng(2);
    const std::vector<float> x = noise(rng, 240 * 12, 3000.0f);
    // Both detectors get the same ten frames and only a is reset, so b shows what the features
    // would be without the reset.
    RnnMonoVad a(SimdBackend::Neon);
    RnnMonoVad b(SimdBackend::Neon);
    for (std::size_t frame = 0; frame < 10; ++frame) {
        a.analyze(std::span(x).subspan(frame * 240, 240));
        b.analyze(std::span(x).subspan(frame * 240, 240));
    }
    a.reset();
    EXPECT_FALSE(anyNonZero(a.hiddenState()));
    // The feature history survives: the reset detector does not behave like a new one.
    RnnMonoVad fresh(SimdBackend::Neon);
    const std::span<const float> next = std::span(x).subspan(10 * 240, 240);
    const float afterReset = a.analyze(next);
    // The probability is not needed, but the call keeps b's feature history in step with a's for
    // the pitch comparison below.
    b.analyze(next);
    const float fromScratch = fresh.analyze(next);
    EXPECT_EQ(a.features().pitchPeriod48kHz(), b.features().pitchPeriod48kHz());
    // Both detectors started this frame with a zero hidden state, so the difference comes from the
    // feature history that a kept.
    EXPECT_NE(afterReset, fromScratch);
}

TEST(RnnVad, OutputLayerSumsInScalarOrder) {
    const auto& w = tevrin::rnn_vad::rnnVadWeights();
    std::mt19937 rng(8);
    const std::vector<float> x = noise(rng, 240 * 40, 2500.0f);
    RnnMonoVad vad(SimdBackend::Neon);
    for (std::size_t frame = 0; frame < 40; ++frame) {
        const float p = vad.analyze(std::span(x).subspan(frame * 240, 240));
        // Read after analyze(), because the state just computed is also what the output layer used
        // for this frame's probability.
        const std::span<const float> h = vad.hiddenState();
        // Starting from -0.0f leaves the first product unchanged, even if it is a negative zero.
        float sum = -0.0f;
        for (std::size_t i = 0; i < 24; ++i) sum += h[i] * (static_cast<float>(w.outputWeights[i]) / 256.0f);
        // The bias joins only after the weighted sum is complete. Float addition depends on its
        // order and the comparison below has no tolerance, so adding the bias first could already
        // fail.
        const float expected = tevrin::rnn_vad::sigmoidApproximated(static_cast<float>(w.outputBias[0]) / 256.0f + sum);
        ASSERT_EQ(p, expected) << frame;
    }
}

TEST(RnnVad, BackendsAgreeClosely) {
    std::mt19937 rng(4);
    const std::vector<float> x = noise(rng, 240 * 30, 2000.0f);
    RnnMonoVad scalar(SimdBackend::Scalar);
    RnnMonoVad vector(SimdBackend::Neon);
    for (std::size_t frame = 0; frame < 30; ++frame) {
        const auto f = std::span(x).subspan(frame * 240, 240);
        // Backends may round differently, and the recurrent state carries such differences into
        // later frames, so the results are compared within 1e-3 and not for equality.
        ASSERT_NEAR(scalar.analyze(f), vector.analyze(f), 1e-3f) << frame;
    }
}

TEST(RnnVad, WrapperRunsTheNetworkAtEveryRate) {
    for (const int rate : {16000, 32000, 48000}) {
        auto wrapper = tevrin::VoiceActivityDetectorWrapper::withResetPeriod(1500, SimdBackend::Neon, rate);
        std::mt19937 rng(6);
        // One 10 ms frame at the outer rate, 160 samples at 16000 Hz; the wrapper has to turn it
        // into the 240 samples that the network takes.
        const std::vector<float> x = noise(rng, static_cast<std::size_t>(rate / 100), 3000.0f);
        for (int i = 0; i < 5; ++i) {
            const float p = wrapper.analyze(x);
            ASSERT_GE(p, 0.0f);
            ASSERT_LE(p, 1.0f);
        }
    }
}

TEST(RnnVadDeathTest, FrameLengthIsChecked) {
    RnnMonoVad vad(SimdBackend::Scalar);
    // One sample short of 10 ms at 24000 Hz. The detector checks this itself, so direct callers
    // are covered as well as those going through the wrapper.
    EXPECT_DEATH(vad.analyze(std::vector<float>(239, 0.0f)), "240 samples");
}

}  // namespace

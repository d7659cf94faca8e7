#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tevrin/aec3/linear/Subtractor.hpp"
#include "tevrin/aec3/linear/SubtractorOutputAnalyzer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tevrin {
namespace {

using testing::AlignedRender;
using testing::noiseBlock;

// The canceller state as far as the subtractor reads it.
class StateDouble : public CaptureSaturationState {
public:
    bool saturatedCapture() const override { return saturated; }
    bool saturated = false;
};

std::vector<float> randomEchoPath(std::mt19937& rng, std::size_t taps, float gain) {
    std::normal_distribution<float> dist(0.f, 1.f);
    std::vector<float> h(taps);
    for (std::size_t k = 0; k < taps; ++k) h[k] = gain * dist(rng) * std::exp(-static_cast<float>(k) / 200.f);
    return h;
}

// Render and capture with an echo path, one block at a time, render aligned at zero delay.
class EchoScene {
public:
    EchoScene(SimdBackend backend, std::size_t captureChannels, unsigned seed, float renderLevel = 3000.f)
        : rng_(seed),
          render_(backend),
          subtractor_(backend, EchoCanceller3Config{}, 1, captureChannels),
          outputs_(captureChannels),
          capture_(1, captureChannels),
          renderLevel_(renderLevel) {
        for (std::size_t ch = 0; ch < captureChannels; ++ch) {
            echoPaths_.push_back(randomEchoPath(rng_, 600, 0.1f + 0.05f * static_cast<float>(ch)));
        }
    }

    // nearEnd: the level of noise added to the capture; echo: whether the echo reaches it.
    const std::vector<SubtractorOutput>& step(float nearEnd = 0.f, bool echo = true) {
        const Block x = noiseBlock(rng_, renderLevel_);
        history_.insert(history_.end(), x.view(0, 0).begin(), x.view(0, 0).end());
        render_.push(x);
        std::normal_distribution<float> noise(0.f, nearEnd > 0.f ? nearEnd : 1.f);
        for (std::size_t ch = 0; ch < outputs_.size(); ++ch) {
            const std::vector<float>& h = echoPaths_[ch];
            auto y = capture_.view(0, ch);
            for (std::size_t n = 0; n < 64; ++n) {
                const std::size_t t = history_.size() - 64 + n;
                float v = 0.f;
                if (echo) {
                    for (std::size_t k = 0; k < h.size() && k <= t; ++k) v += h[k] * history_[t - k];
                }
                y[n] = v + (nearEnd > 0.f ? noise(rng_) : 0.f);
            }
        }
        for (SubtractorOutput& o : outputs_) o.reset();
        subtractor_.process(render_.view(), capture_, analyzer_, state, outputs_);
        return outputs_;
    }

    Subtractor& subtractor() { return subtractor_; }
    const Block& capture() const { return capture_; }
    StateDouble state;

private:
    std::mt19937 rng_;
    AlignedRender render_;
    RenderSignalAnalyzer analyzer_;
    Subtractor subtractor_;
    std::vector<SubtractorOutput> outputs_;
    Block capture_;
    std::vector<std::vector<float>> echoPaths_;
    std::vector<float> history_;
    float renderLevel_;
};

struct ConvergenceCase {
    SimdBackend backend;
    std::size_t captureChannels;
};

class Aec3SubtractorConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

// White noise through a 600-tap echo path: within 3 s the refined filter removes 25 dB.
TEST_P(Aec3SubtractorConvergence, RefinedErrorFalls25DbBelowTheCaptureWithinThreeSeconds) {
    const auto [backend, channels] = GetParam();
    EchoScene scene(backend, channels, 21);
    std::vector<float> e2(channels, 0.f);
    std::vector<float> y2(channels, 0.f);
    std::vector<int> convergedAt(channels, -1);
    for (int block = 1; block <= 750; ++block) {
        const auto& outputs = scene.step();
        for (std::size_t ch = 0; ch < channels; ++ch) {
            // Ten-block sums, so one quiet block cannot pass for convergence.
            e2[ch] += outputs[ch].refined_error_energy;
            y2[ch] += outputs[ch].capture_energy;
            if (block % 10 == 0) {
                if (convergedAt[ch] < 0 && e2[ch] < y2[ch] * std::pow(10.f, -2.5f)) convergedAt[ch] = block;
                e2[ch] = y2[ch] = 0.f;
            }
        }
    }
    for (std::size_t ch = 0; ch < channels; ++ch) {
        EXPECT_GT(convergedAt[ch], 0) << "channel " << ch;
        std::printf("channel %zu: 25 dB after %d blocks\n", ch, convergedAt[ch]);
    }
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3SubtractorConvergence,
                         ::testing::Values(ConvergenceCase{SimdBackend::Neon, 1},
                                           ConvergenceCase{SimdBackend::Scalar, 1},
                                           ConvergenceCase{SimdBackend::Neon, 2}));

}  // namespace
}  // namespace tevrin

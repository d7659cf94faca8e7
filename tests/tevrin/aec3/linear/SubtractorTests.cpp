#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tests/tevrin/support/AllocationCounter.hpp"
#include "tevrin/aec3/erle/ErlEstimator.hpp"
#include "tevrin/aec3/erle/ErleEstimator.hpp"
#include "tevrin/aec3/linear/FilterAnalyzer.hpp"
#include "tevrin/aec3/linear/Subtractor.hpp"
#include "tevrin/aec3/linear/SubtractorOutputAnalyzer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tevrin {
namespace {

using testing::AlignedRender;
using testing::AllocationCounter;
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
        {
            AllocationCounter::Scope scope;
            subtractor_.process(render_.view(), capture_, analyzer_, state, outputs_);
        }
        return outputs_;
    }

    const RenderBuffer& renderBuffer() const { return render_.view(); }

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
    }
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3SubtractorConvergence,
                         ::testing::Values(ConvergenceCase{SimdBackend::Neon, 1},
                                           ConvergenceCase{SimdBackend::Scalar, 1},
                                           ConvergenceCase{SimdBackend::Neon, 2}));

// Counts the blocks in a row whose refined error is below the coarse error: true in the fifth, where
// the coarse filter takes the refined coefficients and the count starts again.
struct ReseedWatch {
    std::size_t poorCoarse = 0;
    bool operator()(const SubtractorOutput& o) {
        poorCoarse = o.refined_error_energy < o.coarse_error_energy ? poorCoarse + 1 : 0;
        if (poorCoarse < 5) return false;
        poorCoarse = 0;
        return true;
    }
};

// Converges the scene, throws its coarse filter off with loud near-end noise (the fixed-step coarse
// filter strays, the refined one barely moves), and saturates the capture, which freezes both filters.
void throwCoarseFilterOff(EchoScene& scene, ReseedWatch& track) {
    for (int block = 0; block < 300; ++block) track(scene.step()[0]);
    for (int block = 0; block < 20; ++block) track(scene.step(3000.f)[0]);
    scene.state.saturated = true;
}

// Refined error below coarse error in five blocks in a row: in the fifth the coarse filter
// takes the refined coefficients. Saturated capture freezes both filters, so the copy shows
// as equal errors in the next block.
TEST(Aec3Subtractor, CoarseFilterIsReseededInTheFifthBlockItLost) {
    EchoScene scene(SimdBackend::Neon, 1, 31);
    ReseedWatch track;
    throwCoarseFilterOff(scene, track);
    int reseedBlock = -1;
    for (int block = 0; block < 30 && reseedBlock < 0; ++block) {
        const SubtractorOutput o = scene.step()[0];
        if (track(o)) {
            reseedBlock = block;
            EXPECT_GT(o.coarse_error_energy, 1.1f * o.refined_error_energy);
        }
    }
    ASSERT_GE(reseedBlock, 0);
    const SubtractorOutput after = scene.step()[0];
    EXPECT_NEAR(after.coarse_error_energy / after.refined_error_energy, 1.f, 1e-3f);
    for (std::size_t n = 0; n < 64; ++n) {
        EXPECT_NEAR(after.coarse_echo_estimate[n], after.refined_echo_estimate[n], 1e-4f * after.refined_echo_max_abs);
    }
}

// In the block of the re-seed the coarse filter also adapts, with the step computed from the
// refined filter's error: right after it the two echo estimates differ by a small fraction of
// the coarse error of that block. A step on the coarse filter's own error differs by ten times
// more.
TEST(Aec3Subtractor, ReseededCoarseFilterStepsOnTheRefinedError) {
    EchoScene scene(SimdBackend::Neon, 1, 31);
    ReseedWatch track;
    throwCoarseFilterOff(scene, track);
    bool reseeded = false;
    float coarseErrorEnergy = 0.f;
    for (int block = 0; block < 30 && !reseeded; ++block) {
        // Only the block of the re-seed adapts.
        scene.state.saturated = track.poorCoarse != 4;
        const SubtractorOutput o = scene.step()[0];
        reseeded = track(o);
        if (reseeded) {
            ASSERT_FALSE(scene.state.saturated);
            ASSERT_GT(o.coarse_error_energy, 4.f * o.refined_error_energy);
            coarseErrorEnergy = o.coarse_error_energy;
        }
    }
    ASSERT_TRUE(reseeded);
    scene.state.saturated = true;
    const SubtractorOutput after = scene.step()[0];
    float difference = 0.f;
    for (std::size_t n = 0; n < 64; ++n) {
        const float d = after.coarse_echo_estimate[n] - after.refined_echo_estimate[n];
        difference += d * d;
    }
    EXPECT_LT(difference, 0.003f * coarseErrorEnergy);
}

// Partitions whose power response changed by exactly the factor c, against a response before.
std::size_t uniformlyScaledPartitions(const std::vector<PartitionResponse>& before,
                                      const std::vector<PartitionResponse>& after, float c) {
    std::size_t count = 0;
    for (std::size_t p = 0; p < std::min(before.size(), after.size()); ++p) {
        bool scaled = true;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1 && scaled; ++k) {
            scaled = std::abs(after[p][k] - c * before[p][k]) <= 1e-5f * before[p][k] + 1e-30f;
        }
        count += scaled ? 1 : 0;
    }
    return count;
}

// A refined filter that adds far more than it removes is scaled down once, and not adapted in
// that block.
TEST(Aec3Subtractor, MisadjustedRefinedFilterIsScaledOnceWithoutAdaptation) {
    EchoScene scene(SimdBackend::Neon, 1, 41, 30000.f);
    for (int block = 0; block < 300; ++block) scene.step();
    std::vector<int> scaledBlocks;
    std::vector<float> factors;
    for (int block = 0; block < 24; ++block) {
        const auto frequencyBefore = scene.subtractor().filterFrequencyResponses()[0];
        const auto impulseBefore = scene.subtractor().filterImpulseResponses()[0];
        // The echo vanishes; the filter still predicts it.
        scene.step(300.f, false);
        const auto& frequencyAfter = scene.subtractor().filterFrequencyResponses()[0];
        const auto& impulseAfter = scene.subtractor().filterImpulseResponses()[0];
        const float c = impulseAfter[0] / impulseBefore[0];
        if (c < 0.9f) {
            scaledBlocks.push_back(block);
            factors.push_back(c);
            // All partitions but the one constrained in this block.
            EXPECT_GE(uniformlyScaledPartitions(frequencyBefore, frequencyAfter, c * c), 11u);
        }
    }
    ASSERT_FALSE(scaledBlocks.empty());
    EXPECT_LT(factors[0], 2.f / std::sqrt(10.f));
    // The estimator restarts, so it takes another four blocks before the next correction.
    for (std::size_t i = 1; i < scaledBlocks.size(); ++i) EXPECT_GE(scaledBlocks[i] - scaledBlocks[i - 1], 4);
}

struct MisadjustmentCase {
    float errorEnergy;
    float captureEnergy;
    float expectedInvMisadjustment;
    bool adjustmentNeeded;
};

class Aec3FilterMisadjustment : public ::testing::TestWithParam<MisadjustmentCase> {};

// Four blocks per estimate; a misadjustment of 16 gives the factor 0.5.
TEST_P(Aec3FilterMisadjustment, FourBlockEstimate) {
    const MisadjustmentCase c = GetParam();
    FilterMisadjustmentEstimator estimator;
    for (int block = 0; block < 3; ++block) {
        estimator.update(c.errorEnergy, c.captureEnergy);
        EXPECT_EQ(estimator.invMisadjustment(), 0.f);
    }
    estimator.update(c.errorEnergy, c.captureEnergy);
    EXPECT_FLOAT_EQ(estimator.invMisadjustment(), c.expectedInvMisadjustment);
    EXPECT_EQ(estimator.isAdjustmentNeeded(), c.adjustmentNeeded);
    if (c.adjustmentNeeded) {
        EXPECT_FLOAT_EQ(estimator.getMisadjustment(), 2.f / std::sqrt(c.expectedInvMisadjustment));
    }
}

// Four blocks of capture need more than 4·200²·64 = 1.024e7, of error more than 4·7500²·64 = 1.44e10
// for the overhang.
INSTANTIATE_TEST_SUITE_P(Aec3, Aec3FilterMisadjustment,
                         ::testing::Values(MisadjustmentCase{4e9f, 2.5e7f, 16.f, true},  // the factor 0.5
                                           MisadjustmentCase{4e9f, 1e7f, 40.f, true},
                                           MisadjustmentCase{9e8f, 1e7f, 0.f, false},    // below the overhang level
                                           MisadjustmentCase{4e9f, 2.5e6f, 0.f, false},  // too little capture
                                           MisadjustmentCase{0.f, 0.f, 0.f, false}));    // silence

TEST(Aec3FilterMisadjustment, ARisingRatioIsFollowedOnlyDuringTheOverhang) {
    FilterMisadjustmentEstimator estimator;
    for (int block = 0; block < 4; ++block) estimator.update(1.6e9f, 1e7f);
    EXPECT_EQ(estimator.invMisadjustment(), 0.f);  // 6.4e9 is below the overhang level
    for (int block = 0; block < 4; ++block) estimator.update(4e9f, 2.5e7f);
    EXPECT_FLOAT_EQ(estimator.invMisadjustment(), 16.f);
    // Falls are always followed; the overhang of four estimates runs down meanwhile.
    for (int estimate = 0; estimate < 2; ++estimate) {
        for (int block = 0; block < 4; ++block) estimator.update(1e8f, 1e7f);
    }
    const float held = estimator.invMisadjustment();
    EXPECT_FLOAT_EQ(held, 16.f + 0.1f * (10.f - 16.f) + 0.1f * (10.f - (16.f + 0.1f * (10.f - 16.f))));
    const float rising = 1e8f / 3e6f;
    for (int block = 0; block < 4; ++block) estimator.update(1e8f, 3e6f);
    const float followed = held + 0.1f * (rising - held);
    EXPECT_FLOAT_EQ(estimator.invMisadjustment(), followed);
    for (int block = 0; block < 4; ++block) estimator.update(1e8f, 3e6f);
    EXPECT_FLOAT_EQ(estimator.invMisadjustment(), followed);
    estimator.reset();
    EXPECT_EQ(estimator.invMisadjustment(), 0.f);
}

// Errors beyond the 16-bit range are clamped in the record, after the transforms were taken.
TEST(Aec3Subtractor, ErrorsAreClampedOnlyAfterTheirTransforms) {
    Subtractor subtractor(SimdBackend::Neon, EchoCanceller3Config{}, 1, 1);
    AlignedRender render(SimdBackend::Neon);
    render.push(Block(1, 1));
    Block capture(1, 1);
    std::array<float, 64> y;
    for (std::size_t n = 0; n < 64; ++n) y[n] = (n % 2 ? 1.f : -1.f) * (30000.f + 500.f * static_cast<float>(n % 7));
    y[10] = 40000.f;
    y[11] = -50000.f;
    std::copy(y.begin(), y.end(), capture.view(0, 0).begin());
    RenderSignalAnalyzer analyzer;
    StateDouble state;
    std::vector<SubtractorOutput> outputs(1);
    subtractor.process(render.view(), capture, analyzer, state, outputs);
    const SubtractorOutput& o = outputs[0];
    EXPECT_EQ(o.refined_error[10], 32767.f);
    EXPECT_EQ(o.refined_error[11], -32768.f);
    EXPECT_EQ(o.coarse_error[11], -32768.f);
    EXPECT_EQ(o.refined_error[12], y[12]);
    FftData expected;
    Aec3Fft().zeroPaddedFft(y, Aec3Fft::Window::Hanning, expected);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        EXPECT_EQ(o.refined_error_spectrum.re[k], expected.re[k]) << k;
        EXPECT_EQ(o.refined_error_spectrum.im[k], expected.im[k]) << k;
        EXPECT_EQ(o.refined_error_power[k], expected.re[k] * expected.re[k] + expected.im[k] * expected.im[k]);
        EXPECT_EQ(o.coarse_error_power[k], o.refined_error_power[k]);
    }
    float energy = 0.f;
    for (float v : y) energy += v * v;
    EXPECT_EQ(o.refined_error_energy, energy);
    EXPECT_EQ(o.capture_energy, energy);
}

TEST(Aec3Subtractor, SizesFollowTheInitialStateAndEchoPathChanges) {
    EchoScene scene(SimdBackend::Neon, 2, 51);
    Subtractor& subtractor = scene.subtractor();
    EXPECT_EQ(subtractor.filterSizePartitions(0), 12u);
    subtractor.exitInitialState();
    for (int block = 1; block <= 250; ++block) {
        scene.step();
        // The blend truncates, so the 13th partition comes with the last block of the change.
        ASSERT_EQ(subtractor.filterSizePartitions(1), block < 250 ? 12u : 13u) << block;
    }
    EXPECT_EQ(subtractor.filterImpulseResponses()[0].size(), 13u * 64u);
    subtractor.handleEchoPathChange({.gain_change = true});
    EXPECT_EQ(subtractor.filterSizePartitions(0), 13u);
    subtractor.handleEchoPathChange({.delay_change = DelayChange::BufferFlush});
    EXPECT_EQ(subtractor.filterSizePartitions(0), 12u);
    EXPECT_EQ(subtractor.filterSizePartitions(1), 12u);
}

struct AnalyzerCase {
    float captureEnergy;
    float refinedErrorEnergy;
    float coarseErrorEnergy;
    bool converged;
    bool coarseConverged;
    bool diverged;
};

class Aec3SubtractorOutputAnalyzer : public ::testing::TestWithParam<AnalyzerCase> {};

TEST_P(Aec3SubtractorOutputAnalyzer, ClassifiesOneChannel) {
    const AnalyzerCase c = GetParam();
    SubtractorOutput o;
    o.capture_energy = c.captureEnergy;
    o.refined_error_energy = c.refinedErrorEnergy;
    o.coarse_error_energy = c.coarseErrorEnergy;
    SubtractorOutputAnalyzer analyzer(1);
    const auto flags = analyzer.update(std::span<const SubtractorOutput>(&o, 1));
    EXPECT_EQ(flags.any_filter_converged, c.converged);
    EXPECT_EQ(analyzer.convergedFilters()[0], c.converged);
    EXPECT_EQ(flags.any_coarse_filter_converged, c.coarseConverged);
    EXPECT_EQ(flags.all_filters_diverged, c.diverged);
}

INSTANTIATE_TEST_SUITE_P(
    Aec3, Aec3SubtractorOutputAnalyzer,
    ::testing::Values(AnalyzerCase{0.f, 0.f, 0.f, false, false, false},  // silence
                      AnalyzerCase{160001.f, 80000.f, 1e9f, true, false, false},
                      AnalyzerCase{200000.f, 100000.f, 1e9f, false, false,
                                   false},  // half: not below       // refined converged
                      AnalyzerCase{160000.f, 0.f, 0.f, false, true, false},     // at the level: not
                      AnalyzerCase{200000.f, 1e9f, 9999.f, true, true, false},  // coarse, strict
                      AnalyzerCase{30000.f, 1e9f, 8999.f, false, true, false},
                      AnalyzerCase{30000.f, 1e9f, 9000.f, false, false, false},  // coarse, relaxed only
                      AnalyzerCase{25600.f, 1e9f, 0.f, false, false, false},
                      AnalyzerCase{25601.f, 1e9f, 0.f, false, true, false},  // relaxed level
                      AnalyzerCase{60000.f, 90001.f, 90001.f, false, false, true},
                      AnalyzerCase{57601.f, 1e9f, 1e9f, false, false, true},           // diverged
                      AnalyzerCase{57600.f, 1e9f, 1e9f, false, false, false},          // diverged level
                      AnalyzerCase{60000.f, 90001.f, 90000.f, false, false, false}));  // one filter holds

TEST(Aec3SubtractorOutputAnalyzer, AnyAndAllOverChannelsAndNone) {
    SubtractorOutputAnalyzer analyzer(2);
    std::vector<SubtractorOutput> outputs(2);
    outputs[0].capture_energy = 1e6f;
    outputs[0].refined_error_energy = 1e3f;
    outputs[0].coarse_error_energy = 1e3f;
    outputs[1].capture_energy = 1e6f;
    outputs[1].refined_error_energy = 2e6f;
    outputs[1].coarse_error_energy = 2e6f;
    auto flags = analyzer.update(outputs);
    EXPECT_TRUE(flags.any_filter_converged);
    EXPECT_FALSE(flags.all_filters_diverged);
    EXPECT_EQ(analyzer.convergedFilters(), (std::vector<bool>{true, false}));
    analyzer.handleEchoPathChange();
    EXPECT_EQ(analyzer.convergedFilters(), (std::vector<bool>{false, false}));
    flags = analyzer.update({});
    EXPECT_FALSE(flags.any_filter_converged);
    EXPECT_FALSE(flags.any_coarse_filter_converged);
    EXPECT_TRUE(flags.all_filters_diverged);
}

// A silent block adapts nothing and counts neither way.
TEST(Aec3Subtractor, SilentBlockIsNeitherConvergedNorDiverged) {
    Subtractor subtractor(SimdBackend::Neon, EchoCanceller3Config{}, 1, 1);
    AlignedRender render(SimdBackend::Neon);
    RenderSignalAnalyzer renderAnalyzer;
    StateDouble state;
    SubtractorOutputAnalyzer analyzer(1);
    std::vector<SubtractorOutput> outputs(1);
    const Block silence(1, 1);
    for (int block = 0; block < 20; ++block) {
        render.push(silence);
        outputs[0].reset();
        subtractor.process(render.view(), silence, renderAnalyzer, state, outputs);
        const auto flags = analyzer.update(outputs);
        EXPECT_FALSE(flags.any_filter_converged);
        EXPECT_FALSE(flags.any_coarse_filter_converged);
        EXPECT_FALSE(flags.all_filters_diverged);
    }
    for (float v : subtractor.filterImpulseResponses()[0]) ASSERT_EQ(v, 0.f);
}

// Everything is sized at construction: a block through the subtractor and the estimators that
// read it allocates nothing, also while the filters change size.
TEST(Aec3Subtractor, BlocksAllocateNothing) {
    AllocationCounter::count = 0;
    EchoScene scene(SimdBackend::Neon, 2, 61);
    EchoCanceller3Config config;
    config.erle.num_sections = 3;
    FilterAnalyzer filterAnalyzer(config, 2);
    SubtractorOutputAnalyzer outputAnalyzer(2);
    ErlEstimator erl(10);
    ErleEstimator erle(10, config, 2);
    std::vector<ErleSpectrum> Y2(2, ErleSpectrum{});
    std::vector<ErleSpectrum> E2(2, ErleSpectrum{});
    ErleSpectrum X2{};
    bool consistent = false;
    float gain = 0.f;
    for (int block = 0; block < 600; ++block) {
        if (block == 100) scene.subtractor().exitInitialState();
        if (block == 450) scene.subtractor().handleEchoPathChange({.delay_change = DelayChange::NewDetectedDelay});
        const auto& outputs = scene.step();
        for (std::size_t ch = 0; ch < 2; ++ch) {
            E2[ch] = outputs[ch].refined_error_power;
            Y2[ch].fill(outputs[ch].capture_energy);
        }
        AllocationCounter::Scope scope;
        scene.renderBuffer().spectralSum(1, X2);
        filterAnalyzer.update(scene.subtractor().filterImpulseResponses(), scene.renderBuffer(), consistent, gain);
        outputAnalyzer.update(outputs);
        erl.update(outputAnalyzer.convergedFilters(), scene.renderBuffer().spectrum(0), Y2);
        erle.update(scene.renderBuffer(), scene.subtractor().filterFrequencyResponses(), X2, Y2, E2,
                    outputAnalyzer.convergedFilters());
    }
    EXPECT_EQ(AllocationCounter::count, 0u);
    {
        AllocationCounter::Scope scope;
        std::vector<float> allocates(100);
        EXPECT_NE(allocates.data(), nullptr);
    }
    EXPECT_EQ(AllocationCounter::count, 1u) << "the counter must see an allocation";
}

}  // namespace
}  // namespace tevrin

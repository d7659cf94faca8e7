#include "tests/tevrin/aec3/linear/AlignedRender.hpp"
#include "tevrin/aec3/linear/FilterAnalyzer.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <vector>

namespace tevrin {
namespace {

using testing::AlignedRender;
using testing::noiseBlock;

// Pre-filter taps: an impulse a at k shows as 0.793a at k, -0.361a at k+1, -0.470a at k+2.
constexpr float kH0 = 0.79297417f;

std::vector<float> impulses(std::size_t length, std::vector<std::pair<std::size_t, float>> taps) {
    std::vector<float> h(length, 0.f);
    for (const auto& [k, a] : taps) h[k] = a;
    return h;
}

struct AnalyzerRun {
    explicit AnalyzerRun(EchoCanceller3Config config = {}, std::size_t channels = 1)
        : analyzer(config, channels), render(SimdBackend::Neon) {}

    // One update with a render block of the given level (100 per sample is the activity limit).
    void update(const std::vector<std::vector<float>>& responses, float renderLevel = 1000.f) {
        render.push(noiseBlock(rng, renderLevel));
        analyzer.update(responses, render.view(), consistent, gain);
    }

    FilterAnalyzer analyzer;
    AlignedRender render;
    std::mt19937 rng{1};
    bool consistent = false;
    float gain = 0.f;
};

class Aec3FilterAnalyzerRegions : public ::testing::TestWithParam<std::size_t> {};

// One 64-coefficient region per update, in order, wrapping after the last.
TEST_P(Aec3FilterAnalyzerRegions, SweepTheResponseAndWrap) {
    const std::size_t partitions = GetParam();
    const std::size_t length = partitions * 64;
    AnalyzerRun run;
    const std::vector<std::vector<float>> ones{std::vector<float>(length, 1.f)};
    const float filtered = 0.79297417f - 0.36072129f - 0.47047767f;
    for (std::size_t n = 1; n <= partitions; ++n) {
        run.update(ones);
        const auto& h = run.analyzer.hHighpass()[0];
        ASSERT_EQ(h.size(), length);
        EXPECT_EQ(h[0], 0.f);
        EXPECT_EQ(h[1], 0.f);
        for (std::size_t k = 2; k < length; ++k) {
            ASSERT_EQ(h[k], k < 64 * n ? filtered : 0.f) << "update " << n << " coefficient " << k;
        }
    }
    run.update({std::vector<float>(length, 2.f)});
    const auto& h = run.analyzer.hHighpass()[0];
    EXPECT_EQ(h[63], 2.f * filtered);
    if (partitions > 1) {
        EXPECT_EQ(h[64], filtered);
        EXPECT_EQ(h[length - 1], filtered);
    }
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3FilterAnalyzerRegions, ::testing::Values(13u, 12u, 1u));

TEST(Aec3FilterAnalyzer, DelayIsThePeakBlockAndTheSmallestOverChannels) {
    AnalyzerRun run({}, 2);
    const std::vector<std::vector<float>> responses{impulses(832, {{100, 0.5f}}), impulses(832, {{300, 0.5f}})};
    for (int n = 0; n < 13; ++n) run.update(responses);
    EXPECT_EQ(run.analyzer.filterDelaysBlocks(), (std::vector<int>{1, 4}));
    EXPECT_EQ(run.analyzer.minFilterDelayBlocks(), 1);
    EXPECT_EQ(run.analyzer.filterLengthBlocks(0), 13u);
    // An all-zero response keeps the peak where it was.
    const std::vector<std::vector<float>> zeros(2, std::vector<float>(832, 0.f));
    for (int n = 0; n < 13; ++n) run.update(zeros);
    EXPECT_EQ(run.analyzer.filterDelaysBlocks(), (std::vector<int>{1, 4}));
}

struct SignificanceCase {
    std::size_t peak;
    std::optional<std::size_t> secondary;  // an impulse of 0.6 times the peak's
    bool consistent;
};

class Aec3FilterAnalyzerSignificance : public ::testing::TestWithParam<SignificanceCase> {};

// The floor region excludes 64 coefficients before the peak and 128 after it (not at all for a
// peak within 129 of the end); a floor coefficient above half the peak makes the peak
// insignificant, and an insignificant peak never becomes consistent. The limits come from the
// peak known when a sweep starts, so they hold from the second sweep on.
TEST_P(Aec3FilterAnalyzerSignificance, FloorRegionAroundThePeak) {
    const SignificanceCase c = GetParam();
    std::vector<std::pair<std::size_t, float>> taps{{c.peak, 1.f}};
    if (c.secondary) taps.emplace_back(*c.secondary, 0.6f);
    const std::vector<std::vector<float>> responses{impulses(832, taps)};
    AnalyzerRun run;
    for (int n = 0; n < 2 * 13 + 377; ++n) run.update(responses);
    EXPECT_EQ(run.analyzer.filterDelaysBlocks()[0], static_cast<int>(c.peak / 64));
    EXPECT_EQ(run.consistent, c.consistent);
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3FilterAnalyzerSignificance,
                         ::testing::Values(SignificanceCase{100, std::nullopt, true},
                                           SignificanceCase{100, 35, false},  // low limit 36
                                           SignificanceCase{100, 36, true},
                                           SignificanceCase{100, 227, true},  // high limit 228
                                           SignificanceCase{100, 228, false}, SignificanceCase{703, std::nullopt, true},
                                           SignificanceCase{720, std::nullopt, false},  // no tail region
                                           SignificanceCase{10, 500, false}));

// Significance is decided at the end of a sweep (update 13 here), which sets the reference
// delay; 376 further active blocks at that delay make the estimate consistent.
TEST(Aec3FilterAnalyzer, ConsistentAfter376ActiveBlocksAtOneDelay) {
    const std::vector<std::vector<float>> responses{impulses(832, {{100, 0.5f}})};
    AnalyzerRun run;
    for (int n = 1; n <= 388; ++n) {
        run.update(responses);
        ASSERT_FALSE(run.consistent) << n;
    }
    run.update(responses);
    EXPECT_TRUE(run.consistent);

    // Inactive render keeps the count; a new delay restarts it at once.
    const std::vector<std::vector<float>> moved{impulses(832, {{300, 0.8f}})};
    int updates = 0;
    while (run.analyzer.filterDelaysBlocks()[0] == 1) {
        ASSERT_TRUE(run.consistent);
        run.update(moved, 10.f);
        ASSERT_LE(++updates, 13);
    }
    EXPECT_EQ(run.analyzer.filterDelaysBlocks()[0], 4);
    EXPECT_FALSE(run.consistent);
}

TEST(Aec3FilterAnalyzer, InactiveRenderNeverMakesTheEstimateConsistent) {
    const std::vector<std::vector<float>> responses{impulses(832, {{100, 0.5f}})};
    AnalyzerRun run;
    for (int n = 0; n < 600; ++n) run.update(responses, 99.f);
    EXPECT_FALSE(run.consistent);
}

struct GainCase {
    bool boundedErl;
    float amplitude;
    float gainBefore;  // through update 1250
    float gainAfter;   // from update 1251 on
};

class Aec3FilterAnalyzerGain : public ::testing::TestWithParam<GainCase> {};

// Only more than 1250 updates after a reset, with a consistent estimate, does the gain follow
// the peak downwards; before, it can only grow from the default.
TEST_P(Aec3FilterAnalyzerGain, FollowsThePeakOnlyAfter1250ConsistentUpdates) {
    const GainCase c = GetParam();
    EchoCanceller3Config config;
    config.echo_path_strength.bounded_erl = c.boundedErl;
    const std::vector<std::vector<float>> responses{impulses(832, {{100, c.amplitude}})};
    AnalyzerRun run(config);
    for (int n = 1; n <= 1250; ++n) {
        run.update(responses);
        if (n > 2) {
            ASSERT_EQ(run.gain, c.gainBefore) << n;
        }
    }
    ASSERT_TRUE(run.consistent);
    run.update(responses);
    EXPECT_EQ(run.gain, c.gainAfter);

    run.analyzer.reset();
    run.update(responses);
    run.update(responses);
    EXPECT_EQ(run.gain, c.gainBefore);
    EXPECT_EQ(run.analyzer.filterDelaysBlocks()[0], 1);
}

INSTANTIATE_TEST_SUITE_P(Aec3, Aec3FilterAnalyzerGain,
                         ::testing::Values(GainCase{false, 0.5f, 1.f, kH0 * 0.5f},
                                           GainCase{false, 2.f, kH0 * 2.f, kH0 * 2.f},
                                           GainCase{true, 0.001f / kH0, 1.f, 0.01f},
                                           GainCase{false, 0.001f / kH0, 1.f, 0.001f}));

}  // namespace
}  // namespace tevrin

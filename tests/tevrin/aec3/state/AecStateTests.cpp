/*
 * Checks the block counts and conditions at which the canceller state changes its decisions:
 * leaving the initial phase, trusting the linear filter, reporting saturated echo, choosing delays
 * and entering transparent mode. The tests step the driver with active or silent render, change
 * the echo path between steps where needed and read the state after each step or run.
 */
#include "tests/tevrin/aec3/state/AecStateFixture.hpp"

#include <gtest/gtest.h>

namespace tevrin {
namespace {

using testing::AecStateDriver;

constexpr float kActive = 1000.f;
constexpr float kSilent = 0.f;

// Every third block is silent and does not count, so the 625th active block is block 937 (937 -
// 312 = 625). The reset restarts the count but leaves the trigger set until the next update. The
// 163 blocks left are too few to reach 625 again, so a second trigger would be an error.
TEST(Aec3AecState, TransitionIsOneShotAtBlock625AndSurvivesAFullReset) {
    AecStateDriver d;
    int triggeredAt = 0;
    for (int block = 1; block <= 1100; ++block) {
        d.step(block % 3 == 0 ? kSilent : kActive);
        if (d.state.transitionTriggered()) {
            ASSERT_EQ(triggeredAt, 0) << "triggered twice";
            triggeredAt = static_cast<int>(d.state.strongNotSaturatedRenderBlocks());
            EXPECT_FALSE(d.state.initialStateActive());
            d.state.handleEchoPathChange({.delay_change = DelayChange::NewDetectedDelay});
            EXPECT_TRUE(d.state.transitionTriggered());
            EXPECT_TRUE(d.state.initialStateActive());
        }
    }
    EXPECT_EQ(triggeredAt, 625);
    EXPECT_FALSE(d.state.transitionTriggered());
}

TEST(Aec3AecState, LinearEstimateUsableAfter100ActiveBlocksAnd50SinceReset) {
    struct Case {
        const char* name;
        bool externalDelay;
        int resetAfter;  // active blocks; 0: none
        int expectedFirstUsable;
    };
    // Usability needs more than 100 active blocks in total and more than 50 since the reset. A
    // reset after 20 is covered by the total, giving 101, while a reset after 200 gives 200 + 50 +
    // 1 = 251. With neither a delay nor convergence the estimate stays unusable, shown as 0.
    for (const Case& c : {Case{"external delay", true, 0, 101}, Case{"reset after 20", true, 20, 101},
                          Case{"reset after 200", true, 200, 251}, Case{"no delay, no convergence", false, 0, 0}}) {
        AecStateDriver d;
        const std::optional<DelayEstimate> delay =
            c.externalDelay ? std::optional<DelayEstimate>(DelayEstimate{.delay = 0}) : std::nullopt;
        // The first usable block counted after the reset, in active blocks since construction.
        int firstUsable = 0;
        int active = 0;
        for (int block = 1; block <= 500 && firstUsable == 0; ++block) {
            const bool isActive = block % 4 != 0;
            d.step(isActive ? kActive : kSilent, delay);
            active += isActive ? 1 : 0;
            // In the case with a reset after 200 the estimate is already usable before the reset,
            // so earlier blocks must not be recorded.
            if (d.state.usableLinearEstimate() && active > c.resetAfter) firstUsable = active;
            // A silent block leaves the count unchanged. Without the isActive test, a reset count
            // that is a multiple of 3 would reset the state twice.
            if (isActive && active == c.resetAfter) {
                d.state.handleEchoPathChange({.delay_change = DelayChange::BufferFlush});
            }
        }
        EXPECT_EQ(firstUsable, c.expectedFirstUsable) << c.name;
    }
}

// Without a usable linear estimate, saturated capture means saturated echo when the aligned render peak
// times the echo path gain times 10 exceeds 32000. A weak filter leaves the path gain at its default.
TEST(Aec3AecState, EchoSaturationFromRenderPeakAndPathGain) {
    struct Case {
        float pathGain;
        float renderPeak;
        bool saturatedCapture;
        bool expected;
    };
    // The products lie just around the limit: 3.3 * 1000 * 10 = 33000 is above it, 3.1 gives
    // 31000, and a peak of 3210 with gain 1 gives 32100. The third case exceeds the limit but has
    // no saturated capture.
    for (const Case& c :
         {Case{3.3f, 1000.f, true, true}, Case{3.1f, 1000.f, true, false}, Case{3.3f, 1000.f, false, false},
          Case{1.f, 3300.f, true, true}, Case{1.f, 3100.f, true, false}, Case{1.f, 3210.f, true, true}}) {
        EchoCanceller3Config config;
        config.echo_path_strength.default_gain = c.pathGain;
        AecStateDriver d(config);
        d.h[0][10] = 0.2f;
        for (int block = 0; block < 40; ++block) d.step(c.renderPeak, std::nullopt, c.saturatedCapture);
        ASSERT_FALSE(d.state.usableLinearEstimate());
        EXPECT_EQ(d.state.saturatedEcho(), c.expected) << c.pathGain << " " << c.renderPeak;
    }
}

TEST(Aec3AecState, DelaysFollowHeadroomWhileExternalDelayIsYoung) {
    AecStateDriver d;
    // The tap lies in the fourth filter block, index 3, which is the delay expected while no
    // external delay is known.
    d.h[0][3 * kBlockSize + 7] = 0.8f;
    // Without an external delay the filter analyzer's delay is used at once.
    for (int block = 0; block < 30; ++block) d.step(kActive);
    EXPECT_EQ(d.state.minDirectPathFilterDelay(), 3);
    EXPECT_FALSE(d.state.externalDelayReported());
    // One update with this external delay is enough to move the filter delay from 3 to 0, although
    // the tap has not moved.
    const DelayEstimate first{.delay = 5, .blocks_since_last_change = 11};
    d.step(kActive, first);
    EXPECT_TRUE(d.state.externalDelayReported());
    EXPECT_EQ(d.state.filterDelaysBlocks()[0], 0);
    EXPECT_EQ(d.state.minDirectPathFilterDelay(), 0);
}

TEST(Aec3AecState, GainChangeRestartsErleOnly) {
    AecStateDriver d;
    for (int block = 0; block < 30; ++block) d.step(kActive, DelayEstimate{});
    const auto blocks = d.state.strongNotSaturatedRenderBlocks();
    // A gain change keeps the count of strong render blocks, whereas the detected delay change
    // below sets it back to zero.
    d.state.handleEchoPathChange({.gain_change = true});
    EXPECT_EQ(d.state.strongNotSaturatedRenderBlocks(), blocks);
    d.state.handleEchoPathChange({.delay_change = DelayChange::NewDetectedDelay});
    EXPECT_EQ(d.state.strongNotSaturatedRenderBlocks(), 0u);
}

TEST(Aec3AecState, TransparentModeAfter1500ActiveBlocksWithoutConvergence) {
    AecStateDriver d;
    int first = 0;
    for (int block = 1; block <= 1600 && first == 0; ++block) {
        d.step(kActive);
        if (d.state.transparentModeActive()) first = block;
    }
    // The first 1500 active blocks must pass before the mode starts, so it shows on the next one.
    // With a bounded ERL it stays off for the same kind of render.
    EXPECT_EQ(first, 1501);
    EchoCanceller3Config bounded;
    bounded.echo_path_strength.bounded_erl = true;
    AecStateDriver none(bounded);
    for (int block = 1; block <= 1600; ++block) none.step(kActive);
    EXPECT_FALSE(none.state.transparentModeActive());
}

}  // namespace
}  // namespace tevrin

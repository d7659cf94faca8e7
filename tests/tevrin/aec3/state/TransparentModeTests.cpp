/*
 * Feeds synthetic observations to the two transparent-mode detectors and checks at which block
 * they switch on or off. The probabilistic detector shifts a probability with active blocks and
 * uses separate thresholds for entering and leaving; the legacy one works from counts of active,
 * converged and diverged blocks. The legacy limits span thousands of blocks, so those tests replay
 * long sequences and look for the first active block, which exposes an off-by-one change in a
 * limit.
 */
#include "tevrin/aec3/state/TransparentMode.hpp"

#include <gtest/gtest.h>

namespace tevrin {
namespace {

using Observation = TransparentMode::Observation;

// Sets both convergence flags together, so the same helper can drive either detector.
Observation activeRender(bool coarseConverged = false) {
    Observation o;
    o.active_render = true;
    o.any_coarse_filter_converged = coarseConverged;
    o.any_filter_converged = coarseConverged;
    o.filter_delay_blocks = 10;
    return o;
}

TEST(Aec3TransparentMode, CreateFollowsConfiguration) {
    EchoCanceller3Config config;
    EXPECT_NE(dynamic_cast<LegacyTransparentMode*>(TransparentMode::create(config).get()), nullptr);
    config.echo_removal_control.use_transparent_mode_probability = true;
    EXPECT_NE(dynamic_cast<ProbabilisticTransparentMode*>(TransparentMode::create(config).get()), nullptr);
    // The probability flag is still set here, so a bounded ERL is shown to take precedence over
    // it: no detector is created at all.
    config.echo_path_strength.bounded_erl = true;
    EXPECT_EQ(TransparentMode::create(config), nullptr);
}

TEST(Aec3ProbabilisticTransparentMode, OneBlockMovesProbabilityByObservation) {
    struct Case {
        bool coarseConverged;
        float expected;
    };
    // The start value 0.2 corresponds to odds of 0.25. An active block without convergence lifts
    // them by only about 1 %, while a converged one divides them by about 10: 0.025 / 1.025 =
    // 0.0244. Evidence for transparency thus builds slowly and is lost quickly.
    for (const Case& c : {Case{false, 0.2015f}, Case{true, 0.0244f}}) {
        ProbabilisticTransparentMode mode;
        mode.update(activeRender(c.coarseConverged));
        EXPECT_NEAR(mode.probability(), c.expected, 1e-4f) << c.coarseConverged;
        EXPECT_FALSE(mode.active());
    }
}

TEST(Aec3ProbabilisticTransparentMode, HysteresisBetweenHalfAndNinetyFivePercent) {
    ProbabilisticTransparentMode mode;
    Observation silent;
    // A block without active render counts as no evidence, so the probability must remain exactly
    // at its start value.
    mode.update(silent);
    EXPECT_EQ(mode.probability(), 0.2f);

    int blocks = 0;
    while (!mode.active()) {
        // The cap turns a detector that fails to activate into a test failure instead of an
        // endless loop.
        ASSERT_LT(++blocks, 10000);
        mode.update(activeRender());
    }
    EXPECT_GT(mode.probability(), 0.95f);
    // Converged blocks pull it down; it stays active until the probability falls below one half.
    while (mode.probability() >= 0.5f) {
        // Since a converged block cuts the odds about tenfold, a probability just over 0.95 (odds
        // 19) drops to about 0.66, where the mode must still hold, and then to about 0.16, which
        // ends the loop.
        EXPECT_TRUE(mode.active());
        mode.update(activeRender(true));
    }
    EXPECT_FALSE(mode.active());

    mode.reset();
    EXPECT_EQ(mode.probability(), 0.2f);
}

// Activation needs more than 1500 counted blocks, so the 1501st is the first active one. A reset
// just ahead of block 700 restarts the count there, giving 700 + 1500 = 2200. Saturated blocks do
// not count: with every fourth one lost, 2000 blocks supply 1500 and block 2001 tips the balance.
TEST(Aec3LegacyTransparentMode, ActivatesAfter1500ActiveBlocksWithoutConvergence) {
    struct Case {
        const char* name;
        int resetAt;  // 0: no reset
        int saturatedEvery;
        int expectedFirstActive;
    };
    for (const Case& c :
         {Case{"plain", 0, 0, 1501}, Case{"reset at 700", 700, 0, 2200}, Case{"every 4th saturated", 0, 4, 2001}}) {
        LegacyTransparentMode mode{EchoCanceller3Config{}};
        int firstActive = 0;
        for (int block = 1; block <= 3000 && firstActive == 0; ++block) {
            if (block == c.resetAt) mode.reset();
            Observation o = activeRender();
            o.saturated_capture = c.saturatedEvery > 0 && block % c.saturatedEvery == 0;
            mode.update(o);
            if (mode.active()) firstActive = block;
        }
        EXPECT_EQ(firstActive, c.expectedFirstActive) << c.name;
    }
}

TEST(Aec3LegacyTransparentMode, ConvergenceKeepsTransparencyOffForSixtySeconds) {
    LegacyTransparentMode mode{EchoCanceller3Config{}};
    for (int block = 0; block < 51; ++block) mode.update(activeRender(true));
    int firstActive = 0;
    for (int block = 1; block <= 16000 && firstActive == 0; ++block) {
        mode.update(activeRender());
        if (mode.active()) firstActive = block;
    }
    // The hold spans 15000 active blocks without convergence, which is 60 s at 250 blocks per
    // second. It ends with the next block, as the 1500-block condition was met long before.
    EXPECT_EQ(firstActive, 15001);

    // Fifty converged blocks are not enough to hold it off.
    LegacyTransparentMode fewer{EchoCanceller3Config{}};
    for (int block = 0; block < 50; ++block) fewer.update(activeRender(true));
    // A recent convergence without a sane filter keeps it off only during the first 1250 blocks.
    int firstFewer = 0;
    for (int block = 1; block <= 3000 && firstFewer == 0; ++block) {
        fewer.update(activeRender());
        if (fewer.active()) firstFewer = block;
    }
    // The 50 converged blocks had active render and count as well: 50 + 1451 = 1501.
    EXPECT_EQ(firstFewer, 1451);
}

TEST(Aec3LegacyTransparentMode, SixtyDivergedBlocksRestartConvergenceCount) {
    // 60 diverged blocks mark a long non-converged run, so the next non-converged block clears the
    // convergence count; 40 + 11 converged blocks then stay below the 51 that mark a finite ERL.
    struct Case {
        int divergedBlocks;
        bool finiteErlKept;
    };
    for (const Case& c : {Case{60, false}, Case{59, true}}) {
        EchoCanceller3Config config;
        LegacyTransparentMode mode{config};
        for (int block = 0; block < 40; ++block) mode.update(activeRender(true));
        for (int block = 0; block < c.divergedBlocks; ++block) {
            Observation o = activeRender();
            o.all_filters_diverged = true;
            mode.update(o);
        }
        mode.update(activeRender());
        for (int block = 0; block < 11; ++block) mode.update(activeRender(true));
        // With the count cleared 11 converged blocks do not reach 51.
        int firstActive = 0;
        // With 59 diverged blocks the convergence count reaches 51, and the resulting hold of
        // 15000 blocks far exceeds this search of 3000, so no activation is seen. With 60 the
        // count is only 11 and activation falls within the search.
        for (int block = 1; block <= 3000 && firstActive == 0; ++block) {
            mode.update(activeRender());
            if (mode.active()) firstActive = block;
        }
        EXPECT_EQ(firstActive == 0, c.finiteErlKept) << c.divergedBlocks;
    }
}

}  // namespace
}  // namespace tevrin

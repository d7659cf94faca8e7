/*
 * Drives the adaptive gain controller, speech level estimator, saturation protector and noise
 * estimator with synthetic input and compares their output with values worked out by hand. The
 * controller tests pass hand-made frame info, so the gain rules are checked without the estimators
 * that could supply it. The objects keep state between calls, so results depend on how many speech
 * frames came before and on where a non-speech frame falls. A recurring rule is that learnt values
 * count only once a speech run is long enough, and shorter runs are undone.
 */
#include "tests/tevrin/agc2/Agc2TestUtil.hpp"
#include "tevrin/agc2/AdaptiveDigitalGainController.hpp"
#include "tevrin/agc2/NoiseLevelEstimator.hpp"
#include "tevrin/agc2/SaturationProtector.hpp"
#include "tevrin/agc2/SpeechLevelEstimator.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using tevrin::AdaptiveDigitalConfig;
using tevrin::AdaptiveDigitalFrameInfo;
using tevrin::AdaptiveDigitalGainController;
using tevrin::NoiseLevelEstimator;
using tevrin::SaturationProtector;
using tevrin::SaturationProtectorBuffer;
using tevrin::SpeechLevelEstimator;
using tevrin::testing::Frame;

// Speech frames needed in a row before a run is trusted. Expected values such as 0.72 dB (12 ×
// 0.06) and the run lengths 11, 12 and 13 depend on it.
constexpr int kRun = 12;

// The defaults keep the other limits out of the way: noise and envelope at −90 dBFS and a reliable
// level leave the speech level to decide the gain. A test then changes just the field it is about.
AdaptiveDigitalFrameInfo speechInfo(float speechLevel, float probability = 1.0f, float noise = -90.0f) {
    AdaptiveDigitalFrameInfo info;
    info.speech_probability = probability;
    info.speech_level_dbfs = speechLevel;
    info.noise_level_dbfs = noise;
    info.headroom_db = 20.0f;
    info.limiter_level_dbfs = -90.0f;
    info.level_reliable = true;
    return info;
}

// Gain after each frame.
std::vector<float> runGain(AdaptiveDigitalGainController& controller, const AdaptiveDigitalFrameInfo& info,
                           int frames) {
    std::vector<float> gains;
    for (int i = 0; i < frames; ++i) {
        // The gain is applied in place, so a new frame per step keeps it from compounding in the
        // samples. The controller carries on from its last gain, which lets successive calls
        // continue one sequence.
        Frame f(1, 160, 1.0f);
        controller.process(info, f.views);
        gains.push_back(controller.gainDb());
    }
    return gains;
}

// The targets fit −level − 25 limited to 0 to 50 dB: −60 gives 35, −80 gives 55 and is cut to 50,
// −10 gives −15 and is raised to 0. Noise caps the gain as well: at −70 dBFS the cap is 20 dB,
// below the 35 dB that the speech level asks for.
TEST(Agc2AdaptiveDigitalGain, SpeechMovesTowardsTheTargetAtLimitedSpeed) {
    struct Case {
        float speechLevel;
        float noise;
        float target;
    };
    for (const Case& c : {Case{-60.0f, -90.0f, 35.0f}, Case{-80.0f, -100.0f, 50.0f}, Case{-60.0f, -70.0f, 20.0f},
                          Case{-30.0f, -90.0f, 5.0f}, Case{-10.0f, -90.0f, 0.0f}}) {
        AdaptiveDigitalGainController controller(AdaptiveDigitalConfig::defaults(), kRun);
        EXPECT_FLOAT_EQ(controller.maxGainStepDb(), 0.06f);
        // 2000 frames leave ample room to settle. The longest way, 15 to 50 dB, takes 11 waiting
        // frames, one step of 0.72 dB and about 572 steps of 0.06 dB.
        const std::vector<float> gains = runGain(controller, speechInfo(c.speechLevel, 1.0f, c.noise), 2000);
        // Starting gain of the default configuration, so the first frame's change is checked too.
        float previous = 15.0f;
        for (std::size_t i = 0; i < gains.size(); ++i) {
            const float change = gains[i] - previous;
            // The index starts at 0, so i = 11 is the twelfth speech frame, the first one that may
            // raise the gain.
            if (i < kRun - 1) {
                // No increase before the speech run is long enough.
                ASSERT_LE(change, 0.0f) << c.speechLevel << " frame " << i;
            } else if (i == kRun - 1) {
                // Upper bound only, because the cases that lower the gain move down by an ordinary
                // step in this frame.
                ASSERT_LE(change, 0.72f + 1e-5f);
            } else {
                ASSERT_LE(std::fabs(change), 0.06f + 1e-5f) << c.speechLevel << " frame " << i;
            }
            // Lowering is neither delayed by the speech run nor given the larger first step: the
            // 0.06 dB limit downwards holds from frame 0.
            ASSERT_GE(change, -0.06f - 1e-5f);
            previous = gains[i];
        }
        EXPECT_NEAR(gains.back(), c.target, 1e-3f) << c.speechLevel;
    }
}

TEST(Agc2AdaptiveDigitalGain, FirstConfidentFrameMayJumpTwelveSteps) {
    AdaptiveDigitalGainController controller(AdaptiveDigitalConfig::defaults(), kRun);
    const std::vector<float> gains = runGain(controller, speechInfo(-60.0f), 14);
    // Frame 11 is still waiting. Frame 12 adds 12 × 0.06 = 0.72 dB, making up for the wait, and
    // later frames go back to 0.06 dB each.
    EXPECT_EQ(gains[10], 15.0f);
    EXPECT_NEAR(gains[11], 15.72f, 1e-4f);
    EXPECT_NEAR(gains[12], 15.78f, 1e-4f);
    EXPECT_NEAR(gains[13], 15.84f, 1e-4f);
}

TEST(Agc2AdaptiveDigitalGain, NonSpeechNeverRaisesTheGain) {
    AdaptiveDigitalGainController controller(AdaptiveDigitalConfig::defaults(), kRun);
    // 0.9499 pins the speech threshold from below: a probability this high must still count as
    // non-speech. The same controller runs through all three values, so no progress towards a
    // confident run may build up either.
    for (const float probability : {0.0f, 0.5f, 0.9499f}) {
        const std::vector<float> gains = runGain(controller, speechInfo(-60.0f, probability), 100);
        for (const float g : gains) ASSERT_EQ(g, 15.0f) << probability;
    }
    // Lowering is still allowed: −40 dBFS noise caps the gain at 0 dB.
    const std::vector<float> gains = runGain(controller, speechInfo(-60.0f, 0.0f, -40.0f), 10);
    // Ten frames at the 0.06 dB limit, far from reaching the 0 dB cap.
    EXPECT_NEAR(gains.back(), 15.0f - 0.6f, 1e-4f);
    // A speech interruption restarts the wait for a confident run.
    AdaptiveDigitalGainController other(AdaptiveDigitalConfig::defaults(), kRun);
    // 11 + 11 speech frames would be plenty in total, but the single non-speech frame between them
    // resets the count, so neither run reaches 12 and the gain stays at 15 dB.
    runGain(other, speechInfo(-60.0f), 11);
    runGain(other, speechInfo(-60.0f, 0.0f), 1);
    EXPECT_EQ(runGain(other, speechInfo(-60.0f), 11).back(), 15.0f);
}

TEST(Agc2AdaptiveDigitalGain, UnreliableLevelKeepsTheEnvelopeBelowMinusOneDbfs) {
    AdaptiveDigitalGainController controller(AdaptiveDigitalConfig::defaults(), kRun);
    AdaptiveDigitalFrameInfo info = speechInfo(-60.0f);
    info.level_reliable = false;
    info.limiter_level_dbfs = -0.5f;  // the gain would have to drop 0.5 dB
    const std::vector<float> gains = runGain(controller, info, 3);
    // Of the 0.5 dB asked for, one frame delivers a single step: 15 − 0.06 = 14.94.
    EXPECT_NEAR(gains[0], 14.94f, 1e-4f);
    // Reliable levels ignore the envelope.
    info.level_reliable = true;
    AdaptiveDigitalGainController reliable(AdaptiveDigitalConfig::defaults(), kRun);
    // Three frames are too few for an increase, so exactly 15 dB shows that nothing pulled the
    // gain down.
    EXPECT_EQ(runGain(reliable, info, 3).back(), 15.0f);
}

// While the level is unreliable, an envelope above −1 dBFS caps the gain so that the envelope raised
// by it stays at −1 dBFS; at or below −1 dBFS nothing is capped. First frame from 15 dB, where no
// increase is allowed yet and the step is at most 0.06 dB.
TEST(Agc2AdaptiveDigitalGain, LowConfidenceLimitStartsAboveMinusOneDbfs) {
    struct Case {
        float envelopeDbfs;
        float gainAfterOneFrame;
    };
    // −0.98 dBFS is 0.02 dB over the limit, less than one step, so the gain lands on 14.98 at
    // once. 0 dBFS is 1 dB over and is held to one step, 14.94. −1 dBFS itself must not trigger
    // the limit.
    for (const Case& c :
         {Case{-3.0f, 15.0f}, Case{-2.0f, 15.0f}, Case{-1.0f, 15.0f}, Case{-0.98f, 14.98f}, Case{0.0f, 14.94f}}) {
        AdaptiveDigitalGainController controller(AdaptiveDigitalConfig::defaults(), kRun);
        AdaptiveDigitalFrameInfo info = speechInfo(-60.0f);
        info.level_reliable = false;
        info.limiter_level_dbfs = c.envelopeDbfs;
        EXPECT_NEAR(runGain(controller, info, 1).back(), c.gainAfterOneFrame, 1e-4f) << c.envelopeDbfs;
    }
}

TEST(Agc2AdaptiveDigitalGain, AppliesTheGainWithARamp) {
    AdaptiveDigitalGainController controller(AdaptiveDigitalConfig::defaults(), kRun);
    Frame f(2, 160, 1.0f);
    // First of the waiting frames: the gain does not change, so the ramp is flat and the first and
    // last samples match on both channels.
    controller.process(speechInfo(-60.0f), f.views);
    const float initial = std::pow(10.0f, 15.0f / 20.0f);
    EXPECT_FLOAT_EQ(f[0][0], initial);
    EXPECT_FLOAT_EQ(f[1][159], initial);
    // Frames 2 to 11. The count matters, because the next frame has to be the twelfth, where the
    // gain jumps from 15 to 15.72 dB.
    runGain(controller, speechInfo(-60.0f), 10);
    Frame g(1, 160, 1.0f);
    controller.process(speechInfo(-60.0f), g.views);  // the first confident frame
    EXPECT_FLOAT_EQ(g[0][0], initial);
    const float next = std::pow(10.0f, 15.72f / 20.0f);
    // The ramp is linear in amplitude, not in dB, and starts at the old gain. Sample j has covered
    // j/160 of the way, so the last sample is one step short of the new gain.
    EXPECT_NEAR(g[0][159], initial + (next - initial) * 159.0f / 160.0f, 1e-4f);
}

// The start level fits −20 − headroom − initial gain, limited to −90 to 30 dBFS: 15 and 5 give
// −40, 80 and 5 give −105 and are raised to −90, −60 and 0 give 40 and are cut to 30.
TEST(Agc2SpeechLevelEstimator, StartsFromTheConfiguredGainAndHeadroom) {
    struct Case {
        float initialGain;
        float headroom;
        float start;
    };
    for (const Case& c :
         {Case{15.0f, 5.0f, -40.0f}, Case{0.0f, 0.0f, -20.0f}, Case{80.0f, 5.0f, -90.0f}, Case{-60.0f, 0.0f, 30.0f}}) {
        AdaptiveDigitalConfig config;
        config.initial_gain_db = c.initialGain;
        config.headroom_db = c.headroom;
        const SpeechLevelEstimator estimator(config, kRun);
        EXPECT_EQ(estimator.levelDbfs(), c.start);
        EXPECT_FALSE(estimator.isConfident());
    }
}

// The level is a weighted mean in which the start value counts as one frame. A first run of 11 is
// dropped, leaving (−40 − 720) / 13 ≈ −58.5, while a run of 12 stays in and gives −1000 / 25 =
// −40.
TEST(Agc2SpeechLevelEstimator, ShortRunsRollBackLongRunsConfirm) {
    struct Case {
        int firstRun;
        float expected;  // after a second run of 12 frames at −60
    };
    // Start −40 with weight 1; the second run adds 12 frames at −60.
    for (const Case& c :
         {Case{11, (-40.0f - 12 * 60.0f) / 13.0f}, Case{5, (-40.0f - 12 * 60.0f) / 13.0f},
          Case{12, (-40.0f - 12 * 20.0f - 12 * 60.0f) / 25.0f}, Case{13, (-40.0f - 13 * 20.0f - 12 * 60.0f) / 26.0f}}) {
        SpeechLevelEstimator estimator(AdaptiveDigitalConfig::defaults(), kRun);
        for (int i = 0; i < c.firstRun; ++i) estimator.update(-20.0f, 1.0f);
        if (c.firstRun < kRun) {
            EXPECT_EQ(estimator.levelDbfs(), -40.0f);  // not yet trusted
        }
        // Ends the first run, which is either kept or dropped here. Its own level of −90 must not
        // enter the mean.
        estimator.update(-90.0f, 0.0f);
        // Exactly 12 frames, the fewest that make the second run show in the reported level.
        for (int i = 0; i < kRun; ++i) estimator.update(-60.0f, 1.0f);
        EXPECT_NEAR(estimator.levelDbfs(), c.expected, 1e-3f) << c.firstRun;
    }
}

TEST(Agc2SpeechLevelEstimator, ConfidenceAfterWarmUpAndReset) {
    SpeechLevelEstimator estimator(AdaptiveDigitalConfig::defaults(), kRun);
    // 390 ms of speech at 10 ms a frame: long past the 12-frame run, yet one frame short of the
    // warm-up, which shows that the two conditions are separate.
    for (int i = 0; i < 39; ++i) estimator.update(-30.0f, 1.0f);
    EXPECT_FALSE(estimator.isConfident());
    estimator.update(-30.0f, 1.0f);  // 400 ms of speech
    EXPECT_TRUE(estimator.isConfident());
    estimator.update(-30.0f, 0.0f);  // confirmed: stays confident
    EXPECT_TRUE(estimator.isConfident());
    EXPECT_NEAR(estimator.levelDbfs(), (-40.0f - 40 * 30.0f) / 41.0f, 1e-3f);
    estimator.reset();
    EXPECT_FALSE(estimator.isConfident());
    EXPECT_EQ(estimator.levelDbfs(), -40.0f);
}

TEST(Agc2SpeechLevelEstimator, LeaksAfterWarmUp) {
    // With a run length of 1, a speech frame counts at once, so the leak can be checked without
    // the waiting rule.
    SpeechLevelEstimator estimator(AdaptiveDigitalConfig::defaults(), 1);
    for (int i = 0; i < 40; ++i) estimator.update(-30.0f, 1.0f);
    // Weighted sum and weight after 40 frames: −1240 and 41; then leak 0.9975.
    estimator.update(-10.0f, 1.0f);
    // Old sum and old weight shrink by the same factor before the new frame is added, so newer
    // frames weigh more: −1246.9 / 41.8975 ≈ −29.76.
    const float sum = -1240.0f * 0.9975f - 10.0f;
    const float weight = 41.0f * 0.9975f + 1.0f;
    EXPECT_NEAR(estimator.levelDbfs(), sum / weight, 1e-4f);
    EXPECT_TRUE(estimator.isConfident());
}

// The buffer holds four peaks and its front is the oldest. From the fifth push on the oldest is
// overwritten: after seven pushes 4, 5, 6 and 7 remain. An empty buffer has no front.
TEST(Agc2SaturationProtector, BufferFrontIsSlotZeroUntilFull) {
    struct Case {
        std::vector<float> pushes;
        std::optional<float> front;
    };
    for (const Case& c : {Case{{}, std::nullopt}, Case{{1}, 1.0f}, Case{{1, 2, 3}, 1.0f}, Case{{1, 2, 3, 4}, 1.0f},
                          Case{{1, 2, 3, 4, 5}, 2.0f}, Case{{1, 2, 3, 4, 5, 6, 7}, 4.0f}}) {
        SaturationProtectorBuffer buffer;
        for (const float v : c.pushes) buffer.push(v);
        EXPECT_EQ(buffer.front(), c.front) << c.pushes.size();
        EXPECT_EQ(buffer.size(), std::min<std::size_t>(c.pushes.size(), 4));
    }
}

TEST(Agc2SaturationProtector, PushesAPeakEvery41stSpeechFrame) {
    SaturationProtector protector(20.0f, kRun);
    for (int frame = 1; frame <= 125; ++frame) {
        protector.analyze(1.0f, -10.0f, -40.0f);
        // Integer division puts the pushes at frames 41, 82 and 123. After 40 frames, or 400 ms,
        // the window is still open.
        const std::size_t expected = static_cast<std::size_t>(frame / 41);
        ASSERT_EQ(protector.tentative().delayed_peaks.size(), expected) << frame;
    }
    protector.analyze(0.5f, -10.0f, -40.0f);  // non-speech does not advance the window
    // Two frames have passed since the push at frame 123, hence 20 ms. The long run is already
    // confirmed, so the non-speech frame does not roll the count back.
    EXPECT_EQ(protector.tentative().window_elapsed_ms, 20);
}

TEST(Agc2SaturationProtector, HeadroomFollowsPeaksWithinLimits) {
    struct Case {
        float peak;
        float level;
        float bound;
    };
    // Peaks 30 dB above the level: attack up to 25. Peaks at the level: decay down to 12.
    for (const Case& c : {Case{-10.0f, -40.0f, 25.0f}, Case{-40.0f, -40.0f, 12.0f}}) {
        SaturationProtector protector(20.0f, kRun);
        // The smoothing moves a tiny fraction per frame, so it takes thousands of frames to come
        // within 1e-3 of the bound.
        for (int i = 0; i < 20000; ++i) protector.analyze(1.0f, c.peak, c.level);
        EXPECT_NEAR(protector.headroomDb(), c.bound, 1e-3f);
    }
    SaturationProtector protector(20.0f, kRun);
    protector.analyze(1.0f, -10.0f, -40.0f);
    // One smoothing step from 20 towards the peak-to-level distance, −10 − (−40) = 30, which gives
    // about 20.0115 dB.
    EXPECT_NEAR(protector.tentative().headroom_db, 20.0f * 0.998849392f + 30.0f * 0.00115060806f, 1e-5f);
    EXPECT_EQ(protector.headroomDb(), 20.0f);  // output waits for a confirmed run
}

TEST(Agc2SaturationProtector, ShortRunsRollBackLongRunsConfirm) {
    struct Case {
        int run;
        bool kept;
    };
    for (const Case& c : {Case{11, false}, Case{1, false}, Case{12, true}, Case{30, true}}) {
        SaturationProtector protector(20.0f, kRun);
        for (int i = 0; i < c.run; ++i) protector.analyze(1.0f, 0.0f, -40.0f);
        const float learnt = protector.tentative().headroom_db;
        protector.analyze(0.0f, 0.0f, -40.0f);
        // Exact equality is intended: a short run restores the saved state, and a confirmed one is
        // left untouched by the non-speech frame.
        EXPECT_EQ(protector.tentative().headroom_db, c.kept ? learnt : 20.0f) << c.run;
        // The longest run, 30 frames or 300 ms, stays within one peak window, so the elapsed time
        // is simply 10 ms per frame.
        EXPECT_EQ(protector.tentative().window_elapsed_ms, c.kept ? 10 * c.run : 0);
        // A later short run goes back to this state.
        for (int i = 0; i < 3; ++i) protector.analyze(1.0f, 0.0f, -40.0f);
        protector.analyze(0.0f, 0.0f, -40.0f);
        EXPECT_EQ(protector.tentative().headroom_db, c.kept ? learnt : 20.0f);
        protector.reset();
        EXPECT_EQ(protector.headroomDb(), 20.0f);
        EXPECT_EQ(protector.tentative().window_elapsed_ms, 0);
    }
}

// Noise estimator on 16 kHz DC frames of amplitude a: energy 160·a², level 20·log10(a) − 90.309.
float dcLevel(NoiseLevelEstimator& estimator, float amplitude, int frames = 1) {
    // Returned as it stands if no frames are asked for, so callers need at least one frame to get
    // a real level.
    float level = 0.0f;
    for (int i = 0; i < frames; ++i) {
        Frame f(1, 160, amplitude);
        level = estimator.analyze(f.views);
    }
    return level;
}

TEST(Agc2NoiseLevelEstimator, FirstPeriodTracksTheMinimumThenRisesSlowly) {
    NoiseLevelEstimator estimator;
    // Before any audio the estimator assumes 48 kHz. The first 160-sample frame switches it to 16
    // kHz and scales the energy floor with the frame length, from 4 × 480 to 4 × 160.
    EXPECT_EQ(estimator.sampleRateHz(), 48000);
    EXPECT_EQ(estimator.energyFloor(), 1920.0f);
    EXPECT_NEAR(dcLevel(estimator, 100.0f), 40.0f - 90.309f, 1e-3f);
    EXPECT_EQ(estimator.sampleRateHz(), 16000);
    EXPECT_EQ(estimator.energyFloor(), 640.0f);
    EXPECT_NEAR(dcLevel(estimator, 50.0f), 33.9794f - 90.309f, 1e-3f);  // falls at once
    // Brings the total to 500 frames, the last count before the period ends. The louder frames do
    // not lift the minimum set by amplitude 50.
    EXPECT_NEAR(dcLevel(estimator, 100.0f, 498), 33.9794f - 90.309f, 1e-3f);
    // The period ends at the 501st frame; the louder frames then raise the estimate halfway once
    // per period.
    EXPECT_NEAR(dcLevel(estimator, 100.0f, 501), 33.9794f - 90.309f, 1e-3f);
    // Frame 1002. The averaging is done on energy, not on dB: (50² + 100²) / 2 = 6250.
    EXPECT_NEAR(dcLevel(estimator, 100.0f), 10.0f * std::log10(6250.0f) - 90.309f, 1e-3f);
    // Quieter frames pull it down in any frame.
    EXPECT_NEAR(dcLevel(estimator, 10.0f), 20.0f - 90.309f, 1e-3f);
}

TEST(Agc2NoiseLevelEstimator, FramesAtTheFloorAreIgnoredAndRateChangesRestart) {
    NoiseLevelEstimator estimator;
    const float level = dcLevel(estimator, 100.0f);
    EXPECT_EQ(dcLevel(estimator, 0.0f, 10), level);
    EXPECT_EQ(dcLevel(estimator, 2.0f, 10), level);  // energy 640 = the floor
    // Energy 160 × 2.01² ≈ 646 passes the floor of 640, so the frame counts and pulls the estimate
    // down.
    EXPECT_LT(dcLevel(estimator, 2.01f), level);     // just above
    // 480 samples mean 48 kHz. Without a restart the low estimate from amplitude 2.01 would hold
    // the result down, instead of the 40 dB term of the new frame.
    Frame wide(2, 480);
    wide[1].assign(480, 100.0f);  // the louder channel counts
    EXPECT_NEAR(estimator.analyze(wide.views), 40.0f - 90.309f, 1e-3f);
    EXPECT_EQ(estimator.sampleRateHz(), 48000);
    Frame silent(1, 480);
    EXPECT_NEAR(estimator.analyze(silent.views), 40.0f - 90.309f, 1e-3f);
}

}  // namespace

/*
 * Checks three helpers with hand-sized inputs: a moving average over chunks, a detector that
 * decides whether two channels really differ, and a mixer that reduces several channels to one
 * block of 64 samples. The helpers keep state between calls, so most tests feed a sequence of
 * chunks, frames or blocks and pin the exact call at which the result changes. The detector tests
 * share a fixture that owns the samples behind the frames. The last mixer test runs a second
 * implementation in step with the mixer and compares energies and switching time.
 */
#include "tevrin/aec3/delay/MovingAverage.hpp"
#include "tevrin/aec3/render/AlignmentMixer.hpp"
#include "tevrin/aec3/render/MultiChannelContentDetector.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

// The divisor is the full memory of 3 from the first call on, with chunks not yet received
// counting as zero: 3 / 3 = 1, then (3 + 6) / 3 = 3. The fourth call has dropped the first chunk:
// (6 + 9 + 0) / 3 = 5.
TEST(Aec3MovingAverage, AveragesTheLastChunks) {
    MovingAverage average(2, 3);
    std::array<float, 2> out{};
    const std::array<std::array<float, 2>, 4> inputs = {{{3.f, 6.f}, {6.f, 0.f}, {9.f, 3.f}, {0.f, 0.f}}};
    const std::array<std::array<float, 2>, 4> expected = {{{1.f, 2.f}, {3.f, 2.f}, {6.f, 3.f}, {5.f, 1.f}}};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        average.average(inputs[i], out);
        EXPECT_FLOAT_EQ(out[0], expected[i][0]) << i;
        EXPECT_FLOAT_EQ(out[1], expected[i][1]) << i;
    }
}

TEST(Aec3MovingAverage, MemoryOfOneIsTheInput) {
    MovingAverage average(3, 1);
    std::array<float, 3> in = {1.f, 2.f, 3.f};
    std::array<float, 3> out{};
    average.average(in, out);
    EXPECT_EQ(out, in);
}

TEST(Aec3MovingAverageDeath, ZeroChunkSizeAborts) {
    // Built outside EXPECT_DEATH, so construction with a zero chunk size has to succeed; the abort
    // is expected from the call to average().
    MovingAverage average(0, 4);
    EXPECT_DEATH(average.average({}, {}), "chunk size must be non-zero");
}

class Aec3ContentDetectorTest : public ::testing::Test {
protected:
    // The returned spans point into left_ and right_, so a frame is valid only while the fixture
    // lives, and the next call overwrites its samples.
    MultiChannelContentDetector::Frame frame(bool stereo) {
        left_.assign(160, 100.f);
        right_.assign(160, 100.f);
        // One sample differing by 1 is enough to count as stereo, because the tests construct
        // their detectors with a threshold of 0.
        if (stereo) right_[37] = 101.f;
        return {{std::span<const float>(left_), std::span<const float>(right_)}};
    }
    std::vector<float> left_, right_;
};

TEST_F(Aec3ContentDetectorTest, PersistentAfterHysteresisAndDropsAfterTimeout) {
    // The tests run at 100 updates per second: the hysteresis of 2 gives 200 updates and the
    // timeout of 300 gives 30000.
    MultiChannelContentDetector detector(true, 2, 0.f, 300, 2.f);
    EXPECT_FALSE(detector.isProperMultiChannelContentDetected());
    for (int i = 1; i <= 200; ++i) {
        EXPECT_FALSE(detector.updateDetection(frame(true), 1)) << i;
        EXPECT_TRUE(detector.isTemporaryMultiChannelContentDetected());
    }
    // Update 201 is the first beyond the hysteresis. It returns true because the decision changes,
    // and the temporary state gives way to the persistent one.
    EXPECT_TRUE(detector.updateDetection(frame(true), 1));
    EXPECT_TRUE(detector.isProperMultiChannelContentDetected());
    EXPECT_FALSE(detector.isTemporaryMultiChannelContentDetected());

    int changes = 0;
    // Runs 100 updates past the timeout to show that the change is reported once, on update 30000,
    // and not repeated while the channels stay identical.
    for (int i = 1; i <= 30100; ++i) {
        if (detector.updateDetection(frame(false), 1)) {
            ++changes;
            EXPECT_EQ(i, 30000);
        }
    }
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(detector.isProperMultiChannelContentDetected());
}

TEST_F(Aec3ContentDetectorTest, IdenticalChannelsNeverCountAndDetectionOffKeepsInitialDecision) {
    MultiChannelContentDetector detector(true, 2, 0.f, 300, 2.f);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(detector.updateDetection(frame(false), 1));
    EXPECT_FALSE(detector.isProperMultiChannelContentDetected());

    // With detection off, the two configured channels alone make the decision true from the start,
    // and identical channels do not revoke it.
    MultiChannelContentDetector off(false, 2, 0.f, 300, 2.f);
    EXPECT_TRUE(off.isProperMultiChannelContentDetected());
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(off.updateDetection(frame(false), 1));
    EXPECT_TRUE(off.isProperMultiChannelContentDetected());
}

TEST(Aec3AlignmentMixer, FixedDownmixAndAdaptiveModes) {
    Block block(1, 3);
    for (std::size_t i = 0; i < 64; ++i) {
        block.view(0, 0)[i] = 1.f;
        block.view(0, 1)[i] = 2.f;
        block.view(0, 2)[i] = 300.f;
    }
    std::array<float, 64> out{};

    AlignmentMixer fixed(3, {false, false, 10000.f, false});
    fixed.produceOutput(block, out);
    // With neither downmix nor adaptive selection the output is channel 0, however loud the others
    // are.
    EXPECT_EQ(out[10], 1.f);

    AlignmentMixer downmix(3, {true, true, 10000.f, false});
    downmix.produceOutput(block, out);
    // The downmix is the mean of the channels: (1 + 2 + 300) / 3 = 101.
    EXPECT_FLOAT_EQ(out[10], 101.f);

    // The strongest channel wins once its energy is more than twice that of the selected one.
    AlignmentMixer adaptive(3, {false, true, 10000.f, true});
    adaptive.produceOutput(block, out);
    EXPECT_EQ(out[10], 300.f);

    // With one input channel the downmix and adaptive flags make no difference; the samples pass
    // through unchanged.
    AlignmentMixer single(1, {true, true, 10000.f, true});
    Block mono(1, 1, 5.f);
    single.produceOutput(mono, out);
    EXPECT_EQ(out[0], 5.f);
}

TEST(Aec3AlignmentMixer, PrefersTheFirstTwoChannelsOnceTheyAreActive) {
    Block block(1, 3);
    for (std::size_t i = 0; i < 64; ++i) {
        block.view(0, 0)[i] = 200.f;  // 64 x 200^2 exceeds 64 x 10000
        block.view(0, 2)[i] = 1000.f;
    }
    std::array<float, 64> out{};
    AlignmentMixer adaptive(3, {false, true, 10000.f, true});
    // Channel 2 has 25 times the energy of channel 0 and is selected for the first 126 blocks. On
    // the 127th, enough active blocks have been seen in the first two channels, and the choice
    // narrows to them despite the louder third.
    for (int i = 0; i < 126; ++i) {
        adaptive.produceOutput(block, out);
        EXPECT_EQ(out[0], 1000.f) << i;
    }
    adaptive.produceOutput(block, out);
    EXPECT_EQ(out[0], 200.f);
}

// The energies sum for 60 s of blocks, are then averaged, and afterwards follow each block's energy
// with a smoothing of 0.0004; a reference of those steps, written out here, must give the same
// weights and the same moment of switching to the channel that became louder.
TEST(Aec3AlignmentMixer, EnergiesAverageThenSmoothLikeTheReference) {
    constexpr std::size_t kSumBlocks = 15000;
    // Channel 0 steady, channel 1 quieter, then four times as loud.
    auto sampleOf = [](std::size_t channel, std::size_t block) {
        if (channel == 0) return 10.f;
        // Cycling through 5, 6 and 7 gives block energies of 1600, 2304 and 3136, so the average
        // (about 2347) differs from any single block's energy and a mixer that kept only the last
        // one would fail.
        return block < kSumBlocks + 100 ? 5.f + static_cast<float>(block % 3) : 20.f;
    };
    std::array<float, 2> reference{};
    std::size_t referenceSelected = 0;
    auto referenceStep = [&](std::size_t block) {
        for (std::size_t c = 0; c < 2; ++c) {
            float energy = 0.f;
            for (int i = 0; i < 64; ++i) energy += sampleOf(c, block) * sampleOf(c, block);
            if (block < kSumBlocks) {
                reference[c] += energy;
            } else {
                reference[c] += 0.0004f * (energy - reference[c]);
            }
        }
        // The sum becomes an average right after the last summed block is added, so the smoothing
        // that starts with the next block works on per-block energies.
        if (block + 1 == kSumBlocks) {
            for (float& e : reference) e *= 1.f / static_cast<float>(kSumBlocks);
        }
        const std::size_t strongest = reference[1] > reference[0] ? 1 : 0;
        // The factor of 2 is the hysteresis: channel 0 holds at 6400, so channel 1 must exceed
        // 12800 on its way to 25600 before the selection moves.
        if (reference[strongest] > 2.f * reference[referenceSelected]) referenceSelected = strongest;
    };

    AlignmentMixer mixer(2, {false, true, 10000.f, false});
    Block block(1, 2);
    std::array<float, 64> out{};
    std::size_t switchedAt = 0, referenceSwitchedAt = 0;
    for (std::size_t n = 0; n < kSumBlocks + 3000; ++n) {
        for (std::size_t c = 0; c < 2; ++c) std::fill_n(block.view(0, c).begin(), 64, sampleOf(c, n));
        mixer.produceOutput(block, out);
        referenceStep(n);
        // Zero means "not switched yet". A sample of 20 identifies channel 1, since channel 0 is
        // 10 throughout.
        if (switchedAt == 0 && out[0] == 20.f) switchedAt = n;
        if (referenceSwitchedAt == 0 && referenceSelected == 1) referenceSwitchedAt = n;
        // Compares at the block that completes the average, the first smoothed block, 50 blocks
        // after the loudness step, and the last block.
        if (n + 1 == kSumBlocks || n == kSumBlocks || n == kSumBlocks + 150 || n == kSumBlocks + 2999) {
            ASSERT_EQ(mixer.cumulativeEnergies().size(), 2u);
            EXPECT_FLOAT_EQ(mixer.cumulativeEnergies()[0], reference[0]) << n;
            EXPECT_FLOAT_EQ(mixer.cumulativeEnergies()[1], reference[1]) << n;
        }
    }
    // Some 1500 blocks after the step (ln(0.55) / ln(1 - 0.0004)): the change is felt late, not at once.
    EXPECT_GT(referenceSwitchedAt, kSumBlocks + 100 + 900);
    EXPECT_EQ(switchedAt, referenceSwitchedAt);
}

}  // namespace
}  // namespace tevrin

/*
 * Checks the conversion between 80-sample sub-frames and 64-sample blocks in both directions, and
 * the layout of Block that both sides share. Four sub-frames hold as many samples as five blocks
 * (320), so the blocker gathers a surplus and the framer uses up a reserve. The last test joins
 * the two and shows that the extra block of every fourth sub-frame keeps them in balance at a
 * constant lag of one block.
 */
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/blocks/BlockFramer.hpp"
#include "tevrin/aec3/blocks/FrameBlocker.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

// A value unique to band, channel and sample position.
float sampleValue(std::size_t band, std::size_t channel, std::size_t n) {
    // The + 1 keeps zero free for the start-up silence. The largest value used is 211440, which a
    // float holds exactly, so the tests can compare with equality.
    return static_cast<float>(band * 100000 + channel * 10000 + n + 1);
}

TEST(Aec3Block, SetNumChannelsClearsTheData) {
    Block block(2, 1, 3.f);
    EXPECT_EQ(block.view(1, 0)[63], 3.f);
    // The band count stays at 2, and the samples that held 3 are cleared as well.
    block.setNumChannels(3);
    EXPECT_EQ(block.numChannels(), 3u);
    EXPECT_EQ(block.data().size(), 2u * 3u * 64u);
    for (float v : block.data()) EXPECT_EQ(v, 0.f);
}

TEST(Aec3Block, BandsAndChannelsAreLaidOutBandMajor) {
    Block block(2, 2);
    block.view(1, 0)[0] = 7.f;
    // The offset is (band x channels + channel) x 64, here 128; a channel-major layout would give
    // 64.
    EXPECT_EQ(block.data()[(1 * 2 + 0) * 64], 7.f);
}

TEST(Aec3FrameBlocker, FourSubFramesGiveFiveBlocksInOrder) {
    FrameBlocker blocker(1, 1);
    std::vector<float> input(320);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    std::vector<float> output;
    Block block(1, 1);
    for (std::size_t s = 0; s < 4; ++s) {
        // The surplus before each insertion is 0, 16, 32 and 48 samples, never a whole block.
        // After the fourth it is 64.
        EXPECT_FALSE(blocker.isBlockAvailable());
        SubFrameView subFrame = {{std::span<const float>(input).subspan(s * 80, 80)}};
        blocker.insertSubFrameAndExtractBlock(subFrame, block);
        output.insert(output.end(), block.view(0, 0).begin(), block.view(0, 0).end());
    }
    EXPECT_TRUE(blocker.isBlockAvailable());
    blocker.extractBlock(block);
    output.insert(output.end(), block.view(0, 0).begin(), block.view(0, 0).end());
    EXPECT_EQ(output, input);
    EXPECT_FALSE(blocker.isBlockAvailable());
}

TEST(Aec3BlockFramer, FirstSubFrameIsOneBlockOfZerosThenTheBlock) {
    BlockFramer framer(1, 1);
    Block block(1, 1);
    for (std::size_t i = 0; i < 64; ++i) block.view(0, 0)[i] = static_cast<float>(i + 1);
    // Filled with -1 so that a sample the framer does not write is noticed.
    std::vector<float> out(80, -1.f);
    MutableSubFrameView subFrame = {{std::span<float>(out)}};
    framer.insertBlockAndExtractSubFrame(block, subFrame);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0.f);
    // Only the first 16 samples of the block fit, 1 to 16; the other 48 wait for the next
    // sub-frame.
    for (std::size_t i = 64; i < 80; ++i) EXPECT_EQ(out[i], static_cast<float>(i - 63));
}

// The canceller wrapper's pattern: two sub-frames per 10 ms frame through the blocker and the
// framer, plus the extra block every fourth sub-frame. Output = input one block later.
TEST(Aec3FrameBlocker, RoundTripThroughBlockerAndFramerLagsOneBlock) {
    constexpr std::size_t kBands = 3;
    constexpr std::size_t kChannels = 2;
    // Nine frames are 18 sub-frames, so the run covers four full cycles and ends in the middle of
    // a fifth.
    constexpr std::size_t kFrames = 9;
    FrameBlocker blocker(kBands, kChannels);
    BlockFramer framer(kBands, kChannels);
    Block block(kBands, kChannels);

    std::vector<std::vector<std::vector<float>>> in(kBands, std::vector<std::vector<float>>(kChannels));
    std::vector<std::vector<std::vector<float>>> out = in;
    for (std::size_t b = 0; b < kBands; ++b) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t n = 0; n < kFrames * 160; ++n) in[b][c].push_back(sampleValue(b, c, n));
            // Full size from the start, because the spans taken below write straight into this
            // storage.
            out[b][c].assign(kFrames * 160, 0.f);
        }
    }

    for (std::size_t subFrameIndex = 0; subFrameIndex < kFrames * 2; ++subFrameIndex) {
        SubFrameView subIn(kBands);
        MutableSubFrameView subOut(kBands);
        for (std::size_t b = 0; b < kBands; ++b) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                subIn[b].push_back(std::span<const float>(in[b][c]).subspan(subFrameIndex * 80, 80));
                subOut[b].push_back(std::span<float>(out[b][c]).subspan(subFrameIndex * 80, 80));
            }
        }
        blocker.insertSubFrameAndExtractBlock(subIn, block);
        framer.insertBlockAndExtractSubFrame(block, subOut);
        // True at sub-frames 3, 7, 11 and 15. The framer's reserve goes from 64 over 48, 32 and 16
        // to 0 by then; without the extra block the next sub-frame would have only 64 of its 80
        // samples.
        if (subFrameIndex % 2 == 1 && blocker.isBlockAvailable()) {
            blocker.extractBlock(block);
            framer.insertBlock(block);
        }
    }

    for (std::size_t b = 0; b < kBands; ++b) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t n = 0; n < 64; ++n) ASSERT_EQ(out[b][c][n], 0.f);
            // Compares each band and channel with its own input, so mixed-up channels fail as well
            // as lost or repeated samples.
            for (std::size_t n = 64; n < kFrames * 160; ++n) ASSERT_EQ(out[b][c][n], in[b][c][n - 64]) << n;
        }
    }
}

}  // namespace
}  // namespace tevrin

/*
 * Checks how a stream of mel frames is cut into fixed-size encoder calls. Pushed frames gather
 * until a call is full, and a final push flushes the rest and finishes the planner. Eight frames
 * make one output row, so a planner of 12 rows takes 96 new frames per call, preceded by 8 columns
 * of context. Each call also carries masks for two downsampling stages and for the attention over
 * cached rows. The planner keeps state between pushes, so frames must arrive in order.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoderPlanner.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vocalith;

namespace {

// Band m of frame t holds 1000 m + t + 1, so every value names its place; 0 is padding.
LFM3AudioMelBuffer plannerFrames(std::int64_t from, std::int64_t count) {
    LFM3AudioMelBuffer out;
    out.frames = count;
    out.data.resize(std::size_t(128 * count));
    // The data is laid out band by band: band 5 of frame 95 holds 5096. Places stay distinct only
    // while frame numbers are below 999, which holds throughout these tests.
    for (std::int64_t m = 0; m < 128; ++m)
        for (std::int64_t t = 0; t < count; ++t) out.data[std::size_t(m * count + t)] = float(1000 * m + from + t + 1);
    return out;
}

std::string plannerOnes(const std::vector<float>& mask) {
    std::string out;
    // Any value other than 0 or 1 becomes a question mark, so it fails the comparison instead of
    // passing for one of them.
    for (float v : mask) out += v == 1.0f ? '1' : v == 0.0f ? '0' : '?';
    return out;
}

// One text per row: '.' admits, 'x' blocks.
std::string plannerRow(const std::vector<float>& mask, std::int64_t columns, std::int64_t row) {
    std::string out;
    for (std::int64_t c = 0; c < columns; ++c) {
        const float v = mask[std::size_t(row * columns + c)];
        out += v == 0.0f ? '.' : v == -30000.0f ? 'x' : '?';
    }
    return out;
}

// A final call has its frame count divided by 8 and rounded up: 97 frames give a full call and one
// row for the last frame. Exactly 96 final frames make one call, with no empty one after it, while
// a final push with no frames at all still yields a call of 0 rows.
TEST(LFM3AudioEncoderPlanner, CallsPerPush) {
    const struct {
        std::vector<std::int64_t> pushes;  // frame counts; the last push is final when `final`
        bool final;
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;  // (outputRows, 1 if final call)
    } cases[] = {
        {{96}, false, {{12, 0}}},
        {{95}, false, {}},
        {{95}, true, {{12, 1}}},
        {{96}, true, {{12, 1}}},
        {{97}, true, {{12, 0}, {1, 1}}},
        {{0}, true, {{0, 1}}},
        {{95, 1}, false, {{12, 0}}},
        {{300}, false, {{12, 0}, {12, 0}, {12, 0}}},
        {{200, 1}, true, {{12, 0}, {12, 0}, {2, 1}}},
        {{192}, true, {{12, 0}, {12, 1}}},
        {{100}, true, {{12, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        LFM3AudioEncoderPlanner planner(12, 31, 32);
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        std::int64_t from = 0;
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            const bool final = c.final && i + 1 == c.pushes.size();
            const auto calls = planner.push(plannerFrames(from, c.pushes[i]), final);
            // Numbering continues across pushes, as it would in one recording.
            from += c.pushes[i];
            for (std::size_t k = 0; k < calls.size(); ++k) {
                // Buffers keep their full size even in a short final call: 104 columns are 8 of
                // context plus 96 new, and 43 are 31 cached rows plus the 12 of the call.
                ASSERT_EQ(calls[k].mel.size(), 128u * 104u);
                ASSERT_EQ(calls[k].mask.size(), 12u * 43u);
                seen.push_back({calls[k].outputRows, final && k + 1 == calls.size() ? 1 : 0});
            }
        }
        EXPECT_EQ(seen, c.calls) << c.pushes.size() << " pushes, first " << c.pushes[0];
        EXPECT_EQ(planner.finished(), c.final);
    }
}

TEST(LFM3AudioEncoderPlanner, FinishedPlannerIgnoresFrames) {
    LFM3AudioEncoderPlanner planner(12, 31, 32);
    EXPECT_EQ(planner.push(plannerFrames(0, 10), true).size(), 1u);
    EXPECT_TRUE(planner.push(plannerFrames(0, 500), false).empty());
    EXPECT_TRUE(planner.push(plannerFrames(0, 500), true).empty());
    // Ten frames round up to 2 rows, and the 1,000 frames pushed afterwards add none.
    EXPECT_EQ(planner.tokens(), 2);
}

TEST(LFM3AudioEncoderPlanner, ContextCarriesTheEightFramesBeforeTheNextCall) {
    LFM3AudioEncoderPlanner planner(12, 31, 32);
    // The 200 frames split into 96, 96 and 8, giving 12 + 12 + 1 = 25 rows.
    const auto calls = planner.push(plannerFrames(0, 200), true);
    ASSERT_EQ(calls.size(), 3u);
    const std::int64_t columns = 104;
    // First call: no context, new frames from column 8.
    EXPECT_EQ(calls[0].mel[0], 0.0f);
    EXPECT_EQ(calls[0].mel[8], 1.0f);
    // Column 103 is the last one and holds frame 95, so a full call leaves no gap at its end.
    EXPECT_EQ(calls[0].mel[std::size_t(5 * columns + 8 + 95)], 5096.0f);
    // Second call: frames 88…95 as context, then 96…
    for (std::int64_t c = 0; c < 8; ++c) EXPECT_EQ(calls[1].mel[std::size_t(2 * columns + c)], float(2000 + 89 + c));
    EXPECT_EQ(calls[1].mel[std::size_t(2 * columns + 8)], 2097.0f);
    // The final call holds frames 192…199 and zeros after them.
    EXPECT_EQ(calls[2].mel[std::size_t(8)], 193.0f);
    EXPECT_EQ(calls[2].mel[std::size_t(15)], 200.0f);
    EXPECT_EQ(calls[2].mel[std::size_t(16)], 0.0f);
    EXPECT_EQ(calls[2].mel[7], 192.0f);
    EXPECT_EQ(planner.tokens(), 25);
}

TEST(LFM3AudioEncoderPlanner, AShortFinalCallIsZeroPastItsFrames) {
    // With 2 rows a call takes 16 new frames and is 24 columns wide. The first push of 20 leaves 4
    // waiting; with 3 more, the final call holds 7 frames and gives 1 row.
    LFM3AudioEncoderPlanner planner(2, 3, 4);
    auto calls = planner.push(plannerFrames(0, 20), false);
    ASSERT_EQ(calls.size(), 1u);
    calls = planner.push(plannerFrames(20, 3), true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outputRows, 1);
    EXPECT_EQ(calls[0].mel[0], 9.0f);  // context = frames 8…15 of the first call
    EXPECT_EQ(calls[0].mel[8], 17.0f);
    EXPECT_EQ(calls[0].mel[14], 23.0f);
    EXPECT_EQ(calls[0].mel[15], 0.0f);
    // Band 1 starts one width of 24 further on; column 14 holds frame 22, hence 1000 + 22 + 1.
    EXPECT_EQ(calls[0].mel[24 + 14], 1023.0f);
}

TEST(LFM3AudioEncoderPlanner, StageMasksStartLateOnlyOnTheFirstCall) {
    LFM3AudioEncoderPlanner planner(12, 31, 32);
    const auto calls = planner.push(plannerFrames(0, 96 + 13), true);
    ASSERT_EQ(calls.size(), 2u);
    // The stages halve and quarter the 104 columns to 52 and 26 positions. The 8 empty context
    // columns of the first call account for the leading 4 and 2 zeros.
    EXPECT_EQ(plannerOnes(calls[0].m1), "0000" + std::string(48, '1'));
    EXPECT_EQ(plannerOnes(calls[0].m2), "00" + std::string(24, '1'));
    // 13 new frames and 8 of context: ceil(21 / 2) and ceil(21 / 4) from position 0.
    EXPECT_EQ(plannerOnes(calls[1].m1), std::string(11, '1') + std::string(41, '0'));
    EXPECT_EQ(plannerOnes(calls[1].m2), std::string(6, '1') + std::string(20, '0'));
    LFM3AudioEncoderPlanner shortOne(12, 31, 32);
    const auto only = shortOne.push(plannerFrames(0, 5), true);
    // The 5 frames end at column 13, so the ones stop after ceil(13 / 2) = 7 and ceil(13 / 4) = 4
    // positions, less the leading zeros.
    EXPECT_EQ(plannerOnes(only[0].m1), "000011100" + std::string(43, '0'));
    EXPECT_EQ(plannerOnes(only[0].m2), "0011" + std::string(22, '0'));
}

TEST(LFM3AudioEncoderPlanner, FifoMaskAdmitsTheWindowOfCachedRows) {
    // Row r sees itself at column 31 + r and at most 31 columns before it, a window of 32. Cached
    // rows fill up from the right, so with none cached the first 31 columns are blocked.
    const auto first = LFM3AudioEncoderPlanner::fifoMask(0, 12, 32, 31);
    EXPECT_EQ(plannerRow(first, 43, 0), std::string(31, 'x') + "." + std::string(11, 'x'));
    EXPECT_EQ(plannerRow(first, 43, 11), std::string(31, 'x') + std::string(12, '.'));
    const auto third = LFM3AudioEncoderPlanner::fifoMask(24, 12, 32, 31);
    // With 24 rows cached, the first 31 − 24 = 7 columns are still empty. Row 0 sees the 24 and
    // itself; row 11 is limited by the window instead and starts at column 11.
    EXPECT_EQ(plannerRow(third, 43, 0), std::string(7, 'x') + std::string(25, '.') + std::string(11, 'x'));
    EXPECT_EQ(plannerRow(third, 43, 11), std::string(11, 'x') + std::string(32, '.'));
    // Beyond the fifo the cache is full and the mask stops changing.
    EXPECT_EQ(LFM3AudioEncoderPlanner::fifoMask(31, 12, 32, 31), LFM3AudioEncoderPlanner::fifoMask(5000, 12, 32, 31));
    const auto late = LFM3AudioEncoderPlanner::fifoMask(31, 12, 32, 31);
    EXPECT_EQ(plannerRow(late, 43, 0), std::string(43 - 12, '.') + "." + std::string(11, 'x'));
    EXPECT_EQ(plannerRow(late, 43, 11), std::string(11, 'x') + std::string(32, '.'));
}

TEST(LFM3AudioEncoderPlanner, RefusesImpossibleSizes) {
    EXPECT_THROW(LFM3AudioEncoderPlanner(0, 31, 32), std::invalid_argument);
    EXPECT_THROW(LFM3AudioEncoderPlanner(12, -1, 32), std::invalid_argument);
    // The mask grows with the square of the row count, so 2^40 rows would overflow a 64-bit size.
    // The refusal has to come as an invalid argument, not as a failed allocation.
    EXPECT_THROW(LFM3AudioEncoderPlanner(std::int64_t{1} << 40, 31, 32), std::invalid_argument);
}

}  // namespace

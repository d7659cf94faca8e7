/*
 * Checks the three things prepared for a prefill call: the split of a feed into fixed-size chunks,
 * the rotary cosine and sine tables, and the full and sliding attention masks. They share one slot
 * numbering, in which padding rows take the first nPad slots and real rows follow, so the plan's
 * padding has to match what the masks block. Expected values are written out by hand or recomputed
 * in double precision, and the tables are filled beforehand with values that cannot be right, so
 * that an unwritten cell shows up.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPrefill.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

using namespace vocalith;
using platform::Half;

namespace {

using Chunks = std::vector<LFM3AudioChunk>;

// Stands for the rows that fit no bucket and go one per call: prefillSingles(256, 44) covers slots
// 256 to 299.
Chunks prefillSingles(std::int64_t from, std::int64_t count) {
    Chunks chunks;
    for (std::int64_t i = 0; i < count; ++i) chunks.push_back({from + i, 1, 0});
    return chunks;
}

Chunks prefillJoined(Chunks head, const Chunks& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One text per mask row: '.' admits, 'x' blocks, '?' anything else.
std::vector<std::string> prefillRendered(const std::vector<Half>& mask, std::int64_t columns) {
    // The mask is read row by row, so its size must be a multiple of columns; a partial last row
    // would be read past the end.
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < mask.size(); at += static_cast<std::size_t>(columns)) {
        std::string row;
        for (std::int64_t c = 0; c < columns; ++c) {
            // Bits are compared instead of numbers, so a negative zero or a slightly different
            // blocking value shows as '?' and fails.
            const std::uint16_t bits = mask[at + static_cast<std::size_t>(c)].bits;
            row += bits == 0 ? '.' : bits == 0xF753 ? 'x' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(LFM3AudioPrefillPlan, CutsFeedsIntoBucketCalls) {
    // With padding, 300 rows are 256 plus a rest of 44; the rest goes first, in a 64 bucket with
    // 20 padding rows, and the 256 call starts at slot 64. Without it the largest buckets go first
    // and the rest follows as single rows. Padding needs a start slot of 0, since later feeds have
    // real rows before them. From slot 7, 330 rows become 256 at 7, 64 at 263 and ten singles from
    // 327.
    const struct {
        const char* name;
        std::int64_t n;
        std::vector<std::int64_t> buckets;
        bool padFirst;
        std::int64_t startSlot;
        Chunks chunks;
    } cases[] = {
        {"300 padded", 300, {64, 256}, true, 0, {{0, 64, 20}, {64, 256, 0}}},
        {"300 unpadded", 300, {64, 256}, false, 0, prefillJoined({{0, 256, 0}}, prefillSingles(256, 44))},
        {"512 padded", 512, {64, 256}, true, 0, {{0, 256, 0}, {256, 256, 0}}},
        {"10 padded", 10, {64, 256}, true, 0, {{0, 64, 54}}},
        {"later start never pads", 300, {64, 256}, true, 100, prefillJoined({{100, 256, 0}}, prefillSingles(356, 44))},
        {"buckets repeated and unsorted",
         330,
         {64, 256, 64},
         false,
         7,
         prefillJoined({{7, 256, 0}, {263, 64, 0}}, prefillSingles(327, 10))},
        {"the smallest bucket that holds the rest", 270, {16, 64, 256}, true, 0, {{0, 16, 2}, {16, 256, 0}}},
        {"no buckets", 300, {}, true, 0, {}},
        {"no rows", 0, {64, 256}, true, 0, {}},
        {"negative rows", -3, {64, 256}, false, 0, {}},
        {"empty buckets ignored", 100, {0, -64, 64}, true, 0, {{0, 64, 28}, {64, 64, 0}}},
        {"only empty buckets", 100, {0}, false, 0, {}},
        {"single rows only", 3, {1}, true, 0, prefillSingles(0, 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LFM3AudioPrefill::plan(c.n, c.buckets, c.padFirst, c.startSlot), c.chunks) << c.name;
}

TEST(LFM3AudioPrefillPlan, RealRowsOfAPaddedPlanArePositionsZeroOn) {
    const std::vector<std::int64_t> buckets{64, 256};
    const Chunks chunks = LFM3AudioPrefill::plan(300, buckets, true, 0);
    const std::int64_t nPad = chunks.front().nPad;
    std::vector<std::int64_t> positions;
    // Subtracting the first chunk's padding turns slots into positions. Rows 20 to 63 of the first
    // chunk give 0 to 43, and slots 64 to 319 of the second give 44 to 299, so there is neither a
    // gap nor a repeat at the seam.
    for (const LFM3AudioChunk& chunk : chunks)
        for (std::int64_t r = chunk.nPad; r < chunk.q; ++r) positions.push_back(chunk.slotStart + r - nPad);
    std::vector<std::int64_t> expected(300);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(positions, expected);
}

TEST(LFM3AudioRotary, FrequenciesAreFloatPowersOfTheNarrowedBase) {
    // The cases also cover pairs beyond half the head size (100 pairs for 6 dimensions leave 3
    // entries), no pairs at all (only zeros) and a head size of 1, which gives an empty table.
    const struct {
        double theta;
        std::int64_t pairs;
        std::int64_t headDim;
    } cases[] = {{10000.0, 4, 8},   {1000000.3, 32, 64}, {500000.0, 5, 64},
                 {10000.0, 100, 6}, {10000.0, 0, 8},     {10000.0, 3, 1}};
    for (const auto& c : cases) {
        const LFM3AudioRope rope(c.theta, c.pairs, c.headDim);
        ASSERT_EQ(rope.invFreq.size(), static_cast<std::size_t>(c.headDim < 2 ? 0 : c.headDim / 2));
        for (std::size_t i = 0; i < rope.invFreq.size(); ++i) {
            // The base is narrowed to float before the power is taken: 1000000.3 becomes
            // 1000000.3125. The comparison below is exact, so the order of conversions and
            // divisions matters as much as the formula.
            const float base = static_cast<float>(c.theta);
            const float expected =
                static_cast<std::int64_t>(i) < c.pairs
                    ? 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(c.headDim))
                    : 0.0f;
            EXPECT_EQ(rope.invFreq[i], expected) << c.theta << " pair " << i;
            // Independently: within float rounding of the exact frequency.
            if (static_cast<std::int64_t>(i) < c.pairs) {
                EXPECT_NEAR(rope.invFreq[i],
                            std::pow(c.theta, -2.0 * static_cast<double>(i) / static_cast<double>(c.headDim)),
                            1e-6 * std::max(1.0, static_cast<double>(rope.invFreq[i])));
            }
        }
    }
}

TEST(LFM3AudioRotary, TablesHoldCosineAndSineOfEachRowInBothHalves) {
    const struct {
        double theta;
        std::int64_t pairs;
        std::int64_t pos0;
        std::int64_t q;
    } cases[] = {{10000.0, 3, -20, 5}, {10000.0, 4, 290, 10}, {1000000.0, 0, 7, 3}};
    constexpr std::int64_t headDim = 8;
    for (const auto& c : cases) {
        const LFM3AudioRope rope(c.theta, c.pairs, headDim);
        // Neither a cosine nor a sine can be 9, so a cell that fill skips fails the comparison.
        std::vector<Half> cos(static_cast<std::size_t>(c.q * headDim), Half(9.0f));
        std::vector<Half> sin(cos.size(), Half(9.0f));
        rope.fill(cos, sin, c.pos0, c.q);
        for (std::int64_t r = 0; r < c.q; ++r)
            for (std::int64_t j = 0; j < headDim; ++j) {
                // Columns 0 to 3 and 4 to 7 use the same four pairs. In the first case column 5 is
                // pair 1 with frequency 10000^(-2/8) = 0.1, so row 0 at position -20 has the angle
                // -2.
                const std::int64_t pair = j % (headDim / 2);
                const double frequency =
                    pair < c.pairs ? std::pow(c.theta, -2.0 * static_cast<double>(pair) / headDim) : 0.0;
                const double angle = frequency * static_cast<double>(c.pos0 + r);
                const auto at = static_cast<std::size_t>(r * headDim + j);
                EXPECT_NEAR(cos[at].toFloat(), std::cos(angle), 2e-3) << "row " << r << " column " << j;
                EXPECT_NEAR(sin[at].toFloat(), std::sin(angle), 2e-3) << "row " << r << " column " << j;
                if (c.pairs == 0) {
                    EXPECT_EQ(cos[at].toFloat(), 1.0f);
                    // Clearing the sign bit accepts both zeros, as the sine of a zero angle may
                    // come out as -0 for a negative position.
                    EXPECT_EQ(sin[at].bits & 0x7FFF, 0);
                }
            }
    }
}

TEST(LFM3AudioAttentionMasks, BlockingValueIsMinusThirtyThousand) {
    // -30000 is exact in half precision, where neighbouring values at that size are 16 apart (1875
    // * 16). prefillRendered relies on these same bits.
    EXPECT_EQ(Half(-30000.0f).bits, 0xF753);
    EXPECT_EQ(LFM3AudioMasks::block.bits, 0xF753);
    EXPECT_EQ(LFM3AudioMasks::admit.bits, 0);
}

TEST(LFM3AudioAttentionMasks, FullMasksKeepRealRowsOffThePadding) {
    const struct {
        std::int64_t slotStart, q, span, nPad;
        std::vector<std::string> rows;
    } cases[] = {
        // Slots 5 (padding) and 25 (real) of a sequence padded by 20.
        {5, 1, 30, 20, {"......xxxxxxxxxxxxxxxxxxxxxxxx"}},
        {25, 1, 30, 20, {"xxxxxxxxxxxxxxxxxxxx......xxxx"}},
        {19, 2, 24, 20, {"....................xxxx", "xxxxxxxxxxxxxxxxxxxx.xxx"}},
        // No padding: everything up to the row's own slot.
        {0, 3, 4, 0, {".xxx", "..xx", "...x"}},
        // A slot beyond the span admits up to the last column.
        {40, 1, 24, 20, {"xxxxxxxxxxxxxxxxxxxx...."}},
        {40, 1, 8, 20, {"xxxxxxxx"}},
    };
    for (const auto& c : cases) {
        std::vector<Half> mask(static_cast<std::size_t>(c.q * c.span), Half(1.0f));
        // A row admits slots up to its own, but just those on its side of the padding border. With
        // nPad 20, slot 19 sees columns 0 to 19 and slot 20 sees itself alone. When the span ends
        // before the border, as with 8 columns, a real row admits nothing.
        LFM3AudioMasks::full(mask, c.slotStart, c.q, c.span, c.nPad);
        EXPECT_EQ(prefillRendered(mask, c.span), c.rows) << c.slotStart << " " << c.nPad;
    }
}

TEST(LFM3AudioAttentionMasks, SlidingMasksSeeAWindowOnTheirSideOfThePadding) {
    const struct {
        std::int64_t slotStart, q, window, fifo, nPad;
        std::vector<std::string> rows;
    } cases[] = {
        // At the start of a sequence the fifo columns are slots before it; a window of 4.
        {0, 6, 4, 4, 0, {"xxxx.xxxxx", "xxxx..xxxx", "xxxx...xxx", "xxxx....xx", "xxxxx....x", "xxxxxx...."}},
        // Slots 18 ... 21 after the fifo slots 14 ... 17, padding up to slot 19.
        {18, 4, 4, 4, 20, {"x....xxx", "xx....xx", "xxxxxx.x", "xxxxxx.."}},
        // Padding rows among themselves, then the first real row alone.
        {0, 3, 4, 2, 2, {"xx.xx", "xx..x", "xxxx."}},
    };
    for (const auto& c : cases) {
        // Column c stands for slot slotStart - fifo + c. With a start of 18 and a fifo of 4, row 0
        // sees slots 15 to 18, which are columns 1 to 4. Row 2 is slot 20, whose window reaches
        // back to 17, but the padding ends at 19, so column 6 alone stays open.
        const std::int64_t columns = c.fifo + c.q;
        std::vector<Half> mask(static_cast<std::size_t>(c.q * columns), Half(1.0f));
        LFM3AudioMasks::sliding(mask, c.slotStart, c.q, c.window, c.fifo, c.nPad);
        EXPECT_EQ(prefillRendered(mask, columns), c.rows) << c.slotStart << " " << c.nPad;
    }
}

TEST(LFM3AudioAttentionMasks, TablesTooSmallForTheirRowsAreRefused) {
    // One element short of the 16 needed by each call below: 2 rows of 8 dimensions, of 8 span
    // columns, or of 6 fifo plus 2 own columns. The matching calls with exactly 16 show that the
    // limit itself is accepted.
    std::vector<Half> table(15);
    const LFM3AudioRope rope(10000.0, 4, 8);
    std::vector<Half> enough(16);
    EXPECT_THROW(rope.fill(table, enough, 0, 2), std::invalid_argument);
    EXPECT_THROW(rope.fill(enough, table, 0, 2), std::invalid_argument);
    // One buffer serves as both tables here, which is enough because the contents are not looked
    // at.
    EXPECT_NO_THROW(rope.fill(enough, enough, 0, 2));
    EXPECT_THROW(LFM3AudioMasks::full(table, 0, 2, 8, 0), std::invalid_argument);
    EXPECT_THROW(LFM3AudioMasks::sliding(table, 0, 2, 4, 6, 0), std::invalid_argument);
    EXPECT_NO_THROW(LFM3AudioMasks::full(enough, 0, 2, 8, 0));
    EXPECT_NO_THROW(LFM3AudioMasks::sliding(enough, 0, 2, 4, 6, 0));
}

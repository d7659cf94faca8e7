#pragma once
// The pure geometry of backbone calls: how a feed is cut into calls of the row counts the packages
// offer, the rotary position tables of each call, and its additive float16 attention masks
// (0 admits a key, -30000 blocks it). Slots count from the start of the context, padding included;
// positions count from the first real row.
#include "platform/coreml/Half.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

struct LFM3AudioChunk {
    std::int64_t slotStart = 0;  // first cache slot the call writes
    std::int64_t q = 0;          // rows in the call
    std::int64_t nPad = 0;       // padding rows at its front
    bool operator==(const LFM3AudioChunk&) const = default;
};

namespace LFM3AudioPrefill {
// The calls of a feed of `n` rows. With `padFirst` at slot 0, a first call of the smallest bucket
// that holds n mod (largest bucket) rows is padded at its front; otherwise the rows are covered
// greedily from `startSlot`, largest bucket first, and single rows for the rest. Buckets of 0 or
// fewer rows are ignored; no usable bucket, or n ≤ 0, gives no calls.
std::vector<LFM3AudioChunk> plan(std::int64_t n, std::span<const std::int64_t> buckets, bool padFirst,
                                 std::int64_t startSlot);
}  // namespace LFM3AudioPrefill

struct LFM3AudioRope {
    std::int64_t headDim = 0;
    std::vector<float> invFreq;  // headDim / 2 angular frequencies, 0 for pairs not rotated

    LFM3AudioRope() = default;
    LFM3AudioRope(double theta, std::int64_t pairs, std::int64_t headDim);

    // cos and sin of each row's angles, both halves of a row alike: q rows of headDim values from
    // position pos0 on. Throws std::invalid_argument when a table holds fewer than q × headDim values.
    void fill(std::span<platform::Half> cos, std::span<platform::Half> sin, std::int64_t pos0, std::int64_t q) const;
};

namespace LFM3AudioMasks {
inline constexpr platform::Half admit = platform::Half::fromBits(0x0000);
inline constexpr platform::Half block = platform::Half::fromBits(0xF753);  // -30000

// q rows of `span` columns, column c the key at slot c. Throws std::invalid_argument when the mask
// holds fewer than q × span values.
void full(std::span<platform::Half> mask, std::int64_t slotStart, std::int64_t q, std::int64_t span, std::int64_t nPad);
// q rows of fifo + q columns: the `fifo` slots before the call, then its own rows; a key within
// `window` slots at or before the query, on the query's side of the padding. Throws
// std::invalid_argument when the mask holds fewer than q × (fifo + q) values.
void sliding(std::span<platform::Half> mask, std::int64_t slotStart, std::int64_t q, std::int64_t window,
             std::int64_t fifo, std::int64_t nPad);
}  // namespace LFM3AudioMasks

}  // namespace vocalith

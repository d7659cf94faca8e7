/*
 * Works out how a feed of rows is cut into backbone calls, and fills the rotary tables and
 * attention masks that go with a call. The planner yields a start slot, a row count and a padding
 * count per call, which are the quantities the mask builders take; the rotary fill takes a
 * position instead of a slot. Buffers belong to the caller, are laid out row by row, and are
 * measured before anything is written to them.
 */
#include "Vocalith/ASR/LFM3Audio/LFM3AudioPrefill.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace vocalith {
namespace {

// A table shorter than the geometry would be written past its end.
void lfmRequireRoom(std::size_t available, std::int64_t rows, std::int64_t columns, const char* what) {
    if (rows <= 0 || columns <= 0) return;
    // Dividing avoids the overflow that rows × columns could cause. With 1000 values and 64
    // columns the quotient is 15, so 15 rows pass and 16, which need 1024, throw.
    if (static_cast<std::uint64_t>(rows) > available / static_cast<std::uint64_t>(columns))
        throw std::invalid_argument(std::string(what) + " is smaller than its rows need");
}

}  // namespace

std::vector<LFM3AudioChunk> LFM3AudioPrefill::plan(std::int64_t n, std::span<const std::int64_t> buckets, bool padFirst,
                                                   std::int64_t startSlot) {
    // A bucket of no rows would never advance the cursor (and n mod 0 is undefined).
    std::vector<std::int64_t> sizes;
    for (const std::int64_t b : buckets)
        if (b > 0) sizes.push_back(b);
    // Descending order without duplicates is relied on below: front() is the largest, and the
    // greedy pass tries big calls first.
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    std::vector<LFM3AudioChunk> chunks;
    if (sizes.empty() || n <= 0) return chunks;

    // Take n = 300 and buckets 256, 64 and 16. Padded, the remainder 44 goes into a call of 64
    // with 20 padding rows at slot 0, then 256 rows follow at slot 64. Greedy from slot 0 gives
    // 256, 16, 16 and twelve single rows. A feed that starts at a later slot takes the greedy path
    // even when padFirst is set.
    if (padFirst && startSlot == 0) {
        const std::int64_t largest = sizes.front();
        const std::int64_t rest = n % largest;
        std::int64_t cursor = 0;
        if (rest > 0) {
            // Sizes run descending: the last one not below `rest` is the smallest that holds it.
            std::int64_t bucket = largest;
            for (const std::int64_t b : sizes)
                if (b >= rest) bucket = b;
            chunks.push_back({0, bucket, bucket - rest});
            cursor = bucket;
        }
        for (std::int64_t i = 0; i < n / largest; ++i, cursor += largest) chunks.push_back({cursor, largest, 0});
        return chunks;
    }

    std::int64_t cursor = startSlot;
    std::int64_t remaining = n;
    for (const std::int64_t b : sizes)
        for (; remaining >= b; remaining -= b, cursor += b) chunks.push_back({cursor, b, 0});
    // Single rows are emitted even when 1 is not among the buckets.
    for (; remaining > 0; --remaining, ++cursor) chunks.push_back({cursor, 1, 0});
    return chunks;
}

LFM3AudioRope::LFM3AudioRope(double theta, std::int64_t pairs, std::int64_t headDim) : headDim(headDim) {
    if (headDim < 2) return;
    const auto base = static_cast<float>(theta);
    const auto width = static_cast<float>(headDim);
    invFreq.assign(static_cast<std::size_t>(headDim / 2), 0.0f);
    // Entries from `pairs` on keep frequency 0, so their angle is 0 at each position, with cosine
    // 1 and sine 0. For theta 10000 and headDim 64, entry 16 has exponent 32 / 64 and frequency
    // 0.01.
    for (std::int64_t i = 0; i < headDim / 2 && i < pairs; ++i) {
        const float exponent = static_cast<float>(2 * i) / width;
        invFreq[static_cast<std::size_t>(i)] = 1.0f / std::pow(base, exponent);
    }
}

void LFM3AudioRope::fill(std::span<platform::Half> cos, std::span<platform::Half> sin, std::int64_t pos0,
                         std::int64_t q) const {
    const auto half = static_cast<std::int64_t>(invFreq.size());
    if (half == 0) return;
    lfmRequireRoom(cos.size(), q, headDim, "the cosine table");
    lfmRequireRoom(sin.size(), q, headDim, "the sine table");
    for (std::int64_t r = 0; r < q; ++r) {
        const auto position = static_cast<float>(pos0 + r);
        for (std::int64_t j = 0; j < half; ++j) {
            const float angle = invFreq[static_cast<std::size_t>(j)] * position;
            const platform::Half c(std::cos(angle));
            const platform::Half s(std::sin(angle));
            // With headDim 64, the value for frequency j lands in columns j and j + 32.
            const auto at = static_cast<std::size_t>(r * headDim + j);
            cos[at] = c;
            cos[at + static_cast<std::size_t>(half)] = c;
            sin[at] = s;
            sin[at + static_cast<std::size_t>(half)] = s;
        }
    }
}

void LFM3AudioMasks::full(std::span<platform::Half> mask, std::int64_t slotStart, std::int64_t q, std::int64_t span,
                          std::int64_t nPad) {
    lfmRequireRoom(mask.size(), q, span, "the mask");
    for (std::int64_t r = 0; r < q; ++r) {
        const std::int64_t s = slotStart + r;
        // A real row of a padded sequence sees no padding; a padding row (or any row without
        // padding) sees everything up to itself.
        const std::int64_t from = nPad > 0 && s >= nPad ? nPad : 0;
        for (std::int64_t c = 0; c < span; ++c)
            mask[static_cast<std::size_t>(r * span + c)] = c >= from && c <= s ? admit : block;
    }
}

void LFM3AudioMasks::sliding(std::span<platform::Half> mask, std::int64_t slotStart, std::int64_t q,
                             std::int64_t window, std::int64_t fifo, std::int64_t nPad) {
    const std::int64_t columns = fifo + q;
    lfmRequireRoom(mask.size(), q, columns, "the mask");
    for (std::int64_t r = 0; r < q; ++r) {
        const std::int64_t s = slotStart + r;
        for (std::int64_t c = 0; c < columns; ++c) {
            // Column 0 is the slot `fifo` places before the call, and column fifo + r is row r's
            // own key. At slotStart 10 with fifo 32, columns 0 to 21 stand for negative slots and
            // are blocked.
            const std::int64_t d = slotStart - fifo + c;
            const bool sameSide = nPad <= 0 || (s < nPad) == (d < nPad);
            // The window counts the query itself: with window 32 and no padding, slot 40 admits 9
            // to 40.
            const bool admitted = d >= 0 && d <= s && s - d < window && sameSide;
            mask[static_cast<std::size_t>(r * columns + c)] = admitted ? admit : block;
        }
    }
}

}  // namespace vocalith

#include "platform/coreml/runtime/ops/AttentionKernels.hpp"

#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace coreml::runtime::kernels {

void scaledDotProductAttention(const float* query, const float* key, const float* value, const Shape& queryShape,
                               int64_t keyLength, int64_t valueWidth, const AttentionMask& mask, float* out) {
    const size_t rank = queryShape.size();
    const int64_t queryLength = queryShape[rank - 2];
    const int64_t width = queryShape[rank - 1];
    int64_t batches = 1;
    for (size_t d = 0; d + 2 < rank; ++d) batches *= queryShape[d];
    const int64_t outCount = batches * queryLength * valueWidth;
    if (outCount == 0) return;
    if (keyLength == 0) {
        std::memset(out, 0, static_cast<size_t>(outCount) * sizeof(float));
        return;
    }
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    if (width == 0) {
        // Every score is 0·∞: no scratch is sized by a length that no element backs.
        for (int64_t i = 0; i < outCount; ++i) out[i] = nan;
        return;
    }

    Shape scoreShape = queryShape;
    scoreShape.back() = keyLength;
    std::optional<BroadcastRows> maskRows;
    if (mask.kind != AttentionMask::Kind::none) maskRows.emplace(scoreShape, std::initializer_list<const Shape*>{&mask.shape});
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    // Query rows are taken in blocks whose scores fit one scratch slot: per block one product for the
    // scores and one for the output, the blocks spread over threads.
    const int64_t fit = std::max<int64_t>(1, kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) / keyLength);
    const int64_t blockRows = std::min({queryLength, fit, int64_t{64}});
    const int64_t blocksPerBatch = (queryLength + blockRows - 1) / blockRows;
    auto blocks = [&](int64_t first, int64_t end) {
        // A row of more keys than a slot's cap holds grows the slot beyond it: the products below must
        // not give it back as they end, while the scores are still read; it goes when the range does.
        const TrimmedScratch trimmed;
        float* scores = threadScratch(ScratchSlot::scores, blockRows * keyLength);
        for (int64_t item = first; item < end; ++item) {
            const int64_t b = item / blocksPerBatch;
            const int64_t l0 = item % blocksPerBatch * blockRows;
            const int64_t rows = std::min(blockRows, queryLength - l0);
            const float* keys = key + b * keyLength * width;
            const float* values = value + b * keyLength * valueWidth;
            const int64_t firstRow = b * queryLength + l0;
            gemm(rows, keyLength, width, {query + firstRow * width, width, false}, {keys, width, true}, scores,
                 keyLength);
            for (int64_t r = 0; r < rows; ++r) {
                float* rowScores = scores + r * keyLength;
                int64_t maskOffset = 0;
                int64_t maskStep = 0;
                if (maskRows) {
                    maskRows->rowOffsets(firstRow + r, &maskOffset);
                    maskStep = maskRows->step(0);
                }
                float highest = minusInfinity;
                bool sawNaN = false;
                for (int64_t s = 0; s < keyLength; ++s) {
                    float score = rowScores[s] * scale;
                    if (mask.kind == AttentionMask::Kind::keep) {
                        if (mask.keep[maskOffset + s * maskStep] == 0) score = minusInfinity;
                    } else if (mask.kind == AttentionMask::Kind::add) {
                        score += mask.add[maskOffset + s * maskStep];
                    }
                    sawNaN |= std::isnan(score);
                    if (score > highest) highest = score;
                    rowScores[s] = score;
                }
                // All −∞ (exp(−∞ − −∞)), a +∞ (∞ − ∞) or a NaN score: the formula's NaN for the whole row.
                if (sawNaN || std::isinf(highest)) {
                    for (int64_t s = 0; s < keyLength; ++s) rowScores[s] = nan;
                    continue;
                }
                float sum = 0.0f;
                for (int64_t s = 0; s < keyLength; ++s) {
                    rowScores[s] = std::exp(rowScores[s] - highest);
                    sum += rowScores[s];
                }
                for (int64_t s = 0; s < keyLength; ++s) rowScores[s] /= sum;
            }
            gemm(rows, valueWidth, keyLength, {scores, keyLength, false}, {values, valueWidth, false},
                 out + firstRow * valueWidth, valueWidth);
            // A NaN row stays NaN through the product unless the values are empty; make it whole.
            for (int64_t r = 0; r < rows; ++r)
                if (std::isnan(scores[r * keyLength]))
                    for (int64_t j = 0; j < valueWidth; ++j) out[(firstRow + r) * valueWidth + j] = nan;
        }
    };
    const int64_t items = batches * blocksPerBatch;
    runParts(items, kernelParts(batches * queryLength * keyLength * (width + valueWidth), items), blocks);
}

void writeSlice(void* x, const Shape& xShape, const SliceBox& box, const void* update, int elementBytes) {
    const size_t rank = xShape.size();
    int64_t count = 1;
    for (int64_t n : box.length) count *= n;
    if (count == 0) return;
    const Shape dense = denseStrides(xShape);
    Shape index(rank, 0);
    int64_t offset = 0;
    for (size_t d = 0; d < rank; ++d) offset += box.start[d] * dense[d];
    auto* to = static_cast<uint8_t*>(x);
    const auto* from = static_cast<const uint8_t*>(update);
    const auto bytes = static_cast<size_t>(elementBytes);
    for (int64_t i = 0; i < count; ++i) {
        std::memcpy(to + static_cast<size_t>(offset) * bytes, from + static_cast<size_t>(i) * bytes, bytes);
        // Next index of the box in row-major order, the offset following it.
        for (size_t d = rank; d-- > 0;) {
            offset += box.step[d] * dense[d];
            if (++index[d] < box.length[d]) break;
            offset -= box.length[d] * box.step[d] * dense[d];
            index[d] = 0;
        }
    }
}

}  // namespace coreml::runtime::kernels

#include "platform/coreml/runtime/ops/AttentionKernels.hpp"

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
    std::vector<float> scores(static_cast<size_t>(keyLength));
    int64_t maskOffset = 0;
    for (int64_t b = 0; b < batches; ++b) {
        const float* keys = key + b * keyLength * width;
        const float* values = value + b * keyLength * valueWidth;
        for (int64_t l = 0; l < queryLength; ++l) {
            const int64_t row = b * queryLength + l;
            const float* q = query + row * width;
            float* o = out + row * valueWidth;
            int64_t maskStep = 0;
            if (maskRows) {
                maskRows->rowOffsets(row, &maskOffset);
                maskStep = maskRows->step(0);
            }
            float highest = minusInfinity;
            bool sawNaN = false;
            for (int64_t s = 0; s < keyLength; ++s) {
                const float* k = keys + s * width;
                float dot = 0.0f;
                for (int64_t e = 0; e < width; ++e) dot += q[e] * k[e];
                float score = dot * scale;
                if (mask.kind == AttentionMask::Kind::keep) {
                    if (mask.keep[maskOffset + s * maskStep] == 0) score = minusInfinity;
                } else if (mask.kind == AttentionMask::Kind::add) {
                    score += mask.add[maskOffset + s * maskStep];
                }
                sawNaN |= std::isnan(score);
                if (score > highest) highest = score;
                scores[static_cast<size_t>(s)] = score;
            }
            // All −∞ (exp(−∞ − −∞)), a +∞ (∞ − ∞) or a NaN score: the formula's NaN for the whole row.
            if (sawNaN || std::isinf(highest)) {
                for (int64_t j = 0; j < valueWidth; ++j) o[j] = nan;
                continue;
            }
            float sum = 0.0f;
            for (float& score : scores) {
                score = std::exp(score - highest);
                sum += score;
            }
            for (int64_t j = 0; j < valueWidth; ++j) o[j] = 0.0f;
            for (int64_t s = 0; s < keyLength; ++s) {
                const float weight = scores[static_cast<size_t>(s)] / sum;
                const float* v = values + s * valueWidth;
                for (int64_t j = 0; j < valueWidth; ++j) o[j] += weight * v[j];
            }
        }
    }
}

void writeSlice(void* x, const Shape& xShape, const SliceBox& box, const void* update, int elementBytes) {
    const size_t rank = xShape.size();
    int64_t count = 1;
    for (int64_t n : box.length) count *= n;
    if (count == 0) return;
    const std::vector<int64_t> dense = denseStrides(xShape);
    std::vector<int64_t> index(rank, 0);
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

#pragma once
// Attention and the strided writes a key-value cache is updated with, over dense row-major buffers.
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <cstdint>

namespace coreml::runtime::kernels {

// What the mask of an attention adds to the scores: nothing, −∞ where a bool mask is false, or its
// float values. `shape` broadcasts to the scores' [B, *, L, S].
struct AttentionMask {
    enum class Kind : uint8_t { none, keep, add };
    Kind kind = Kind::none;
    const uint8_t* keep = nullptr;
    const float* add = nullptr;
    Shape shape;
};

// out[b, l] = Σ_s softmax_s(q[b, l]·k[b, s]/√E + mask[b, l, s])·v[b, s] for query [B, *, L, E] (`queryShape`),
// key [B, *, S, E], value [B, *, S, EV] and out [B, *, L, EV]. Sums in fp32, the maximum subtracted
// before the exponentials. A row whose scores are all −∞ (or E = 0, whose scale is infinite) gives NaN as
// the formula does; S = 0 gives zeros (an empty sum).
void scaledDotProductAttention(const float* query, const float* key, const float* value, const Shape& queryShape,
                               int64_t keyLength, int64_t valueWidth, const AttentionMask& mask, float* out);

// Writes `update` (dense, of the box's result shape) over the box of x, in place: the inverse of copySlice.
void writeSlice(void* x, const Shape& xShape, const SliceBox& box, const void* update, int elementBytes);

}  // namespace coreml::runtime::kernels

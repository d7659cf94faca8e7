#pragma once
// The computations of the rearranging layout ops (reverse, reverse_sequence, tile, pad, depth_to_space
// and its kin, sliding_windows) over dense row-major buffers of elements of 1 or 4 bytes. Each shape
// function checks its parameters against the actual shape and bounds the result before anything is
// allocated; a computation assumes a shape that passed it.
#include "platform/coreml/runtime/Shapes.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace coreml::runtime::kernels {

// x with each normalised axis in `axes` read backwards.
void reverse(const void* x, const Shape& xShape, const std::vector<int64_t>& axes, void* out, int elementBytes);

// Fails unless `lengths` has one entry per batch and each lies in 0 … the sequence length.
void checkSequenceLengths(const Shape& xShape, std::span<const int64_t> lengths, int64_t seqAxis, int64_t batchAxis);
// For each batch b the first lengths[b] elements along seqAxis reversed, the others copied.
void reverseSequence(const void* x, const Shape& xShape, std::span<const int64_t> lengths, int64_t seqAxis,
                     int64_t batchAxis, void* out, int elementBytes);

// Dimension i repeated reps[i] times; fails for a negative repetition or a result beyond the caps.
Shape tileShape(const Shape& xShape, std::span<const int64_t> reps);
void tile(const void* x, const Shape& xShape, std::span<const int64_t> reps, void* out, int elementBytes);

enum class PadMode : uint8_t { constant, reflect, replicate };
// `pads` holds before and after for each of the last pads.size()/2 dimensions. Fails for an odd count,
// more padded dimensions than x has, a negative pad, a reflection of more than size − 1 or a
// replication of more than size.
Shape padShape(const Shape& xShape, std::span<const int64_t> pads, PadMode mode);
void padFloat(const float* x, const Shape& xShape, std::span<const int64_t> pads, PadMode mode, float constant,
              float* out);

// [∏ dimensions before axis, ∏ dimensions from axis]; axis in −rank … rank.
Shape flatten2dShape(const Shape& xShape, int64_t axis);

// Moves between channels and space on [N, C, H, W] in blocks of `block` × `block`: depthToSpace takes
// channel (i·b + j)·C/b² + c to position (i, j) of block c, pixelShuffle takes channel c·b² + i·b + j
// there, spaceToDepth is the inverse of depthToSpace.
enum class BlockOrder : uint8_t { depthToSpace, pixelShuffle, spaceToDepth };
Shape blockShape(BlockOrder order, const Shape& xShape, int64_t block);
void blockRearrange(BlockOrder order, const void* x, const Shape& xShape, int64_t block, void* out, int elementBytes);

// x with dimension `axis` (normalised) replaced by [windows, size]: window w holds elements w·stride …
// w·stride + size − 1. Fails when no window fits.
Shape slidingWindowsShape(const Shape& xShape, int64_t axis, int64_t size, int64_t stride);
void slidingWindows(const void* x, const Shape& xShape, int64_t axis, int64_t size, int64_t stride, void* out,
                    int elementBytes);

}  // namespace coreml::runtime::kernels

// Rearranging layout ops. Those that only read x through strides (reverse, tile, the block moves,
// sliding windows) are strided gathers; pad and reverse_sequence walk their output's coordinates.
#include "platform/coreml/runtime/ops/RearrangeKernels.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <algorithm>
#include <string>

namespace coreml::runtime::kernels {

namespace {

// Visits every coordinate of `shape` in row-major order with its linear index.
template <class Visit>
void forEachRearrangeCoordinate(const Shape& shape, Visit visit) {
    // The count alone ends the walk, so a shape with a zero dimension is never visited.
    const int64_t count = shapeCount(shape);
    std::vector<int64_t> c(shape.size(), 0);
    for (int64_t linear = 0; linear < count; ++linear) {
        visit(c, linear);
        // Counts up like an odometer: the last dimension moves first, and one that reaches its end
        // returns to 0 and carries into the one before. For shape [2, 3], [0, 2] at linear 2 is
        // followed by [1, 0] at linear 3, so c and linear stay in step.
        for (size_t d = shape.size(); d-- > 0;) {
            if (++c[d] < shape[d]) break;
            c[d] = 0;
        }
    }
}

// a·b for dimensions, failing beyond the element cap before anything is sized by it.
int64_t rearrangeCappedDimension(int64_t a, int64_t b, const char* what) {
    int64_t product = 0;
    // The builtin reports overflow before the wrapped product could be compared with the cap. A
    // zero factor passes and gives an empty dimension.
    if (__builtin_mul_overflow(a, b, &product) || product > kMaxElements)
        failMalformed(std::string(what) + " makes a dimension of " + std::to_string(a) + " × " + std::to_string(b) +
                      ", beyond the limit of " + std::to_string(kMaxElements) + " elements");
    return product;
}

}  // namespace

// A reversed axis is a slice that starts at its last index and steps by −1: a length of 3 reads 2,
// 1, 0. Axes are compared with d as they are, so a negative one would match no dimension; one
// listed twice still reverses once.
void reverse(const void* x, const Shape& xShape, const std::vector<int64_t>& axes, void* out, int elementBytes) {
    SliceBox box;
    for (size_t d = 0; d < xShape.size(); ++d) {
        const bool reversed = std::find(axes.begin(), axes.end(), static_cast<int64_t>(d)) != axes.end();
        // Without the maximum an empty dimension would start at −1.
        box.start.push_back(reversed ? std::max<int64_t>(xShape[d] - 1, 0) : 0);
        box.step.push_back(reversed ? -1 : 1);
        box.length.push_back(xShape[d]);
        box.squeezed.push_back(false);
    }
    copySlice(x, xShape, box, out, elementBytes);
}

// Both axes index the shape directly and so must be normalised already.
void checkSequenceLengths(const Shape& xShape, std::span<const int64_t> lengths, int64_t seqAxis, int64_t batchAxis) {
    const int64_t batches = xShape[static_cast<size_t>(batchAxis)];
    const int64_t sequence = xShape[static_cast<size_t>(seqAxis)];
    if (static_cast<int64_t>(lengths.size()) != batches)
        failMalformed("lengths has " + std::to_string(lengths.size()) + " entries for " + std::to_string(batches) +
                      " batches");
    // Lengths of 0 and 1 are allowed and leave their batch as it was.
    for (int64_t length : lengths)
        if (length < 0 || length > sequence)
            failMalformed("a sequence length of " + std::to_string(length) + " does not fit an axis of " +
                          std::to_string(sequence));
}

void reverseSequence(const void* x, const Shape& xShape, std::span<const int64_t> lengths, int64_t seqAxis,
                     int64_t batchAxis, void* out, int elementBytes) {
    // The walk below indexes `lengths` by batch and derives offsets into x from its values, both
    // unchecked, so this must come first.
    checkSequenceLengths(xShape, lengths, seqAxis, batchAxis);
    const Shape strides = denseStrides(xShape);
    const auto seq = static_cast<size_t>(seqAxis);
    const auto batch = static_cast<size_t>(batchAxis);
    const auto* in = static_cast<const uint8_t*>(x);
    auto* dst = static_cast<uint8_t*>(out);
    const auto bytes = static_cast<size_t>(elementBytes);
    forEachRearrangeCoordinate(xShape, [&](const std::vector<int64_t>& c, int64_t linear) {
        const int64_t length = lengths[static_cast<size_t>(c[batch])];
        const int64_t s = c[seq];
        // x and the output have one shape, so `linear` is also the place of c in x, and only the
        // shift along seqAxis is added: from s to length − 1 − s. With a length of 3, s = 0 shifts
        // by 2 steps, s = 1 by none, s = 2 by −2; from s = 3 on, elements are copied in place.
        const int64_t from = linear + (s < length ? (length - 1 - 2 * s) * strides[seq] : 0);
        std::copy_n(in + static_cast<size_t>(from) * bytes, bytes, dst + static_cast<size_t>(linear) * bytes);
    });
}

Shape tileShape(const Shape& xShape, std::span<const int64_t> reps) {
    // One repetition for each dimension; a shorter list is not extended.
    if (reps.size() != xShape.size())
        failMalformed("reps has " + std::to_string(reps.size()) + " entries for x of rank " +
                      std::to_string(xShape.size()));
    Shape out;
    for (size_t d = 0; d < xShape.size(); ++d) {
        // A repetition of 0 is valid and empties the dimension.
        if (reps[d] < 0) failMalformed("a repetition of " + std::to_string(reps[d]) + " cannot be");
        out.push_back(rearrangeCappedDimension(xShape[d], reps[d], "tile"));
    }
    // Dimensions that each fit the cap can still exceed it multiplied together.
    checkedElementCount(out);
    return out;
}

void tile(const void* x, const Shape& xShape, std::span<const int64_t> reps, void* out, int elementBytes) {
    // The output, as [reps0, d0, reps1, d1, …] in row-major order, reads x at the inner index of each pair.
    const Shape dense = denseStrides(xShape);
    std::vector<int64_t> lengths, strides;
    for (size_t d = 0; d < xShape.size(); ++d) {
        lengths.insert(lengths.end(), {reps[d], xShape[d]});
        // A stride of 0 makes each repetition read the same elements again. For x of [2, 3] and
        // reps [2, 1], the lengths are [2, 2, 1, 3] and the strides [0, 3, 0, 1], so output row 2
        // reads x's row 0 again.
        strides.insert(strides.end(), {0, dense[d]});
    }
    gatherStridedBytes(x, lengths, strides, 0, out, elementBytes);
}

Shape padShape(const Shape& xShape, std::span<const int64_t> pads, PadMode mode) {
    // Also keeps the unsigned subtraction for `first` below from wrapping.
    if (pads.size() % 2 != 0 || pads.size() / 2 > xShape.size())
        failMalformed("pad has " + std::to_string(pads.size()) + " entries for x of rank " +
                      std::to_string(xShape.size()));
    Shape out = xShape;
    // The pads belong to the last dimensions: with rank 4 and 4 entries, first is 2, entries 0 and
    // 1 go before and after dimension 2, and entries 2 and 3 around dimension 3.
    const size_t first = xShape.size() - pads.size() / 2;
    for (size_t i = 0; i < pads.size(); ++i) {
        const size_t d = first + i / 2;
        const int64_t size = xShape[d];
        const int64_t p = pads[i];
        if (p < 0) failMalformed("a pad of " + std::to_string(p) + " cannot be");
        // A reflection does not repeat the edge element, so only size − 1 elements are there to
        // mirror. A pad of 0 is exempt because an empty dimension would otherwise compare it with
        // −1.
        if (mode == PadMode::reflect && p > 0 && p > size - 1)
            failMalformed("a reflecting pad of " + std::to_string(p) + " exceeds a dimension of " +
                          std::to_string(size) + " less one");
        // On an empty dimension this refuses any pad above 0, as there is no edge element to
        // repeat.
        if (mode == PadMode::replicate && p > size)
            failMalformed("a replicating pad of " + std::to_string(p) + " exceeds a dimension of " +
                          std::to_string(size));
        // Compared by subtraction so that the sum cannot overflow; out[d] already holds the pad
        // before when the pad after is checked.
        if (p > kMaxElements - out[d])
            failMalformed("a pad of " + std::to_string(p) + " makes a dimension beyond the limit of " +
                          std::to_string(kMaxElements) + " elements");
        out[d] += p;
    }
    checkedElementCount(out);
    return out;
}

// Goes from each output coordinate back to the element of x it shows, one dimension at a time.
// `out` must have room for the shape padShape gives for the same arguments.
void padFloat(const float* x, const Shape& xShape, std::span<const int64_t> pads, PadMode mode, float constant,
              float* out) {
    const Shape outShape = padShape(xShape, pads, mode);
    const Shape strides = denseStrides(xShape);
    const size_t first = xShape.size() - pads.size() / 2;
    forEachRearrangeCoordinate(outShape, [&](const std::vector<int64_t>& c, int64_t linear) {
        int64_t from = 0;
        for (size_t d = 0; d < xShape.size(); ++d) {
            const int64_t size = xShape[d];
            // The coordinate within x: negative in the pad before, size or more in the pad after.
            // With 2 before, output index 0 is −2 here.
            int64_t i = d < first ? c[d] : c[d] - pads[2 * (d - first)];
            if (i < 0 || i >= size) {
                if (mode == PadMode::constant) {
                    out[linear] = constant;
                    // Leaves the visit of this element only; one dimension outside x is enough to
                    // settle its value.
                    return;
                }
                // Mirrors about the edge element: for a size of 4, −1 reads 1, 4 reads 2 and 5
                // reads 1. One reflection always lands inside x because padShape limits the pad to
                // size − 1.
                if (mode == PadMode::reflect)
                    i = i < 0 ? -i : 2 * (size - 1) - i;
                else
                    i = i < 0 ? 0 : size - 1;
            }
            from += i * strides[d];
        }
        out[linear] = x[from];
    });
}

Shape flatten2dShape(const Shape& xShape, int64_t axis) {
    const auto rank = static_cast<int64_t>(xShape.size());
    // The rank itself is a valid axis here and leaves the second dimension at 1.
    if (axis < -rank || axis > rank)
        failMalformed("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    const int64_t a = axis < 0 ? axis + rank : axis;
    int64_t before = 1, after = 1;
    // For [2, 3, 4], axis 1 gives [2, 12], axis −1 gives [6, 4] and axis 3 gives [24, 1]; an empty
    // side keeps the product 1.
    for (int64_t d = 0; d < rank; ++d) (d < a ? before : after) *= xShape[static_cast<size_t>(d)];
    return {before, after};
}

namespace {

void rearrangeCheckBlock(const Shape& xShape, int64_t block) {
    if (xShape.size() != 4) failMalformed("x must have rank 4, not " + std::to_string(xShape.size()));
    // The lower bound keeps the later divisions by the block and its square from dividing by zero.
    if (block < 1 || block > kMaxElements) failMalformed("a block of " + std::to_string(block) + " cannot be");
}

// x seen as 6 dimensions and the permutation that gives the output seen likewise.
struct RearrangeBlockView {
    // Has as many elements as x in the same row-major order, so x's buffer is read through it
    // unchanged.
    Shape in;
    // Entry i names the dimension of `in` that becomes dimension i of the output.
    std::vector<int64_t> perm;
};

RearrangeBlockView rearrangeBlockView(BlockOrder order, const Shape& x, int64_t b) {
    const int64_t n = x[0], c = x[1], h = x[2], w = x[3];
    switch (order) {
        // The output is [n, c/b², h, b, w, b], whose neighbouring pairs merge to h·b and w·b
        // without moving anything. The block's row and column are the slowest part of the channel:
        // with 8 channels and b = 2, channel 1 goes to position (0, 0) of output channel 1.
        case BlockOrder::depthToSpace: return {{n, b, b, c / (b * b), h, w}, {0, 3, 4, 1, 5, 2}};
        // Here the block's row and column are the fastest part of the channel: with 8 channels and
        // b = 2, channel 1 goes to position (0, 1) of output channel 0.
        case BlockOrder::pixelShuffle: return {{n, c / (b * b), b, b, h, w}, {0, 1, 4, 2, 5, 3}};
        // The output is [n, b, b, c, h/b, w/b], its first three dimensions after n merging to c·b²
        // channels.
        case BlockOrder::spaceToDepth: return {{n, c, h / b, b, w / b, b}, {0, 3, 5, 1, 2, 4}};
    }
    return {};
}

}  // namespace

Shape blockShape(BlockOrder order, const Shape& xShape, int64_t block) {
    rearrangeCheckBlock(xShape, block);
    const int64_t n = xShape[0], c = xShape[1], h = xShape[2], w = xShape[3];
    const int64_t area = block * block;  // below 2⁶² after the check
    Shape out;
    if (order == BlockOrder::spaceToDepth) {
        if (h % block != 0 || w % block != 0)
            failMalformed("a space of " + std::to_string(h) + " × " + std::to_string(w) +
                          " does not divide into blocks of " + std::to_string(block));
        // A block of 2 turns [1, 2, 4, 6] into [1, 8, 2, 3]; the branch below turns that back.
        out = {n, rearrangeCappedDimension(c, area, "space_to_depth"), h / block, w / block};
    } else {
        if (c % area != 0)
            failMalformed(std::to_string(c) + " channels do not divide into blocks of " + std::to_string(block) +
                          " × " + std::to_string(block));
        out = {n, c / area, rearrangeCappedDimension(h, block, "the block"),
               rearrangeCappedDimension(w, block, "the block")};
    }
    checkedElementCount(out);
    return out;
}

// The divisions in the view are exact only for a shape and block that blockShape accepted.
void blockRearrange(BlockOrder order, const void* x, const Shape& xShape, int64_t block, void* out, int elementBytes) {
    const RearrangeBlockView view = rearrangeBlockView(order, xShape, block);
    transpose(x, view.in, view.perm, out, elementBytes);
}

Shape slidingWindowsShape(const Shape& xShape, int64_t axis, int64_t size, int64_t stride) {
    if (size < 1 || stride < 1)
        failMalformed("windows of " + std::to_string(size) + " with a stride of " + std::to_string(stride) +
                      " cannot be");
    if (xShape.size() + 1 > static_cast<size_t>(kMaxRank)) failMalformed("sliding_windows exceeds the rank limit");
    const auto a = static_cast<size_t>(axis);
    const int64_t length = xShape[a];
    // As size is at least 1, this refuses an empty axis too.
    if (size > length)
        failMalformed("a window of " + std::to_string(size) + " does not fit an axis of " + std::to_string(length));
    Shape out = xShape;
    // A length of 10 with windows of 4 and a stride of 3 gives 3 windows, starting at 0, 3 and 6.
    // With a length of 11 there are still 3, and the last element is in none.
    out[a] = (length - size) / stride + 1;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(a) + 1, size);
    checkedElementCount(out);
    return out;
}

void slidingWindows(const void* x, const Shape& xShape, int64_t axis, int64_t size, int64_t stride, void* out,
                    int elementBytes) {
    const Shape outShape = slidingWindowsShape(xShape, axis, size, stride);
    Shape strides = denseStrides(xShape);
    const auto a = static_cast<size_t>(axis);
    // The step within a window is x's own stride, so it is copied before the line below scales the
    // step between windows. For x of [10] and a stride of 3 the strides become [3, 1], and element
    // j of window w reads 3w + j.
    strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(a) + 1, strides[a]);
    strides[a] *= stride;
    gatherStridedBytes(x, outShape, strides, 0, out, elementBytes);
}

}  // namespace coreml::runtime::kernels

// Shape and layout ops. Data moves as elements of 1 or 4 bytes, whatever the type they hold.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace coreml::runtime::kernels {

namespace {

// Walks the output in row-major order and gathers from x through the strides. Since `out` advances
// by one step per callback, the result is right only if forEachStrided visits offsets with the
// last dimension running fastest.
template <class E>
void gatherStrided(const E* x, std::span<const int64_t> lengths, std::span<const int64_t> strides, int64_t base, E* out) {
    // Rows that stay contiguous (a transpose keeping the last axis, such as the split of attention heads)
    // are copied whole.
    if (lengths.size() >= 2 && strides.back() == 1) {
        // The size test above comes first because strides.back() needs a non-empty span. Rank 2 or
        // more also leaves at least one outer dimension to iterate; a rank-1 slice takes the
        // per-element path below.
        const int64_t row = lengths.back();
        if (row == 0) return;
        forEachStrided(lengths.first(lengths.size() - 1), strides.first(strides.size() - 1), base,
                       [&](int64_t offset) {
                           std::memcpy(out, x + offset, static_cast<size_t>(row) * sizeof(E));
                           out += row;
                       });
        return;
    }
    forEachStrided(lengths, strides, base, [&](int64_t offset) { *out++ = x[offset]; });
}

}  // namespace

// Picks the element type by width alone: 1 means bytes and anything else is moved as 4-byte words.
// Values are copied as bit patterns, so fp32 and int32 share one path and no conversion happens.
void gatherStridedBytes(const void* x, std::span<const int64_t> lengths, std::span<const int64_t> strides, int64_t base,
                        void* out, int elementBytes) {
    if (elementBytes == 1)
        gatherStrided(static_cast<const uint8_t*>(x), lengths, strides, base, static_cast<uint8_t*>(out));
    else
        gatherStrided(static_cast<const uint32_t*>(x), lengths, strides, base, static_cast<uint32_t*>(out));
}

namespace {

// Product of the dimensions in [from, to). An empty range gives 1, so an axis at either end of the
// shape yields one outer block or an inner block of one element.
int64_t productOf(const Shape& shape, size_t from, size_t to) {
    int64_t p = 1;
    for (size_t i = from; i < to; ++i) p *= shape[i];
    return p;
}

}  // namespace

// Resolves 0 and -1 entries, then demands an equal element count. Example: x [2,3,4] with shape
// [0,-1] at opset 17: the 0 sits one place from the right and takes 3, so the -1 becomes 24 / 3 =
// 8 and the result is [3,8]. At opset 16 the same shape fails, because two entries do not match
// rank 3.
Shape reshapeShape(const Shape& xShape, std::span<const int32_t> shape, int opset) {
    if (shape.size() > static_cast<size_t>(kMaxRank))
        failMalformed("reshape to rank " + std::to_string(shape.size()) + " exceeds the rank limit");
    const int64_t count = shapeCount(xShape);
    const auto rank = static_cast<int64_t>(xShape.size());
    const auto k = static_cast<int64_t>(shape.size());
    Shape out(shape.size());
    // Position of the -1, or -1 itself while none has been seen. `known` is the product of the
    // other entries.
    int64_t inferred = -1;
    int64_t known = 1;
    for (int64_t i = 0; i < k; ++i) {
        int64_t d = shape[static_cast<size_t>(i)];
        if (d == 0) {
            if (opset >= 17) {
                const int64_t fromRight = k - 1 - i;
                // Entries further left than x has dimensions become 1: for x [5] and shape [0,0],
                // the result is [1,5].
                d = fromRight < rank ? xShape[static_cast<size_t>(rank - 1 - fromRight)] : 1;
            } else {
                if (k != rank) failMalformed("a 0 in a reshape's shape needs as many entries as x has dimensions");
                d = xShape[static_cast<size_t>(i)];
            }
        } else if (d == -1) {
            if (inferred >= 0) failMalformed("a reshape's shape may hold one -1 only");
            inferred = i;
            // Skips the product, so `known` leaves the inferred entry out; its slot in `out` is
            // filled after the loop.
            continue;
        } else if (d < 0) {
            failMalformed("a reshape's shape holds " + std::to_string(d));
        }
        out[static_cast<size_t>(i)] = d;
        // Bounded by x's count, so that absurd entries cannot overflow (a 0 anywhere keeps it 0).
        if (__builtin_mul_overflow(known, d, &known) || (known > count && count > 0))
            failMalformed("reshape of " + shapeText(xShape) + " to a larger shape");
    }
    if (inferred >= 0) {
        // The zero test must precede the remainder, which would otherwise divide by zero. It also
        // rejects a -1 beside a 0 length, where no single value could be inferred.
        if (known == 0 || count % known != 0) failMalformed("reshape of " + shapeText(xShape) + " cannot infer its -1");
        out[static_cast<size_t>(inferred)] = count / known;
    } else if (known != count) {
        failMalformed("reshape of " + shapeText(xShape) + " to " + shapeText(out) + " changes the element count");
    }
    return out;
}

namespace {

// The axes as marks over 0 … rank − 1 (rank ≤ kMaxRank), checked as normaliseAxes checks them but held
// in place: the shape ops run at every step of a decoder.
using AxisMarks = std::array<bool, kMaxRank>;
// Negative axes are normalised before the duplicate test, so 1 and -1 on rank 2 count as the same
// axis and fail. `rank` must not exceed kMaxRank, the size of the array.
AxisMarks markedAxes(std::span<const int64_t> axes, int64_t rank) {
    AxisMarks marked{};
    for (int64_t axis : axes) {
        const auto a = static_cast<size_t>(normalisedAxis(axis, rank));
        if (marked[a]) failMalformed("axes name axis " + std::to_string(a) + " twice");
        marked[a] = true;
    }
    return marked;
}

}  // namespace

// Axes refer to positions in the result, not in x. Example: x [3,4] with axes [0,-1] has result
// rank 4, so positions 0 and 3 are inserted and the shape is [1,3,4,1].
Shape expandDimsShape(const Shape& xShape, std::span<const int64_t> axes) {
    const auto outRank = static_cast<int64_t>(xShape.size() + axes.size());
    if (axes.empty()) failMalformed("expand_dims needs at least one axis");
    if (static_cast<size_t>(outRank) > static_cast<size_t>(kMaxRank))
        failMalformed("expand_dims exceeds the rank limit");
    // Must follow the rank check, since the marks hold kMaxRank entries. As duplicates fail here,
    // exactly axes.size() positions are marked and `next` below stays within xShape.
    const AxisMarks inserted = markedAxes(axes, outRank);
    Shape out;
    size_t next = 0;
    for (int64_t i = 0; i < outRank; ++i) {
        if (inserted[static_cast<size_t>(i)])
            out.push_back(1);
        else
            out.push_back(xShape[next++]);
    }
    return out;
}

// With `axesGiven` false all dimensions are candidates. With it true and `axes` empty nothing is
// named, so the shape comes back unchanged. Example: [1,3,1] with axes [0,1] gives [3,1].
Shape squeezeShape(const Shape& xShape, std::span<const int64_t> axes, bool axesGiven) {
    const AxisMarks listed = markedAxes(axes, static_cast<int64_t>(xShape.size()));
    Shape out;
    for (size_t i = 0; i < xShape.size(); ++i) {
        const bool named = !axesGiven || listed[i];
        if (!(named && xShape[i] == 1)) out.push_back(xShape[i]);
    }
    return out;
}

// The right number of entries, all in range and distinct, makes `perm` a permutation.
// transposeShape and transpose index with the returned values unchecked, so they need them
// non-negative.
std::vector<int64_t> checkPermutation(std::span<const int64_t> perm, int64_t rank) {
    if (static_cast<int64_t>(perm.size()) != rank)
        failMalformed("perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(rank));
    return normaliseAxes(perm, rank, "perm");
}

Shape transposeShape(const Shape& xShape, const std::vector<int64_t>& perm) {
    Shape out(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) out[i] = xShape[static_cast<size_t>(perm[i])];
    return out;
}

// Output dimension i steps through x with the stride of x's dimension perm[i]. Example: x [2,3]
// has strides [3,1]; perm [1,0] gives lengths [3,2] and strides [1,3], which reads offsets 0, 3,
// 1, 4, 2, 5.
void transpose(const void* x, const Shape& xShape, const std::vector<int64_t>& perm, void* out, int elementBytes) {
    const Shape inStrides = denseStrides(xShape);
    Shape strides(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) strides[i] = inStrides[static_cast<size_t>(perm[i])];
    gatherStridedBytes(x, transposeShape(xShape, perm), strides, 0, out, elementBytes);
}

// Shapes must agree off the axis, and on it too when interleaving. The result's axis length is the
// sum: [2,1] and [2,3] along axis 1 give [2,4].
Shape concatShape(const std::vector<Shape>& shapes, int64_t axis, bool interleave) {
    if (shapes.empty()) failMalformed("concat needs at least one value");
    const Shape& first = shapes.front();
    const auto a = static_cast<size_t>(normalisedAxis(axis, static_cast<int64_t>(first.size())));
    Shape out = first;
    // Starts the sum at 0 because the loop adds the first shape again.
    out[a] = 0;
    for (const Shape& s : shapes) {
        bool fits = s.size() == first.size();
        // `fits` guards the indexing: a shape of another rank skips the loop, so first[i] stays in
        // range.
        for (size_t i = 0; fits && i < s.size(); ++i) fits = (i == a && !interleave) || s[i] == first[i];
        if (!fits)
            failMalformed("concat of " + shapeText(first) + " and " + shapeText(s) + " along axis " +
                          std::to_string(a));
        out[a] += s[a];
    }
    return out;
}

// Writes `out` front to back, one outer index at a time. `values` and `shapes` run in parallel and
// must have passed concatShape, as nothing is compared here.
void concat(const std::vector<const void*>& values, const std::vector<Shape>& shapes, int64_t axis, bool interleave,
            void* out, int elementBytes) {
    const Shape& first = shapes.front();
    const auto a = static_cast<size_t>(normalisedAxis(axis, static_cast<int64_t>(first.size())));
    const int64_t outer = productOf(first, 0, a);
    const int64_t after = productOf(first, a + 1, first.size());
    auto* dst = static_cast<uint8_t*>(out);
    const auto bytes = static_cast<size_t>(elementBytes);
    for (int64_t o = 0; o < outer; ++o) {
        if (interleave) {
            // Takes one slice along the axis from each value in turn: [a0,a1] and [b0,b1] along
            // axis 0 become a0, b0, a1, b1. Using first[a] for all values relies on concatShape
            // requiring equal axis lengths.
            for (int64_t i = 0; i < first[a]; ++i)
                for (const void* v : values) {
                    const size_t n = static_cast<size_t>(after) * bytes;
                    std::memcpy(
                        dst, static_cast<const uint8_t*>(v) + static_cast<size_t>((o * first[a] + i) * after) * bytes,
                        n);
                    dst += n;
                }
        } else {
            for (size_t j = 0; j < values.size(); ++j) {
                // Size of this value's block for one outer index, which is also the distance
                // between its blocks in the source. For [2,1] and [2,3] along axis 1 the blocks
                // are 1 and 3 elements.
                const size_t n = static_cast<size_t>(shapes[j][a] * after) * bytes;
                // A value with axis length 0 adds nothing, so its pointer is not handed to memcpy.
                if (n == 0) continue;
                std::memcpy(dst, static_cast<const uint8_t*>(values[j]) + static_cast<size_t>(o) * n, n);
                dst += n;
            }
        }
    }
}

// Explicit sizes take precedence over `numSplits`. Both paths replace the contents of `lengths`,
// which must not be the storage that `sizes` views.
void splitSizesInto(const Shape& xShape, int64_t axis, int64_t numSplits, std::span<const int64_t> sizes, bool sizesGiven,
                    std::vector<int64_t>& lengths) {
    const int64_t length = xShape[static_cast<size_t>(normalisedAxis(axis, static_cast<int64_t>(xShape.size())))];
    if (sizesGiven) {
        int64_t total = 0;
        for (int64_t s : sizes) {
            // Bounds a size by the axis before it is added. A size of 0 is accepted and makes an
            // empty piece.
            if (s < 0 || s > length) failMalformed("split size " + std::to_string(s) + " does not fit the axis");
            total += s;
        }
        if (sizes.empty() || total != length)
            failMalformed("split sizes add up to " + std::to_string(total) + ", the axis has " +
                          std::to_string(length));
        lengths.assign(sizes.begin(), sizes.end());
        return;
    }
    // The sign test comes first so the remainder cannot divide by zero. An axis of 6 in 3 pieces
    // gives 2, 2, 2; in 4 pieces it fails.
    if (numSplits <= 0 || length % numSplits != 0)
        failMalformed("an axis of " + std::to_string(length) + " cannot split into " + std::to_string(numSplits) +
                      " equal pieces");
    lengths.assign(static_cast<size_t>(numSplits), length / numSplits);
}

std::vector<int64_t> splitSizes(const Shape& xShape, int64_t axis, int64_t numSplits, std::span<const int64_t> sizes,
                                bool sizesGiven) {
    std::vector<int64_t> lengths;
    splitSizesInto(xShape, axis, numSplits, sizes, sizesGiven, lengths);
    return lengths;
}

// The inverse of the non-interleaved concat: x is read straight through while the destinations are
// addressed by outer index. `sizes` must add up to the axis length, or `src` drifts away from the
// start of the next outer block.
void split(const void* x, const Shape& xShape, int64_t axis, const std::vector<int64_t>& sizes,
           const std::vector<void*>& outs, int elementBytes) {
    const auto a = static_cast<size_t>(normalisedAxis(axis, static_cast<int64_t>(xShape.size())));
    const int64_t outer = productOf(xShape, 0, a);
    const int64_t after = productOf(xShape, a + 1, xShape.size());
    const auto bytes = static_cast<size_t>(elementBytes);
    const auto* src = static_cast<const uint8_t*>(x);
    for (int64_t o = 0; o < outer; ++o)
        for (size_t j = 0; j < sizes.size(); ++j) {
            const size_t n = static_cast<size_t>(sizes[j] * after) * bytes;
            if (n == 0) continue;
            std::memcpy(static_cast<uint8_t*>(outs[j]) + static_cast<size_t>(o) * n, src, n);
            src += n;
        }
}

// All shapes must be identical. The axis counts in the result's rank, so it may also name the
// place after the last dimension: two values [3,4] at axis -1 give a = 2 and [3,4,2].
Shape stackShape(const std::vector<Shape>& shapes, int64_t axis) {
    if (shapes.empty()) failMalformed("stack needs at least one value");
    for (const Shape& s : shapes)
        if (s != shapes.front()) failMalformed("stack of " + shapeText(shapes.front()) + " and " + shapeText(s));
    const auto rank = static_cast<int64_t>(shapes.front().size());
    if (static_cast<size_t>(rank + 1) > static_cast<size_t>(kMaxRank)) failMalformed("stack exceeds the rank limit");
    const int64_t a = normalisedAxis(axis, rank + 1);
    Shape out = shapes.front();
    out.insert(out.begin() + a, static_cast<int64_t>(shapes.size()));
    return out;
}

// Cuts each value into `outer` blocks at the new axis and alternates between values. Two values
// [3] at axis 0 are copied whole one after the other; at axis 1 the blocks are single elements,
// giving a0, b0, a1, b1, a2, b2.
void stack(const std::vector<const void*>& values, const Shape& shape, int64_t axis, void* out, int elementBytes) {
    const auto a = static_cast<size_t>(normalisedAxis(axis, static_cast<int64_t>(shape.size()) + 1));
    const int64_t outer = productOf(shape, 0, a);
    const size_t n = static_cast<size_t>(productOf(shape, a, shape.size())) * static_cast<size_t>(elementBytes);
    if (n == 0) return;
    auto* dst = static_cast<uint8_t*>(out);
    for (int64_t o = 0; o < outer; ++o)
        for (const void* v : values) {
            std::memcpy(dst, static_cast<const uint8_t*>(v) + static_cast<size_t>(o) * n, n);
            dst += n;
        }
}

// `length` keeps squeezed dimensions as 1, so dropping them leaves the element count unchanged. If
// all are squeezed the result has rank 0 and one element.
Shape SliceBox::resultShape() const {
    Shape out;
    for (size_t i = 0; i < length.size(); ++i)
        if (!squeezed[i]) out.push_back(length[i]);
    return out;
}

namespace {

// An empty span stands for an absent parameter, accepted only where `mayBeAbsent` is set.
void checkSliceParameter(size_t given, size_t rank, const char* what, bool mayBeAbsent) {
    if (given == rank || (mayBeAbsent && given == 0)) return;
    failMalformed(std::string(what) + " has " + std::to_string(given) + " entries for rank " + std::to_string(rank));
}

}  // namespace

// Turns begin, end, stride and masks into a box whose indices are all inside x. Negative begin and
// end count from the end of the dimension; out-of-range ones are clamped, except in a squeezed
// dimension, where they fail.
SliceBox sliceByIndex(const Shape& xShape, std::span<const int32_t> begin, std::span<const int32_t> end,
                      std::span<const int32_t> stride, std::span<const uint8_t> beginMask,
                      std::span<const uint8_t> endMask, std::span<const uint8_t> squeezeMask) {
    const size_t rank = xShape.size();
    checkSliceParameter(begin.size(), rank, "begin", false);
    checkSliceParameter(end.size(), rank, "end", false);
    checkSliceParameter(stride.size(), rank, "stride", true);
    checkSliceParameter(beginMask.size(), rank, "begin_mask", true);
    checkSliceParameter(endMask.size(), rank, "end_mask", true);
    checkSliceParameter(squeezeMask.size(), rank, "squeeze_mask", true);
    SliceBox box;
    for (size_t d = 0; d < rank; ++d) {
        const int64_t length = xShape[d];
        // Widened to 64 bits, so negating the most negative stride below and adding `length` to an
        // index cannot overflow.
        const int64_t s = stride.empty() ? 1 : stride[d];
        if (s == 0) failMalformed("slice stride 0 in dimension " + std::to_string(d));
        int64_t b = begin[d];
        int64_t e = end[d];
        // A squeezed dimension takes the single index `begin`; its end, stride value and other
        // masks have no effect, though a stride of 0 has already failed.
        if (!squeezeMask.empty() && squeezeMask[d] != 0) {
            if (b < 0) b += length;
            if (b < 0 || b >= length)
                failMalformed("slice takes index " + std::to_string(begin[d]) + " of a dimension of " +
                              std::to_string(length));
            box.start.push_back(b);
            box.step.push_back(1);
            box.length.push_back(1);
            box.squeezed.push_back(true);
            continue;
        }
        const bool fromStart = !beginMask.empty() && beginMask[d] != 0;
        const bool toEnd = !endMask.empty() && endMask[d] != 0;
        int64_t n = 0;
        if (s > 0) {
            b = fromStart ? 0 : std::clamp(b < 0 ? b + length : b, int64_t{0}, length);
            e = toEnd ? length : std::clamp(e < 0 ? e + length : e, int64_t{0}, length);
            // Rounds up so a partial last step still counts. Length 5, begin 1, end -1, stride 2:
            // e becomes 4 and n = (4 - 1 + 1) / 2 = 2, indices 1 and 3.
            n = e > b ? (e - b + s - 1) / s : 0;
        } else {
            // Going backwards, the bounds shift down by one: the last valid start is length - 1
            // and the exclusive end is -1, just before index 0.
            b = fromStart ? length - 1 : std::clamp(b < 0 ? b + length : b, int64_t{-1}, length - 1);
            // An `end` of -1 means length - 1 here, so including index 0 takes the end mask or an
            // end below -length. Length 5, both masks set, stride -2: b = 4, e = -1, n = (5 + 1) /
            // 2 = 3, indices 4, 2, 0.
            e = toEnd ? -1 : std::clamp(e < 0 ? e + length : e, int64_t{-1}, length - 1);
            n = b > e ? (b - e + (-s) - 1) / (-s) : 0;
        }
        // An empty range can leave b at `length` or -1, outside the dimension; 0 keeps the base
        // offset computed by copySlice in range for it.
        box.start.push_back(n > 0 ? b : 0);
        box.step.push_back(s);
        box.length.push_back(n);
        box.squeezed.push_back(false);
    }
    return box;
}

// Unlike sliceByIndex, nothing is clamped: a box that leaves x fails.
SliceBox sliceBySize(const Shape& xShape, std::span<const int32_t> begin, std::span<const int32_t> size) {
    const size_t rank = xShape.size();
    checkSliceParameter(begin.size(), rank, "begin", false);
    checkSliceParameter(size.size(), rank, "size", false);
    SliceBox box;
    for (size_t d = 0; d < rank; ++d) {
        const int64_t length = xShape[d];
        int64_t b = begin[d];
        if (b < 0) b += length;
        // A size of -1 takes everything from the start on: length 5 and begin -2 give b = 3 and n
        // = 2. Other negative sizes fail the test below.
        const int64_t n = size[d] == -1 ? length - b : size[d];
        // A start equal to the length passes when n is 0, which gives an empty slice at the end.
        if (b < 0 || b > length || n < 0 || b + n > length)
            failMalformed("slice of size " + std::to_string(size[d]) + " from " + std::to_string(begin[d]) +
                          " leaves a dimension of " + std::to_string(length));
        box.start.push_back(b);
        box.step.push_back(1);
        box.length.push_back(n);
        box.squeezed.push_back(false);
    }
    return box;
}

// Folds the box into one base offset and a stride per dimension. Example: x [3,4] with start [2,1]
// and step [-1,2] has dense strides [4,1], so base = 2·4 + 1 = 9 and strides = [-4,2].
void copySlice(const void* x, const Shape& xShape, const SliceBox& box, void* out, int elementBytes) {
    const Shape dense = denseStrides(xShape);
    Shape strides(dense.size());
    int64_t base = 0;
    for (size_t d = 0; d < dense.size(); ++d) {
        strides[d] = dense[d] * box.step[d];
        base += box.start[d] * dense[d];
    }
    // Passes box.length rather than resultShape so that lengths and strides keep one entry per
    // dimension of x; a squeezed length of 1 adds no elements. A step of 1 in the last dimension
    // lets rows be copied whole.
    gatherStridedBytes(x, box.length, strides, base, out, elementBytes);
}

}  // namespace coreml::runtime::kernels

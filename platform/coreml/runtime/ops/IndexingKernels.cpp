// Gathers, scatters and the creation and indexing ops. Every read or write through an index goes
// through checkIndices first, so that no index from a hostile program leaves its tensor.
#include "platform/coreml/runtime/ops/IndexingKernels.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>

namespace coreml::runtime::kernels {

namespace {

// Whether a shape holds no element. Kernels return at once then: the loops around an empty inner
// dimension could otherwise run for as long as the product of absurd outer ones.
bool indexingShapeEmpty(const Shape& shape) { return std::find(shape.begin(), shape.end(), 0) != shape.end(); }

// Multiplies the lengths from `from` up to but not including `to`. An empty range gives 1, so
// kernels need no special case for the first or last axis.
int64_t indexingProduct(const Shape& shape, size_t from, size_t to) {
    int64_t p = 1;
    for (size_t i = from; i < to; ++i) p *= shape[i];
    return p;
}

// Offsets and count are in elements and become bytes here. The two ranges must not overlap, as
// memcpy requires.
void copyIndexedElements(const void* from, int64_t fromOffset, void* to, int64_t toOffset, int64_t count,
                         int elementBytes) {
    // memcpy needs valid pointers even for zero bytes, and an empty tensor may have none.
    if (count == 0) return;
    std::memcpy(static_cast<uint8_t*>(to) + toOffset * elementBytes,
                static_cast<const uint8_t*>(from) + fromOffset * elementBytes,
                static_cast<size_t>(count) * static_cast<size_t>(elementBytes));
}

// The batch dimensions gather and gather_nd share between x and indices.
void checkBatchDimensions(const Shape& xShape, const Shape& indicesShape, int64_t batchDims, const char* op) {
    // Batch lengths must be equal; a 1 does not broadcast. Callers first make sure that batchDims
    // exceeds neither rank, since both shapes are indexed without a further check.
    const auto b = static_cast<size_t>(batchDims);
    for (size_t i = 0; i < b; ++i)
        if (xShape[i] != indicesShape[i])
            failMalformed(std::string(op) + " shares " + std::to_string(batchDims) + " batch dimensions but x " +
                          shapeText(xShape) + " and indices " + shapeText(indicesShape) + " differ in them");
}

// Element-wise combinations of the scatter modes. Integers wrap through uint32 (modular since C++20).
struct ScatterFloatCombine {
    // `a` is the value already in the output and `b` the update, which matters for sub and div.
    static float apply(ScatterMode mode, float a, float b) {
        switch (mode) {
            case ScatterMode::update: return b;
            case ScatterMode::add: return a + b;
            case ScatterMode::sub: return a - b;
            case ScatterMode::mul: return a * b;
            case ScatterMode::div: return a / b;
            case ScatterMode::max:
                // std::max alone would let the operand order decide, since comparisons with NaN
                // are false: max(1, NaN) gives 1 but max(NaN, 1) gives NaN. Here a NaN on either
                // side wins.
                return std::isnan(a) || std::isnan(b) ? std::numeric_limits<float>::quiet_NaN() : std::max(a, b);
            case ScatterMode::min:
                return std::isnan(a) || std::isnan(b) ? std::numeric_limits<float>::quiet_NaN() : std::min(a, b);
        }
        // Reached only when mode holds none of the listed values.
        return b;
    }
};

struct ScatterInt32Combine {
    static int32_t apply(ScatterMode mode, int32_t a, int32_t b) {
        // Signed overflow is undefined, so add, sub and mul work on the unsigned copies: INT32_MAX
        // + 1 becomes INT32_MIN.
        const auto ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
        switch (mode) {
            case ScatterMode::update: return b;
            case ScatterMode::add: return static_cast<int32_t>(ua + ub);
            case ScatterMode::sub: return static_cast<int32_t>(ua - ub);
            case ScatterMode::mul: return static_cast<int32_t>(ua * ub);
            case ScatterMode::div:
                // Integer division by zero is undefined, so it fails here, while the float version
                // follows IEEE rules and yields an infinity or NaN.
                if (b == 0) failMalformed("a scatter divides by zero");
                if (b == -1) return static_cast<int32_t>(0u - ua);  // INT32_MIN / -1 wraps
                return a / b;
            case ScatterMode::max: return std::max(a, b);
            case ScatterMode::min: return std::min(a, b);
        }
        return b;
    }
};

// Reads the output back before writing it, so updates that hit the same element build on each
// other in call order.
template <class E, class Combine>
void scatterCombineRun(ScatterMode mode, E* out, int64_t outOffset, const E* updates, int64_t updateOffset,
                       int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        out[outOffset + i] = Combine::apply(mode, out[outOffset + i], updates[updateOffset + i]);
}

// Chooses the element type once per run instead of once per element. Anything but float32 is
// treated as int32, and the offsets count elements, not bytes.
void combineScatterRun(ScatterMode mode, ScatterData data, void* out, int64_t outOffset, const void* updates,
                       int64_t updateOffset, int64_t count) {
    if (data == ScatterData::float32)
        scatterCombineRun<float, ScatterFloatCombine>(mode, static_cast<float*>(out), outOffset,
                                                      static_cast<const float*>(updates), updateOffset, count);
    else
        scatterCombineRun<int32_t, ScatterInt32Combine>(mode, static_cast<int32_t*>(out), outOffset,
                                                        static_cast<const int32_t*>(updates), updateOffset, count);
}

// Offsets in x (data) of gather_nd's (scatter_nd's) index tuples over the dimensions from `first`, each
// tuple of k entries selecting a slice of `inner` elements.
std::vector<int64_t> ndTupleStrides(const Shape& shape, size_t first, int64_t k) {
    std::vector<int64_t> strides(static_cast<size_t>(k));
    // The stride of the last tuple entry is the slice size, and each earlier one multiplies in the
    // length after it. For shape [2, 3, 4] with first 0 and k 2, the strides are {12, 4}.
    int64_t stride = indexingProduct(shape, first + static_cast<size_t>(k), shape.size());
    for (int64_t j = k; j-- > 0;) {
        strides[static_cast<size_t>(j)] = stride;
        stride *= shape[first + static_cast<size_t>(j)];
    }
    return strides;
}

// With strides {12, 4} the tuple (1, 2) gives 12 + 8 = 20. No strides, as for k = 0, give offset
// 0. The products are formed in 64 bits.
int64_t ndTupleOffset(const int32_t* tuple, const std::vector<int64_t>& strides) {
    int64_t offset = 0;
    for (size_t j = 0; j < strides.size(); ++j) offset += tuple[j] * strides[j];
    return offset;
}

}  // namespace

// Returns a copy of the indices with negative ones made non-negative, or fails on the first that
// is out of range. The lengths repeat in a cycle, so a flat list of index tuples is checked entry
// by entry against the axis each entry selects on.
std::vector<int32_t> checkIndices(const int32_t* indices, int64_t count, std::span<const int64_t> lengths,
                                  bool negativeAllowed) {
    std::vector<int32_t> checked(static_cast<size_t>(count));
    // The modulo below would divide by zero with no lengths.
    if (count > 0 && lengths.empty()) failMalformed("indices select along no axis");
    for (int64_t i = 0; i < count; ++i) {
        const int64_t length = lengths[static_cast<size_t>(i) % lengths.size()];
        int64_t index = indices[i];
        // Counting from the end: -1 on a length of 5 becomes 4, while -6 becomes -1 and fails
        // below. The 64-bit index keeps the sum from overflowing.
        if (index < 0 && negativeAllowed) index += length;
        if (index < 0 || index >= length)
            failMalformed(
                "the index " + std::to_string(indices[i]) + " is out of range for an axis of length " +
                std::to_string(length) +
                (indices[i] < 0 && !negativeAllowed ? " (negative indices are out of range in this opset)" : ""));
        checked[static_cast<size_t>(i)] = static_cast<int32_t>(index);
    }
    return checked;
}

// Keeps the caller's pointer when the indices are already in range and makes a converted copy only
// when one is not. The caller's buffer must therefore stay alive while the object relies on it.
CheckedIndices::CheckedIndices(const int32_t* indices, int64_t count, std::span<const int64_t> lengths,
                               bool negativeAllowed)
    : given_(indices) {
    // Needed here as well, because the loop takes a modulo by the number of lengths before
    // checkIndices could run.
    if (count > 0 && lengths.empty()) failMalformed("indices select along no axis");
    for (int64_t i = 0; i < count; ++i) {
        const int32_t index = indices[i];
        if (index < 0 || index >= lengths[static_cast<size_t>(i) % lengths.size()]) {
            // Out of range, or counting from the end: checkIndices converts it or says which.
            converted_ = checkIndices(indices, count, lengths, negativeAllowed);
            // The call above handled the whole list from its start, so the rest needs no scan.
            return;
        }
    }
}

// The axis of x is replaced by the dimensions of indices after the batch ones. With x [2, 5, 3],
// indices [2, 4], axis 1 and one batch dimension the result is [2, 4, 3]. The axis must already
// lie within the rank of x.
Shape gatherShape(const Shape& xShape, const Shape& indicesShape, int64_t axis, int64_t batchDims) {
    // These bounds also keep checkBatchDimensions inside both shapes, so they come first.
    if (batchDims < 0 || batchDims > axis || batchDims > static_cast<int64_t>(indicesShape.size()))
        failMalformed("batch_dims " + std::to_string(batchDims) + " must lie in 0 … min(axis " + std::to_string(axis) +
                      ", the rank of indices " + std::to_string(indicesShape.size()) + ")");
    checkBatchDimensions(xShape, indicesShape, batchDims, "gather");
    Shape out(xShape.begin(), xShape.begin() + axis);
    out.insert(out.end(), indicesShape.begin() + batchDims, indicesShape.end());
    out.insert(out.end(), xShape.begin() + axis + 1, xShape.end());
    return out;
}

// The result has the shape of indices, whose length along the axis is free while the others must
// equal those of x. A negative axis must be normalised beforehand, as it would match no dimension
// here.
Shape gatherAlongAxisShape(const Shape& xShape, const Shape& indicesShape, int64_t axis) {
    if (indicesShape.size() != xShape.size())
        failMalformed("indices " + shapeText(indicesShape) + " must have the rank of x " + shapeText(xShape));
    for (size_t d = 0; d < xShape.size(); ++d)
        if (static_cast<int64_t>(d) != axis && indicesShape[d] != xShape[d])
            failMalformed("indices " + shapeText(indicesShape) + " differ from x " + shapeText(xShape) +
                          " off the axis " + std::to_string(axis));
    return indicesShape;
}

// The last dimension of indices is the tuple length k, and each tuple is replaced by the slice it
// selects. With x [2, 3, 4], indices [5, 2] and no batch dimensions the result is [5, 4].
Shape gatherNdShape(const Shape& xShape, const Shape& indicesShape, int64_t batchDims) {
    if (indicesShape.empty()) failMalformed("the indices of gather_nd need rank 1 or more");
    const int64_t q = static_cast<int64_t>(indicesShape.size());
    const int64_t k = indicesShape.back();
    // The limit is q - 1 because the last dimension of indices holds the tuples and cannot be a
    // batch dimension.
    if (batchDims < 0 || batchDims > q - 1)
        failMalformed("batch_dims " + std::to_string(batchDims) + " must lie in 0 … " + std::to_string(q - 1));
    // Keeps both the batch comparison and the iterator arithmetic below within x.
    if (batchDims + k > static_cast<int64_t>(xShape.size()))
        failMalformed("index tuples of " + std::to_string(k) + " entries after " + std::to_string(batchDims) +
                      " batch dimensions exceed x " + shapeText(xShape));
    checkBatchDimensions(xShape, indicesShape, batchDims, "gather_nd");
    Shape out(indicesShape.begin(), indicesShape.end() - 1);
    out.insert(out.end(), xShape.begin() + batchDims + k, xShape.end());
    return out;
}

// Copies whole slices of `inner` elements. The indices are used as they are, so they must already
// have passed the index check and be non-negative.
void gather(const void* x, const Shape& xShape, const int32_t* indices, const Shape& indicesShape, int64_t axis,
            int64_t batchDims, void* out, int elementBytes) {
    // Calling gatherShape also repeats its shape checks before anything is read.
    if (indexingShapeEmpty(gatherShape(xShape, indicesShape, axis, batchDims))) return;
    const auto a = static_cast<size_t>(axis), b = static_cast<size_t>(batchDims);
    const int64_t outer = indexingProduct(xShape, 0, b);
    const int64_t mid = indexingProduct(xShape, b, a);
    const int64_t length = xShape[a];
    const int64_t perBatch = indexingProduct(indicesShape, b, indicesShape.size());
    const int64_t inner = indexingProduct(xShape, a + 1, xShape.size());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t m = 0; m < mid; ++m)
            for (int64_t j = 0; j < perBatch; ++j) {
                // Each batch has its own row of perBatch indices, shared by all mid positions of
                // that batch.
                const int64_t index = indices[o * perBatch + j];
                // With x [2, 5, 3], indices [2, 4], axis 1 and one batch dimension, batch 1 with j
                // = 2 and index 4 copies 3 elements from offset (5 + 4) * 3 = 27 to (4 + 2) * 3 =
                // 18.
                copyIndexedElements(x, ((o * mid + m) * length + index) * inner, out,
                                    ((o * mid + m) * perBatch + j) * inner, inner, elementBytes);
            }
}

// Unlike gather, each output element has its own index, so elements are copied one at a time. The
// shapes must have passed gatherAlongAxisShape, and the indices must be checked and non-negative.
void gatherAlongAxis(const void* x, const Shape& xShape, const int32_t* indices, const Shape& indicesShape,
                     int64_t axis, void* out, int elementBytes) {
    if (indexingShapeEmpty(indicesShape)) return;
    const auto a = static_cast<size_t>(axis);
    const int64_t outer = indexingProduct(xShape, 0, a);
    const int64_t length = xShape[a];
    const int64_t picked = indicesShape[a];
    const int64_t inner = indexingProduct(xShape, a + 1, xShape.size());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t j = 0; j < picked; ++j)
            for (int64_t n = 0; n < inner; ++n) {
                // Indices and output share a shape, so one offset serves both. With x [2, 3],
                // indices [2, 2] and axis 1, row 1 with j = 0 is offset 2; an index of 2 there
                // reads x at 3 + 2 = 5.
                const int64_t at = (o * picked + j) * inner + n;
                copyIndexedElements(x, (o * length + indices[at]) * inner + n, out, at, 1, elementBytes);
            }
}

// Looks up one slice per tuple. The tuple entries must be checked and non-negative, since
// ndTupleOffset adds them up without a test.
void gatherNd(const void* x, const Shape& xShape, const int32_t* indices, const Shape& indicesShape, int64_t batchDims,
              void* out, int elementBytes) {
    if (indexingShapeEmpty(gatherNdShape(xShape, indicesShape, batchDims))) return;
    const auto b = static_cast<size_t>(batchDims);
    const int64_t k = indicesShape.back();
    const int64_t batches = indexingProduct(xShape, 0, b);
    const int64_t tuples = indexingProduct(indicesShape, b, indicesShape.size() - 1);
    // The strides cover only the dimensions after the batch ones, so the start of the batch is
    // added separately. For x [2, 3, 4] with one batch dimension and k = 1, tuple (2) of batch 1
    // reads from 12 + 2 * 4 = 20.
    const int64_t batchSize = indexingProduct(xShape, b, xShape.size());
    const int64_t inner = indexingProduct(xShape, b + static_cast<size_t>(k), xShape.size());
    const std::vector<int64_t> strides = ndTupleStrides(xShape, b, k);
    for (int64_t o = 0; o < batches; ++o)
        for (int64_t t = 0; t < tuples; ++t) {
            const int64_t row = o * tuples + t;
            copyIndexedElements(x, o * batchSize + ndTupleOffset(indices + row * k, strides), out, row * inner, inner,
                                elementBytes);
        }
}

void checkScatterShapes(const Shape& dataShape, const Shape& indicesShape, const Shape& updatesShape, int64_t axis) {
    if (indicesShape.size() != 1)
        failMalformed("the indices of scatter must have rank 1, not " + shapeText(indicesShape));
    // Updates have the shape of data with the axis length replaced by the number of indices: data
    // [4, 3], axis 0 and two indices need updates [2, 3]. The axis must already be non-negative
    // and within the rank.
    Shape expected = dataShape;
    expected[static_cast<size_t>(axis)] = indicesShape[0];
    if (updatesShape != expected)
        failMalformed("updates " + shapeText(updatesShape) + " must be " + shapeText(expected) + " for data " +
                      shapeText(dataShape) + " and " + std::to_string(indicesShape[0]) + " indices");
}

void checkScatterAlongAxisShapes(const Shape& dataShape, const Shape& indicesShape, const Shape& updatesShape,
                                 int64_t axis) {
    if (updatesShape != indicesShape)
        failMalformed("updates " + shapeText(updatesShape) + " and indices " + shapeText(indicesShape) + " differ");
    // Called for its failures only; the shape it returns is the one already compared.
    gatherAlongAxisShape(dataShape, indicesShape, axis);
}

void checkScatterNdShapes(const Shape& dataShape, const Shape& indicesShape, const Shape& updatesShape) {
    if (indicesShape.empty()) failMalformed("the indices of scatter_nd need rank 1 or more");
    const int64_t k = indicesShape.back();
    if (k > static_cast<int64_t>(dataShape.size()))
        failMalformed("index tuples of " + std::to_string(k) + " entries exceed data " + shapeText(dataShape));
    // Updates hold one data slice per tuple: data [5, 4] with indices [3, 1] needs updates [3, 4].
    Shape expected(indicesShape.begin(), indicesShape.end() - 1);
    expected.insert(expected.end(), dataShape.begin() + k, dataShape.end());
    if (updatesShape != expected)
        failMalformed("updates " + shapeText(updatesShape) + " must be " + shapeText(expected) + " for data " +
                      shapeText(dataShape) + " and indices " + shapeText(indicesShape));
}

// Works in place: `out` must already hold the data, because the combining modes read it and
// elements that no index selects stay as they are. For repeated indices the updates apply in
// order, so add accumulates and update keeps the last one.
void scatter(ScatterMode mode, ScatterData data, void* out, const Shape& dataShape, const int32_t* indices,
             const Shape& indicesShape, const void* updates, int64_t axis) {
    // Updates need no test of their own, as checkScatterShapes ties their shape to these two.
    if (indexingShapeEmpty(dataShape) || indexingShapeEmpty(indicesShape)) return;
    const auto a = static_cast<size_t>(axis);
    const int64_t outer = indexingProduct(dataShape, 0, a);
    const int64_t length = dataShape[a];
    const int64_t count = indicesShape[0];
    const int64_t inner = indexingProduct(dataShape, a + 1, dataShape.size());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t c = 0; c < count; ++c)
            combineScatterRun(mode, data, out, (o * length + indices[c]) * inner, updates, (o * count + c) * inner,
                              inner);
}

void scatterAlongAxis(ScatterMode mode, ScatterData data, void* out, const Shape& dataShape, const int32_t* indices,
                      const Shape& indicesShape, const void* updates, int64_t axis) {
    // Off the axis the lengths equal those of data, so an empty outer or inner dimension shows up
    // here too.
    if (indexingShapeEmpty(indicesShape)) return;
    const auto a = static_cast<size_t>(axis);
    const int64_t outer = indexingProduct(dataShape, 0, a);
    const int64_t length = dataShape[a];
    const int64_t picked = indicesShape[a];
    const int64_t inner = indexingProduct(dataShape, a + 1, dataShape.size());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t j = 0; j < picked; ++j)
            for (int64_t n = 0; n < inner; ++n) {
                const int64_t at = (o * picked + j) * inner + n;
                // Neighbouring elements can carry different indices, so each run is one element
                // long.
                combineScatterRun(mode, data, out, (o * length + indices[at]) * inner + n, updates, at, 1);
            }
}

// As in scatter, `out` must start as a copy of data, and tuples that select the same slice apply
// one after the other.
void scatterNd(ScatterMode mode, ScatterData data, void* out, const Shape& dataShape, const int32_t* indices,
               const Shape& indicesShape, const void* updates) {
    // Tuples of no entries (k = 0) each update the whole of data.
    if (indexingShapeEmpty(dataShape) || indexingShapeEmpty(Shape(indicesShape.begin(), indicesShape.end() - 1)))
        return;
    const int64_t k = indicesShape.back();
    const int64_t tuples = indexingProduct(indicesShape, 0, indicesShape.size() - 1);
    const int64_t inner = indexingProduct(dataShape, static_cast<size_t>(k), dataShape.size());
    const std::vector<int64_t> strides = ndTupleStrides(dataShape, 0, k);
    // With data [5, 4] and k = 1, the tuple (3) combines 4 updates into the output from offset 12.
    for (int64_t t = 0; t < tuples; ++t)
        combineScatterRun(mode, data, out, ndTupleOffset(indices + t * k, strides), updates, t * inner, inner);
}

int64_t rangeCount(double start, double end, double step) {
    if (step == 0) failMalformed("range_1d has a step of 0");
    const double steps = std::ceil((end - start) / step);
    // Infinite or NaN arguments can produce a NaN here. It must be caught first, because both
    // comparisons below would be false for it and the cast would be undefined.
    if (std::isnan(steps))
        failMalformed("range_1d from " + std::to_string(start) + " to " + std::to_string(end) + " by " +
                      std::to_string(step) + " has no length");
    // A step that leads away from the end, or equal start and end, gives an empty range.
    if (steps <= 0) return 0;
    // Compared as a double before the cast, so an infinite or huge count fails instead of
    // overflowing int64.
    if (steps > static_cast<double>(kMaxElements))
        failMalformed("range_1d of " + std::to_string(steps) + " elements exceeds the limit of " +
                      std::to_string(kMaxElements) + " elements");
    return static_cast<int64_t>(steps);
}

int64_t rangeCountInt32(int32_t start, int32_t end, int32_t step) {
    if (step == 0) failMalformed("range_1d has a step of 0");
    // The span of two int32 values can need 33 bits, so it is taken in 64. Negating the step below
    // is then defined for INT32_MIN as well.
    int64_t span = int64_t{end} - start;
    int64_t by = step;
    // A falling range is mirrored into a rising one: 10 to 0 by -3 becomes a span of 10 by 3.
    if (by < 0) {
        span = -span;
        by = -by;
    }
    if (span <= 0) return 0;
    // Integer division rounded up: (10 + 3 - 1) / 3 = 4, for the values 10, 7, 4 and 1.
    const int64_t count = (span + by - 1) / by;
    if (count > kMaxElements)
        failMalformed("range_1d of " + std::to_string(count) + " elements exceeds the limit of " +
                      std::to_string(kMaxElements) + " elements");
    return count;
}

// Each value is computed from its position instead of by repeated adding, so rounding errors do
// not build up, and it is narrowed to float once at the end.
void rangeFloat(double start, double step, int64_t count, float* out) {
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(start + static_cast<double>(i) * step);
}

// The count should come from rangeCountInt32 for the same start and step; the cast relies on that
// bound. The product is formed in int64.
void rangeInt32(int32_t start, int32_t step, int64_t count, int32_t* out) {
    // Every value lies between start and end, so within int32.
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(start + i * step);
}

Shape oneHotShape(const Shape& indicesShape, int64_t size, int64_t axis) {
    if (size < 0) failMalformed("one_hot_vector_size is " + std::to_string(size));
    // The new dimension may also go after the last one, so the position ranges up to the rank
    // itself. Size 3 at position 1 turns [2, 4] into [2, 3, 4].
    const int64_t at = normalisedInsertAxis(axis, static_cast<int64_t>(indicesShape.size()));
    Shape out = indicesShape;
    out.insert(out.begin() + at, size);
    return out;
}

// `on` and `off` each point to a single element, copied by its bytes whatever its type. An index
// outside 0 … size - 1 equals no position, so its entries are all `off`: size 3 with index 1 gives
// off, on, off, and with index 3 gives off three times.
void oneHot(const int32_t* indices, const Shape& indicesShape, int64_t size, int64_t axis, const void* on,
            const void* off, void* out, int elementBytes) {
    if (size == 0 || indexingShapeEmpty(indicesShape)) return;
    const int64_t at = normalisedInsertAxis(axis, static_cast<int64_t>(indicesShape.size()));
    const int64_t outer = indexingProduct(indicesShape, 0, static_cast<size_t>(at));
    // Starts at the insert position itself, not one after it, since the shape of indices lacks the
    // new dimension.
    const int64_t inner = indexingProduct(indicesShape, static_cast<size_t>(at), indicesShape.size());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t s = 0; s < size; ++s)
            for (int64_t n = 0; n < inner; ++n)
                copyIndexedElements(indices[o * inner + n] == s ? on : off, 0, out, (o * size + s) * inner + n, 1,
                                    elementBytes);
}

namespace {

// Adds up each line along the axis separately; the addition is passed in so that int32 can wrap
// while float adds plainly.
template <class E, class Add>
void cumsumAlong(const E* x, const Shape& xShape, int64_t axis, bool exclusive, bool reverse, E* out, Add add) {
    if (indexingShapeEmpty(xShape)) return;
    const auto a = static_cast<size_t>(axis);
    const int64_t outer = indexingProduct(xShape, 0, a);
    const int64_t length = xShape[a];
    const int64_t inner = indexingProduct(xShape, a + 1, xShape.size());
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t n = 0; n < inner; ++n) {
            // Starts from zero again for each line, which is also the first output when exclusive.
            E sum{};
            for (int64_t step = 0; step < length; ++step) {
                // Reverse changes only the order of the walk; a sum is still stored at the
                // position it belongs to. For 1, 2, 3 the plain result is 1, 3, 6 and the reverse
                // one 6, 5, 3.
                const int64_t l = reverse ? length - 1 - step : step;
                const int64_t at = (o * length + l) * inner + n;
                if (exclusive) {
                    // Stores the sum before adding the current element: 1, 2, 3 gives 0, 1, 3, or
                    // 5, 3, 0 in reverse. The output is written before x is read, so the two must
                    // not share memory.
                    out[at] = sum;
                    sum = add(sum, x[at]);
                } else {
                    sum = add(sum, x[at]);
                    out[at] = sum;
                }
            }
        }
}

}  // namespace

void cumsumFloat(const float* x, const Shape& xShape, int64_t axis, bool exclusive, bool reverse, float* out) {
    cumsumAlong(x, xShape, axis, exclusive, reverse, out, [](float s, float v) { return s + v; });
}

void cumsumInt32(const int32_t* x, const Shape& xShape, int64_t axis, bool exclusive, bool reverse, int32_t* out) {
    cumsumAlong(x, xShape, axis, exclusive, reverse, out, [](int32_t s, int32_t v) {
        // Adds as uint32 so that overflow wraps instead of being undefined.
        return static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(v));
    });
}

// Treats the last two dimensions as matrices and the rest as batches, so x needs rank 2 or more.
void bandPart(const void* x, const Shape& xShape, int64_t lower, int64_t upper, void* out, int elementBytes) {
    if (indexingShapeEmpty(xShape)) return;
    const size_t r = xShape.size();
    const int64_t rows = xShape[r - 2], columns = xShape[r - 1];
    const int64_t batches = indexingProduct(xShape, 0, r - 2);
    for (int64_t b = 0; b < batches; ++b)
        for (int64_t m = 0; m < rows; ++m)
            for (int64_t n = 0; n < columns; ++n) {
                const int64_t at = (b * rows + m) * columns + n;
                // A negative limit keeps that whole side of the diagonal. With lower 1 and upper
                // 0, row 2 keeps columns 1 and 2: column 0 is two below the diagonal and column 3
                // one above it.
                const bool kept = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
                if (kept)
                    copyIndexedElements(x, at, out, at, 1, elementBytes);
                else
                    std::memset(static_cast<uint8_t*>(out) + at * elementBytes, 0, static_cast<size_t>(elementBytes));
            }
}

namespace {

template <class E>
bool topkNaN(E v) {
    // Settled at compile time, so std::isnan is not instantiated for integers.
    if constexpr (std::is_floating_point_v<E>)
        return std::isnan(v);
    else
        return false;
}

// Ranks positions rather than values, then writes the first k of each line. k must not exceed the
// length of the axis, because partial_sort takes order.begin() + k as its middle.
template <class E>
void topkAlong(const E* x, const Shape& xShape, int64_t axis, int64_t k, bool ascending, bool sorted, E* values,
               int32_t* indices) {
    if (k == 0 || indexingShapeEmpty(xShape)) return;
    const auto a = static_cast<size_t>(axis);
    const int64_t outer = indexingProduct(xShape, 0, a);
    const int64_t length = xShape[a];
    const int64_t inner = indexingProduct(xShape, a + 1, xShape.size());
    // One buffer serves all lines, and it is refilled for each because sorting leaves it permuted.
    std::vector<int32_t> order(static_cast<size_t>(length));
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t n = 0; n < inner; ++n) {
            // Points to the first element of the line; its neighbours along the axis lie `inner`
            // elements apart.
            const E* row = x + o * length * inner + n;
            // A total order: NaN first, then by value, ties by the lower index.
            const auto before = [&](int32_t i, int32_t j) {
                const E vi = row[i * inner], vj = row[j * inner];
                const bool ni = topkNaN(vi), nj = topkNaN(vj);
                // Sorting with a plain < on NaN would break the strict ordering that partial_sort
                // requires. NaN comes first whether ascending or descending.
                if (ni != nj) return ni;
                if (!ni && vi != vj) return ascending ? vi < vj : vi > vj;
                // Makes equal values, and two NaNs, come out in the same order on each run, since
                // partial_sort is not stable.
                return i < j;
            };
            std::iota(order.begin(), order.end(), 0);
            std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
            // Without sorting, the chosen elements are returned in the order of their positions:
            // the largest two of 2, 1, 3 are at 2 and 0, written as 0 and 2.
            if (!sorted) std::sort(order.begin(), order.begin() + k);
            for (int64_t j = 0; j < k; ++j) {
                // The output is k long along the axis, so its lines are spaced by k and not by the
                // length of x.
                const int64_t at = (o * k + j) * inner + n;
                const int32_t from = order[static_cast<size_t>(j)];
                // A null `values` asks for the indices alone.
                if (values != nullptr) values[at] = row[from * inner];
                indices[at] = from;
            }
        }
}

}  // namespace

void topkFloat(const float* x, const Shape& xShape, int64_t axis, int64_t k, bool ascending, bool sorted, float* values,
               int32_t* indices) {
    topkAlong(x, xShape, axis, k, ascending, sorted, values, indices);
}

void topkInt32(const int32_t* x, const Shape& xShape, int64_t axis, int64_t k, bool ascending, bool sorted,
               int32_t* values, int32_t* indices) {
    topkAlong(x, xShape, axis, k, ascending, sorted, values, indices);
}

namespace {

bool nonZeroAt(const void* x, int64_t i, bool isFloat, int elementBytes) {
    // A negative zero compares equal to 0 and is not counted. The float test comes first, as
    // elementBytes cannot tell float from int32.
    if (isFloat) return static_cast<const float*>(x)[i] != 0.0f;  // NaN too
    if (elementBytes == 1) return static_cast<const uint8_t*>(x)[i] != 0;
    return static_cast<const int32_t*>(x)[i] != 0;
}

}  // namespace

// Gives the number of rows that nonZeroCoordinates will write, so both calls need the same data,
// type flag and element size.
int64_t nonZeroCount(const void* x, int64_t count, bool isFloat, int elementBytes) {
    int64_t found = 0;
    for (int64_t i = 0; i < count; ++i) found += nonZeroAt(x, i, isFloat, elementBytes) ? 1 : 0;
    return found;
}

// Writes one row of rank coordinates per non-zero element, in row-major order. `out` must have
// room for nonZeroCount times the rank.
void nonZeroCoordinates(const void* x, const Shape& xShape, bool isFloat, int elementBytes, int32_t* out) {
    if (indexingShapeEmpty(xShape)) return;
    const int64_t count = indexingProduct(xShape, 0, xShape.size());
    const size_t rank = xShape.size();
    // The coordinates of element i, advanced along with it, so no division is needed to recover
    // them.
    std::vector<int64_t> at(rank, 0);
    for (int64_t i = 0; i < count; ++i) {
        if (nonZeroAt(x, i, isFloat, elementBytes))
            for (size_t d = 0; d < rank; ++d) *out++ = static_cast<int32_t>(at[d]);
        // Steps like an odometer: the last coordinate advances, and one that reaches its length
        // returns to 0 and carries to the left. In shape [2, 3], (0, 2) is followed by (1, 0).
        for (size_t d = rank; d-- > 0;) {
            if (++at[d] < xShape[d]) break;
            at[d] = 0;
        }
    }
}

}  // namespace coreml::runtime::kernels

#pragma once
// The computations of the gathers, scatters and the creation and indexing ops over dense row-major
// buffers (the conventions of Kernels.hpp). Index tensors arrive as int32, whatever narrower type
// they were declared with, and pass checkIndices before any kernel uses them.
#include "platform/coreml/runtime/Shapes.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace coreml::runtime::kernels {

// ---- gathers and scatters ----
// Each index checked against the length of the axis it selects along: entry i against
// lengths[i % lengths.size()] (one length for a single axis, k for gather_nd's tuples). A negative index
// counts from the end when `negativeAllowed`; any other index outside 0 … length − 1 fails naming it.
std::vector<int32_t> checkIndices(const int32_t* indices, int64_t count, std::span<const int64_t> lengths,
                                  bool negativeAllowed);
// The same checks, the indices given serving as they are unless one counts from the end: a decoder's
// gather of a token or a position allocates nothing.
class CheckedIndices {
public:
    CheckedIndices(const int32_t* indices, int64_t count, std::span<const int64_t> lengths, bool negativeAllowed);
    const int32_t* data() const { return converted_.empty() ? given_ : converted_.data(); }

private:
    const int32_t* given_;
    std::vector<int32_t> converted_;
};

// Shapes of the gathers; each fails (generic) when the operands do not fit.
Shape gatherShape(const Shape& xShape, const Shape& indicesShape, int64_t axis, int64_t batchDims);
Shape gatherAlongAxisShape(const Shape& xShape, const Shape& indicesShape, int64_t axis);
Shape gatherNdShape(const Shape& xShape, const Shape& indicesShape, int64_t batchDims);
// Elements of 1 or 4 bytes; indices checked.
void gather(const void* x, const Shape& xShape, const int32_t* indices, const Shape& indicesShape, int64_t axis,
            int64_t batchDims, void* out, int elementBytes);
void gatherAlongAxis(const void* x, const Shape& xShape, const int32_t* indices, const Shape& indicesShape,
                     int64_t axis, void* out, int elementBytes);
void gatherNd(const void* x, const Shape& xShape, const int32_t* indices, const Shape& indicesShape, int64_t batchDims,
              void* out, int elementBytes);

enum class ScatterMode : uint8_t { update, add, sub, mul, div, max, min };
// The data a scatter combines into: float (fp16 and fp32) or int32 (wrapping; div truncates and
// fails on zero); max and min propagate NaN.
enum class ScatterData : uint8_t { float32, int32 };
// Checks that updates fit data and indices; fails (generic) otherwise.
void checkScatterShapes(const Shape& dataShape, const Shape& indicesShape, const Shape& updatesShape, int64_t axis);
void checkScatterAlongAxisShapes(const Shape& dataShape, const Shape& indicesShape, const Shape& updatesShape,
                                 int64_t axis);
void checkScatterNdShapes(const Shape& dataShape, const Shape& indicesShape, const Shape& updatesShape);
// `out` holds a copy of data on entry; updates combine into it in their row-major order, so repeated
// indices apply in order.
void scatter(ScatterMode mode, ScatterData data, void* out, const Shape& dataShape, const int32_t* indices,
             const Shape& indicesShape, const void* updates, int64_t axis);
void scatterAlongAxis(ScatterMode mode, ScatterData data, void* out, const Shape& dataShape, const int32_t* indices,
                      const Shape& indicesShape, const void* updates, int64_t axis);
void scatterNd(ScatterMode mode, ScatterData data, void* out, const Shape& dataShape, const int32_t* indices,
               const Shape& indicesShape, const void* updates);

// ---- creation and indexing ----
// Elements of range_1d: ⌈(end − start)/step⌉, 0 when negative; fails for a step of 0, a count that is no
// number, or one beyond the tensor caps, before anything is made.
int64_t rangeCount(double start, double end, double step);
int64_t rangeCountInt32(int32_t start, int32_t end, int32_t step);
void rangeFloat(double start, double step, int64_t count, float* out);
void rangeInt32(int32_t start, int32_t step, int64_t count, int32_t* out);

// one_hot: out has indices' shape with `size` inserted at the normalised `axis`; an index outside
// 0 … size − 1 gives an all-off vector. Elements of 1 or 4 bytes.
Shape oneHotShape(const Shape& indicesShape, int64_t size, int64_t axis);
void oneHot(const int32_t* indices, const Shape& indicesShape, int64_t size, int64_t axis, const void* on,
            const void* off, void* out, int elementBytes);

// Running sums along a normalised axis, accumulated in the data's type; `reverse` flips before and
// after, `exclusive` shifts by one with 0 first.
void cumsumFloat(const float* x, const Shape& xShape, int64_t axis, bool exclusive, bool reverse, float* out);
void cumsumInt32(const int32_t* x, const Shape& xShape, int64_t axis, bool exclusive, bool reverse, int32_t* out);

// x kept on the band of its last two dimensions (a negative bound keeps that whole side), else 0.
void bandPart(const void* x, const Shape& xShape, int64_t lower, int64_t upper, void* out, int elementBytes);

// The k greatest (least when `ascending`) along a normalised axis, ties by lower index and a NaN counted
// as the extreme (as reduce_argmax has it). `sorted` false keeps the chosen ones in the order of x.
// `values` may be null (argsort's use).
void topkFloat(const float* x, const Shape& xShape, int64_t axis, int64_t k, bool ascending, bool sorted, float* values,
               int32_t* indices);
void topkInt32(const int32_t* x, const Shape& xShape, int64_t axis, int64_t k, bool ascending, bool sorted,
               int32_t* values, int32_t* indices);

// non_zero: the number of non-zero elements (NaN is non-zero), then their coordinates row by row.
int64_t nonZeroCount(const void* x, int64_t count, bool isFloat, int elementBytes);
void nonZeroCoordinates(const void* x, const Shape& xShape, bool isFloat, int elementBytes, int32_t* out);

}  // namespace coreml::runtime::kernels

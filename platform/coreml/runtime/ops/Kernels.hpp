#pragma once
// The computations of the program operations, as plain functions over dense row-major buffers: fp16
// and fp32 tensors are held as float, the integer types as int32, bool as one byte 0/1. Shapes are
// checked by the shape functions; a computation assumes shapes that passed them. Faults (shapes that do
// not fit, integer division by zero) fail through failMalformed; the interpreter adds the op.
#include "platform/coreml/runtime/Shapes.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace coreml::runtime {
class CompressedMatrix;
}

namespace coreml::runtime::kernels {

// Elements of a shape (1 for rank 0). The shape's product must have been bounded by the caller.
int64_t shapeCount(const Shape& shape);

// ---- element-wise binary ----
enum class BinaryOp : uint8_t {
    add,
    sub,
    mul,
    realDiv,
    floorDiv,
    mod,
    pow,
    maximum,
    minimum,
    equal,
    notEqual,
    greater,
    greaterEqual,
    less,
    lessEqual,
    logicalAnd,
    logicalOr,
    logicalXor,
};
// Whether the op yields bool whatever its operands.
bool binaryYieldsBool(BinaryOp op);
// `out` has the broadcast shape; it is float, int32 or one byte per element as the op yields.
void binaryFloat(BinaryOp op, const float* x, const Shape& xShape, const float* y, const Shape& yShape, void* out);
// Two's complement with wrap-around; division or modulo by zero fails.
void binaryInt32(BinaryOp op, const int32_t* x, const Shape& xShape, const int32_t* y, const Shape& yShape, void* out);
void binaryBool(BinaryOp op, const uint8_t* x, const Shape& xShape, const uint8_t* y, const Shape& yShape,
                uint8_t* out);

// `a` where `cond` else `b`, the three broadcast; elements of 1 or 4 bytes.
void selectElements(const uint8_t* cond, const Shape& condShape, const void* a, const Shape& aShape, const void* b,
                    const Shape& bShape, void* out, int elementBytes);

// ---- element-wise unary and activations over float ----
enum class UnaryOp : uint8_t {
    abs,
    acos,
    asin,
    atan,
    atanh,
    ceil,
    cos,
    cosh,
    erf,
    exp,
    exp2,
    floor,
    round,
    sign,
    sin,
    sinh,
    sqrt,
    square,
    tan,
    tanh,
    inverse,
    log,
    rsqrt,  // with epsilon (alpha)
    clip,
    threshold,  // alpha, beta
    relu,
    relu6,
    leakyRelu,
    elu,
    sigmoid,
    sigmoidHard,
    silu,
    softplus,
    softsign,
    scaledTanh,
    linearActivation,
    clampedRelu,
    thresholdedRelu,
    geluExact,
    geluTanh,
    geluSigmoid,
};
void unaryFloat(UnaryOp op, const float* x, float* out, int64_t count, float alpha = 0.0f, float beta = 0.0f);
void logicalNot(const uint8_t* x, uint8_t* out, int64_t count);
// Per channel along axis 1 of x (alpha holds one entry per channel).
void prelu(const float* x, const Shape& xShape, const float* alpha, float* out);
void softplusParametric(const float* x, const Shape& xShape, const float* alpha, const float* beta, float* out);
void softmax(const float* x, const Shape& xShape, int64_t axis, float* out);

// ---- matrix products ----
// x [rows, inner] · weightᵀ ([outer, inner]) + bias ([outer], may be null).
void linearFloat(const float* x, int64_t rows, int64_t inner, const float* weight, const float* bias, int64_t outer,
                 float* out);
void linearInt32(const int32_t* x, int64_t rows, int64_t inner, const int32_t* weight, const int32_t* bias,
                 int64_t outer, int32_t* out);
// The same with a weight kept compressed ([outer, inner]), expanded a few rows at a time as it is multiplied.
void linearCompressed(const float* x, int64_t rows, const CompressedMatrix& weight, const float* bias, float* out);
// NumPy matmul shape, with the transpositions applied (rank-1 operands as the definition says).
Shape matmulShape(const Shape& x, const Shape& y, bool transposeX, bool transposeY);
void matmulFloat(const float* x, const Shape& xShape, const float* y, const Shape& yShape, bool transposeX,
                 bool transposeY, float* out);
void matmulInt32(const int32_t* x, const Shape& xShape, const int32_t* y, const Shape& yShape, bool transposeX,
                 bool transposeY, int32_t* out);

// ---- normalisation and reductions ----
// Axes normalised, each once; fails naming `what` otherwise. Empty `axes` stays empty.
std::vector<int64_t> normaliseAxes(std::span<const int64_t> axes, int64_t rank, const char* what = "axes");
// Mean and biased variance over `axes` (normalised, in their listed order); gamma and beta have the shape
// of x on those axes in that order (either may be null).
void layerNorm(const float* x, const Shape& xShape, const std::vector<int64_t>& axes, const float* gamma,
               const float* beta, float epsilon, float* out);

enum class ReduceOp : uint8_t {
    sum,
    mean,
    prod,
    max,
    min,
    sumSquare,
    l1Norm,
    l2Norm,
    logSum,
    logSumExp,
};
// Reduced shape for normalised `axes` (all axes when empty).
Shape reducedShape(const Shape& xShape, const std::vector<int64_t>& axes, bool keepDims);
void reduceFloat(ReduceOp op, const float* x, const Shape& xShape, const std::vector<int64_t>& axes, float* out);
void reduceInt32(ReduceOp op, const int32_t* x, const Shape& xShape, const std::vector<int64_t>& axes, int32_t* out);
// Index of the first greatest (least) value along a normalised axis; a NaN counts as the extreme.
void argExtremeFloat(bool greatest, const float* x, const Shape& xShape, int64_t axis, int32_t* out);
void argExtremeInt32(bool greatest, const int32_t* x, const Shape& xShape, int64_t axis, int32_t* out);

// ---- shape and layout (elements of 1 or 4 bytes) ----
// The target of reshape: `opset` 15/16 copies a 0 from the same position (only when the ranks agree),
// 17 and later from the same position counted from the right (1 when there is none).
Shape reshapeShape(const Shape& xShape, std::span<const int32_t> shape, int opset);
Shape expandDimsShape(const Shape& xShape, std::span<const int64_t> axes);
// `axes` empty: every dimension of length 1; listed dimensions of another length stay.
Shape squeezeShape(const Shape& xShape, std::span<const int64_t> axes, bool axesGiven);
std::vector<int64_t> checkPermutation(std::span<const int64_t> perm, int64_t rank);
Shape transposeShape(const Shape& xShape, const std::vector<int64_t>& perm);
void transpose(const void* x, const Shape& xShape, const std::vector<int64_t>& perm, void* out, int elementBytes);

Shape concatShape(const std::vector<Shape>& shapes, int64_t axis, bool interleave);
void concat(const std::vector<const void*>& values, const std::vector<Shape>& shapes, int64_t axis, bool interleave,
            void* out, int elementBytes);
// Lengths of the pieces along the axis.
// As splitSizes, into `lengths` (its storage kept).
void splitSizesInto(const Shape& xShape, int64_t axis, int64_t numSplits, std::span<const int64_t> sizes, bool sizesGiven,
                    std::vector<int64_t>& lengths);
std::vector<int64_t> splitSizes(const Shape& xShape, int64_t axis, int64_t numSplits, std::span<const int64_t> sizes,
                                bool sizesGiven);
void split(const void* x, const Shape& xShape, int64_t axis, const std::vector<int64_t>& sizes,
           const std::vector<void*>& outs, int elementBytes);
Shape stackShape(const std::vector<Shape>& shapes, int64_t axis);
void stack(const std::vector<const void*>& values, const Shape& shape, int64_t axis, void* out, int elementBytes);

// A strided box of x: per dimension the first index, the step (never 0) and the length; `squeezed`
// dimensions are taken once and vanish from the result's shape.
// Held in place (a dimension each, kMaxRank at most): a step slicing a cache allocates nothing for it.
class RankFlags {
public:
    void push_back(bool flag) {
        if (size_ == flags_.size()) failShapeRank(size_ + 1);
        flags_[size_++] = flag;
    }
    bool operator[](size_t d) const { return flags_[d]; }
    size_t size() const { return size_; }

private:
    std::array<bool, kMaxRank> flags_{};
    size_t size_ = 0;
};
struct SliceBox {
    Shape start, step, length;
    RankFlags squeezed;
    Shape resultShape() const;
};
SliceBox sliceByIndex(const Shape& xShape, std::span<const int32_t> begin, std::span<const int32_t> end,
                      std::span<const int32_t> stride, std::span<const uint8_t> beginMask,
                      std::span<const uint8_t> endMask, std::span<const uint8_t> squeezeMask);
SliceBox sliceBySize(const Shape& xShape, std::span<const int32_t> begin, std::span<const int32_t> size);
void copySlice(const void* x, const Shape& xShape, const SliceBox& box, void* out, int elementBytes);
// Writes x[base + Σ index[d]·strides[d]] for every index of `lengths` in row-major order (a stride may be
// 0 or negative; the caller keeps every offset inside x); nothing when a length is 0.
void gatherStridedBytes(const void* x, std::span<const int64_t> lengths, std::span<const int64_t> strides,
                        int64_t base, void* out, int elementBytes);

}  // namespace coreml::runtime::kernels

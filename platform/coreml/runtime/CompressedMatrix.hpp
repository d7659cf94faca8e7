#pragma once
// A weight matrix kept in the compressed form its program stores it in, for the matrix products that
// read it: integer codes of 8 or 4 bits (viewed in the mapped weight file, never copied) and one scale,
// and optionally one offset, per block of elements; or fp16 elements as the file holds them, viewed there
// too, which a product reads as codes of their own (two bytes a weight where a fold would hold four). Folding such a
// weight into an fp32 constant at load would hold four bytes per weight where the file has one; instead a product with
// a few rows of activations decodes the codes in registers as it multiplies them (multiplyRows), and a larger one
// expands a few rows of the weight at a time into a buffer of its thread just before the matrix library
// multiplies them (expandRows).
//
// Every element expands to exactly the value the folded constant would hold: scale·(code − offset),
// computed exactly and rounded once to the declared type (fp16 or fp32). Where float arithmetic is
// exact for every element (small integral offsets, and for an fp16 weight scales of few enough
// significant bits, as fp16 scales of 8-bit codes always have) the expansion runs in float, eight
// elements at a time on processors that have the instructions; otherwise one element at a time in
// double, as the fold does.
#include "platform/coreml/runtime/Tensor.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml::runtime {

// The most rows of activations multiplyRows takes: its sums then stay in registers.
constexpr int64_t kMaxDirectRows = 8;

// For tests, process-wide, at once: every expansion runs one element at a time and no product
// multiplies rows itself, as on a processor without the vector instructions.
void expandCompressedWeightsOneByOne(bool on);

class CompressedMatrix {
public:
    // The codes as a weight file stores them: int8 and uint8 one per byte, int4 and uint4 two per byte,
    // the first in the low four bits. `owner` keeps `bytes` alive.
    struct Codes {
        ElementType type = ElementType::int8;
        std::shared_ptr<const void> owner;
        const uint8_t* bytes = nullptr;
    };

    // `element`: the declared type of the weight (fp16 or fp32); `shape`: [rows, columns]; `scale`:
    // [rows / blockRows, columns / blockColumns] held as fp32; `offsets`: empty, or one per scale. The
    // caller has checked that the blocks divide the shape and that the codes hold rows × columns elements.
    CompressedMatrix(ElementType element, Shape shape, Codes codes, Tensor scale, std::vector<float> offsets);
    // An fp16 weight of any rank 1 or more, as its weight file stores it (`halves`, of type fp16, two
    // bytes each, little-endian, aligned for them): a matrix of shape[0] rows, the other dimensions
    // making its columns. Every element expands exactly to the float the fold would hold.
    CompressedMatrix(Shape shape, Codes halves);

    ElementType element() const { return element_; }
    // The weight's declared shape: [rows, columns], or an fp16 weight's own.
    const Shape& shape() const { return shape_; }
    int64_t rows() const { return shape_[0]; }
    int64_t columns() const { return columns_; }
    // Whether the expansion runs in float (see above); for tests.
    bool expandsInFloat() const { return inFloat_; }
    // Bytes the matrix holds beside its mapped codes (scales and offsets).
    int64_t heldBytes() const;

    // Writes rows [first, end) into `to`, one after another `columns()` floats apart.
    void expandRows(int64_t first, int64_t end, float* to) const;

    // Whether expandBlock expands part of a row without the rest: 8-bit codes expanded in float, or fp16.
    bool expandsBlocks() const;
    // Writes columns [from, until) of rows [first, end) into `to`, rows `ld` floats apart: the values
    // expandRows writes. Only where expandsBlocks().
    void expandBlock(int64_t first, int64_t end, int64_t from, int64_t until, float* to, int64_t ld) const;

    // Whether multiplyRows takes products with `m` rows of activations: up to kMaxDirectRows rows (a
    // streaming chunk's frames, a decoder's step), 8-bit codes expanded in float in blocks of whole
    // multiples of 8 columns or fp16 elements in rows of such multiples, on processors with AVX2, FMA and F16C.
    bool multipliesDirectly(int64_t m) const;
    // c[r·ldc + j] = Σ_k x[r·columns + k]·W[j, k] for r < m and j in [first, end), each element of W
    // expanded as expandRows does but in registers, never stored. Each sum runs along k in eight lanes,
    // or sixteen on processors with 512-bit vectors where blocks of columns are multiples of 16 (one fused
    // multiply-add per element), added up at the end in a fixed order: another order than the
    // matrix library's, so within 2·k·ε·Σ|x·w| of the product with the folded weight (ε = 2^-24).
    void multiplyRows(const float* x, int64_t m, int64_t first, int64_t end, float* c, int64_t ldc) const;

private:
    void expandRowExactly(int64_t row, float* to) const;

    bool halves() const { return codes_.type == ElementType::fp16; }

    ElementType element_;
    Shape shape_;
    int64_t columns_ = 0;
    Codes codes_;
    Tensor scale_;
    std::vector<float> offsets_;
    int64_t blockRows_ = 1;
    int64_t blockColumns_ = 1;
    int64_t blocksPerRow_ = 1;
    bool inFloat_ = false;
};

}  // namespace coreml::runtime

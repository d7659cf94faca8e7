#pragma once
// A weight matrix kept in the compressed form its program stores it in, for the matrix products that
// read it: integer codes of 8 or 4 bits (viewed in the mapped weight file, never copied) and one scale,
// and optionally one offset, per block of elements. Folding such a weight into an fp32 constant at load
// would hold four bytes per weight where the file has one; instead a product expands a few rows at a
// time into a small buffer of its thread, just before it multiplies them, and then lets them go.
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

    ElementType element() const { return element_; }
    const Shape& shape() const { return shape_; }
    int64_t rows() const { return shape_[0]; }
    int64_t columns() const { return shape_[1]; }
    // Whether the expansion runs in float (see above); for tests.
    bool expandsInFloat() const { return inFloat_; }
    // Bytes the matrix holds beside its mapped codes (scales and offsets).
    int64_t heldBytes() const;

    // Writes rows [first, end) into `to`, one after another `columns()` floats apart.
    void expandRows(int64_t first, int64_t end, float* to) const;

private:
    void expandRowExactly(int64_t row, float* to) const;

    ElementType element_;
    Shape shape_;
    Codes codes_;
    Tensor scale_;
    std::vector<float> offsets_;
    int64_t blockRows_ = 1;
    int64_t blockColumns_ = 1;
    int64_t blocksPerRow_ = 1;
    bool inFloat_ = false;
};

}  // namespace coreml::runtime

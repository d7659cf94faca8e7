#pragma once
// Shape rules shared by the operations: broadcasting, axes and walking broadcast operands.
#include "platform/coreml/runtime/Tensor.hpp"

#include <initializer_list>
#include <span>

namespace coreml::runtime {

// NumPy broadcasting: shapes aligned at the right, the shorter padded with 1s, each pair equal or
// one of them 1; fails (generic) naming both shapes otherwise.
Shape broadcastShapes(std::span<const int64_t> a, std::span<const int64_t> b);

// An axis in -rank … rank-1 as 0 … rank-1; fails (generic) naming the axis and rank otherwise.
int64_t normalisedAxis(int64_t axis, int64_t rank);
// For ops that insert a dimension: -rank-1 … rank as 0 … rank.
int64_t normalisedInsertAxis(int64_t axis, int64_t rank);

// Dense row-major strides of a shape (elements).
Shape denseStrides(std::span<const int64_t> shape);

// Walks an output shape row by row (a row is its last dimension) and gives, for each operand
// broadcast to it, the offset of the row's first element and the step along the row (0 when the
// operand's last dimension is broadcast, else 1). Rank 0 is one row of one element.
//
//     BroadcastRows rows(out.shape(), {&x.shape(), &y.shape()});
//     int64_t at[2];
//     for (int64_t r = 0; r < rows.rowCount(); ++r) {
//         rows.rowOffsets(r, at);
//         for (int64_t i = 0; i < rows.rowLength(); ++i)
//             o[r * rows.rowLength() + i] = f(xs[at[0] + i * rows.step(0)], ys[at[1] + i * rows.step(1)]);
//     }
class BroadcastRows {
public:
    // Each operand shape must broadcast to `out` (checked: fails generic otherwise).
    BroadcastRows(std::span<const int64_t> out, std::initializer_list<const Shape*> operands);

    int64_t rowCount() const { return rowCount_; }
    int64_t rowLength() const { return rowLength_; }
    int64_t step(size_t operand) const { return steps_[operand]; }
    // Writes one offset per operand.
    void rowOffsets(int64_t row, int64_t* offsets) const;

private:
    // Element-wise ops take at most three operands; held in place, a walk allocates nothing.
    static constexpr size_t kMaxOperands = 4;

    Shape outer_;                              // output dimensions but the last
    Shape outerStrides_[kMaxOperands];         // per operand, 0 where broadcast
    int64_t steps_[kMaxOperands] = {};
    size_t operands_ = 0;
    int64_t rowCount_ = 1;
    int64_t rowLength_ = 1;
};

}  // namespace coreml::runtime

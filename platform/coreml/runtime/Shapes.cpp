/*
 * Shape arithmetic for tensor operations. Shapes line up at their last dimension, and a size of 1
 * stretches by getting stride 0, so the same element is read again. BroadcastRows works out
 * strides per operand once, and rowOffsets then only combines them with the row's indices.
 */
#include "platform/coreml/runtime/Shapes.hpp"

#include "platform/coreml/runtime/Failure.hpp"

#include <algorithm>
#include <stdexcept>

namespace coreml::runtime {

Shape broadcastShapes(std::span<const int64_t> a, std::span<const int64_t> b) {
    const size_t rank = std::max(a.size(), b.size());
    Shape out(rank);
    for (size_t i = 0; i < rank; ++i) {
        // A dimension the shorter shape lacks counts as 1.
        const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            failMalformed("the shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        // [3, 1] with [4] gives [3, 4]; 1 against 0 gives 0.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

int64_t normalisedAxis(int64_t axis, int64_t rank) {
    if (axis < -rank || axis >= rank)
        failMalformed("the axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
    return axis < 0 ? axis + rank : axis;
}

// Counts positions in the result, one more than the rank: for rank 2, -1 becomes 2 (after the
// last) and -3 becomes 0.
int64_t normalisedInsertAxis(int64_t axis, int64_t rank) {
    if (axis < -rank - 1 || axis > rank)
        failMalformed("the axis " + std::to_string(axis) + " cannot be inserted into a tensor of rank " +
                      std::to_string(rank));
    return axis < 0 ? axis + rank + 1 : axis;
}

Shape denseStrides(std::span<const int64_t> shape) {
    Shape strides(shape.size());
    int64_t stride = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        // An empty dimension counts as 1, so strides never become 0: [2, 0, 3] gives [3, 3, 1].
        stride *= std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

BroadcastRows::BroadcastRows(std::span<const int64_t> out, std::initializer_list<const Shape*> operands) {
    const size_t rank = out.size();
    if (rank > 0) {
        outer_.assign(out.begin(), out.end() - 1);
        rowLength_ = out.back();
    }
    rowCount_ = 1;
    for (int64_t dimension : outer_) rowCount_ *= dimension;
    // Empty rows are not walked at all.
    if (rowLength_ == 0) rowCount_ = 0;
    if (operands.size() > kMaxOperands) throw std::logic_error("BroadcastRows takes at most four operands");
    for (const Shape* operand : operands) {
        const Shape& shape = *operand;
        if (shape.size() > rank)
            failMalformed("the shape " + shapeText(shape) + " does not broadcast to " + shapeText(out));
        const Shape strides = denseStrides(shape);
        Shape aligned(rank, 0);
        const size_t pad = rank - shape.size();
        for (size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] != out[pad + i] && shape[i] != 1)
                failMalformed("the shape " + shapeText(shape) + " does not broadcast to " + shapeText(out));
            aligned[pad + i] = shape[i] == 1 ? 0 : strides[i];
        }
        steps_[operands_] = rank == 0 ? 0 : aligned.back();
        if (rank > 0) aligned.pop_back();
        outerStrides_[operands_++] = aligned;
    }
}

void BroadcastRows::rowOffsets(int64_t row, int64_t* offsets) const {
    for (size_t k = 0; k < operands_; ++k) offsets[k] = 0;
    // Splits the row number into indices, last dimension first: with outer dimensions [2, 3], row
    // 4 is index (1, 1). `row` must lie below rowCount(); an outer dimension of 0 leaves no such
    // row, so the modulo never meets it.
    for (size_t d = outer_.size(); d-- > 0;) {
        const int64_t index = row % outer_[d];
        row /= outer_[d];
        for (size_t k = 0; k < operands_; ++k) offsets[k] += index * outerStrides_[k][d];
    }
}

}  // namespace coreml::runtime

#pragma once
// Walks shared by the kernel files: broadcast rows and the split of a tensor into kept and reduced axes.
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace coreml::runtime::kernels {

// Dense strides of `shape` seen from `outShape` (aligned at the right): 0 where the input broadcasts.
std::vector<int64_t> broadcastStrides(const Shape& shape, const Shape& outShape);

// Visits the rows (innermost dimension) of `outShape` in row-major order with each input's element offset
// at the row's start; within a row input k advances by inner[k] (0 or 1).
template <size_t N, class Visit>
void forEachBroadcastRow(const Shape& outShape, const std::array<const Shape*, N>& inputs, Visit visit) {
    const size_t rank = outShape.size();
    for (int64_t d : outShape)
        if (d == 0) return;
    std::array<std::vector<int64_t>, N> strides;
    std::array<int64_t, N> inner{};
    for (size_t k = 0; k < N; ++k) {
        strides[k] = broadcastStrides(*inputs[k], outShape);
        inner[k] = rank == 0 ? 0 : strides[k][rank - 1];
    }
    const int64_t rowLength = rank == 0 ? 1 : outShape[rank - 1];
    const size_t outer = rank == 0 ? 0 : rank - 1;
    std::vector<int64_t> index(outer, 0);
    std::array<int64_t, N> offsets{};
    int64_t outOffset = 0;
    while (true) {
        visit(outOffset, offsets, rowLength, inner);
        outOffset += rowLength;
        size_t d = outer;
        while (d-- > 0) {
            for (size_t k = 0; k < N; ++k) offsets[k] += strides[k][d];
            if (++index[d] < outShape[d]) break;
            for (size_t k = 0; k < N; ++k) offsets[k] -= strides[k][d] * outShape[d];
            index[d] = 0;
        }
        if (d == static_cast<size_t>(-1)) return;
    }
}

// Element offsets of a dense tensor split into the kept axes and the reduced ones: element (k, r) sits at
// kept[k] + reduced[r], both lists in row-major order (the reduced axes in the order given).
struct AxisSplit {
    std::vector<int64_t> kept, reduced;
};
AxisSplit splitAxes(const Shape& shape, const std::vector<int64_t>& reducedAxes);

}  // namespace coreml::runtime::kernels

#pragma once
// Walks shared by the kernel files: broadcast rows and the split of a tensor into kept and reduced axes.
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Shapes.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace coreml::runtime::kernels {

// Visits the rows (innermost dimension) of `outShape` with each input's element offset at the row's
// start; within a row input k advances by step[k] (0 or 1).
template <size_t N, class Visit>
void forEachBroadcastRow(const Shape& outShape, const std::array<const Shape*, N>& inputs, Visit visit) {
    static_assert(N == 2 || N == 3);
    const BroadcastRows rows = [&] {
        if constexpr (N == 2)
            return BroadcastRows(outShape, {inputs[0], inputs[1]});
        else
            return BroadcastRows(outShape, {inputs[0], inputs[1], inputs[2]});
    }();
    std::array<int64_t, N> at{};
    std::array<int64_t, N> step{};
    for (size_t k = 0; k < N; ++k) step[k] = rows.step(k);
    for (int64_t r = 0; r < rows.rowCount(); ++r) {
        rows.rowOffsets(r, at.data());
        visit(r * rows.rowLength(), at, rows.rowLength(), step);
    }
}

// Element offsets of a dense tensor split into the kept axes and the reduced ones: element (k, r) sits at
// kept[k] + reduced[r], both lists in row-major order (the reduced axes in the order given).
struct AxisSplit {
    std::vector<int64_t> kept, reduced;
};
AxisSplit splitAxes(const Shape& shape, const std::vector<int64_t>& reducedAxes);

}  // namespace coreml::runtime::kernels

/*
 * Contracts two rank-4 tensors over one shared dimension by running a separate matrix product for
 * each batch and height pair. The shape check runs first and gives the broadcast output
 * dimensions. The pairs are then numbered as flat items and divided among parts, which write
 * disjoint rows of the output.
 */
#include "platform/coreml/runtime/ops/EinsumKernels.hpp"

#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>

namespace coreml::runtime::kernels {

namespace {

// Equal lengths fit, and so does a 1 on either side: 1 and 7 fit, 3 and 7 do not.
bool einsumDimensionsFit(int64_t p, int64_t q) { return p == q || p == 1 || q == 1; }

}  // namespace

Shape einsumShape(const Shape& aShape, const Shape& yShape) {
    if (aShape.size() != 4 || yShape.size() != 4 || aShape[3] != yShape[1] ||
        !einsumDimensionsFit(aShape[0], yShape[0]) || !einsumDimensionsFit(aShape[2], yShape[2]))
        failMalformed("einsum of " + shapeText(aShape) + " and " + shapeText(yShape) + " does not fit");
    // A broadcast 1 meets the other side's length, 0 included.
    const int64_t batches = aShape[0] == 1 ? yShape[0] : aShape[0];
    const int64_t heights = aShape[2] == 1 ? yShape[2] : aShape[2];
    return {batches, aShape[1], heights, yShape[3]};
}

// One product [C, W]·[W, U] per (b, h), read and written in place through leading dimensions.
void einsumFloat(const float* a, const Shape& aShape, const float* y, const Shape& yShape, float* out) {
    const Shape outShape = einsumShape(aShape, yShape);
    const int64_t batches = outShape[0], channels = outShape[1], heights = outShape[2], width = aShape[3];
    const int64_t columns = outShape[3];
    const Shape aStrides = denseStrides(aShape);
    const Shape yStrides = denseStrides(yShape);
    auto products = [&](int64_t first, int64_t end) {
        for (int64_t item = first; item < end; ++item) {
            // Item 7 with 3 heights is batch 2, height 1. With no heights there are no items, so
            // the division is not reached.
            const int64_t b = item / heights, h = item % heights;
            const float* aPlane = a + (aShape[0] == 1 ? 0 : b) * aStrides[0] + (aShape[2] == 1 ? 0 : h) * aStrides[2];
            const float* yPlane = y + (yShape[0] == 1 ? 0 : b) * yStrides[0] + (yShape[2] == 1 ? 0 : h) * yStrides[2];
            // Rows of one product lie a whole height block apart in the output, hence the leading
            // dimension heights * columns.
            gemm(channels, columns, width, {aPlane, aStrides[1], false}, {yPlane, yStrides[1], false},
                 out + (b * channels * heights + h) * columns, heights * columns);
        }
    };
    const int64_t items = batches * heights;
    runParts(items, kernelParts(items * channels * columns * width, items), products);
}

}  // namespace coreml::runtime::kernels

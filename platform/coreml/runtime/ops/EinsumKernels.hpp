#pragma once
// The one contraction einsum runs: out[b, c, h, u] = Σ_w a[b, c, h, w]·y[b, w, h, u], with a of shape
// [B, C, H, W] and y of shape [B, W, H, U]; B and H broadcast when one side has 1.
#include "platform/coreml/runtime/Shapes.hpp"

namespace coreml::runtime::kernels {

// [B, C, H, U]; fails naming both shapes when they do not fit.
Shape einsumShape(const Shape& aShape, const Shape& yShape);
// Sums accumulate in fp32 (on the matrix library).
void einsumFloat(const float* a, const Shape& aShape, const float* y, const Shape& yShape, float* out);

}  // namespace coreml::runtime::kernels

#pragma once

namespace tevrin {

// Render power per bin (16-bit scale, summed over a block) below which a bin is too weakly
// excited to measure the echo path by.
inline constexpr float kErleRenderPowerThreshold = 44015068.f;
// The same over all 65 bins, as the single-precision product.
inline constexpr float kErleFullbandRenderPowerThreshold = kErleRenderPowerThreshold * 65.f;

}  // namespace tevrin

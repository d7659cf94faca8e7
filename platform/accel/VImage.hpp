#pragma once
// Plane conversions between 32-bit and 16-bit floats, named after their vImage originals, over one
// plane of `count` elements. Halves are IEEE binary16 bit patterns, rounded exactly as
// platform::Half rounds (nearest, ties to even; beyond the largest half to infinity; NaN stays NaN).
// Source and destination must not overlap.
#include <cstddef>
#include <cstdint>

namespace platform::vimage {

void convertPlanarFtoPlanar16F(const float* source, std::uint16_t* destination, std::size_t count);
void convertPlanar16FtoPlanarF(const std::uint16_t* source, float* destination, std::size_t count);

}  // namespace platform::vimage

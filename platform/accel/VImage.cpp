#include "platform/accel/VImage.hpp"

#include "platform/coreml/Half.hpp"

namespace platform::vimage {

void convertPlanarFtoPlanar16F(const float* source, std::uint16_t* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

void convertPlanar16FtoPlanarF(const std::uint16_t* source, float* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

}  // namespace platform::vimage

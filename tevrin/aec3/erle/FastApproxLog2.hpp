#pragma once

#include <bit>
#include <cstdint>

namespace tevrin {

// log2 x for positive x from the float's bit pattern: a straight line between powers of two.
inline float fastApproxLog2(float x) {
    constexpr float kMantissaScale = 1.f / 8388608.f;  // 2^-23
    return static_cast<float>(std::bit_cast<std::uint32_t>(x)) * kMantissaScale - 126.942696f;
}

}  // namespace tevrin

#pragma once
// IEEE 754 binary16. Conversion from float or double rounds to nearest, ties to even; values beyond the
// largest half overflow to infinity; NaN stays NaN (quiet, sign and top payload bits kept).
#include <bit>
#include <cstdint>

namespace platform {

constexpr uint16_t floatToHalfBits(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    uint32_t mantissa = bits & 0x7FFFFFu;

    if (exponent == 0xFF) {
        if (mantissa == 0) return sign | 0x7C00u;
        return static_cast<uint16_t>(sign | 0x7E00u | (mantissa >> 13));
    }
    // Unbiased exponent, rebiased for half (bias 15).
    const int32_t halfExponent = static_cast<int32_t>(exponent) - 127 + 15;
    if (halfExponent >= 0x1F) return sign | 0x7C00u;
    if (halfExponent <= 0) {
        // Subnormal half (or zero): shift the full significand into place, rounding once.
        if (halfExponent < -10) return sign;
        mantissa |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - halfExponent);
        uint32_t result = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1u);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<uint16_t>(sign | result);
    }
    uint32_t result = (static_cast<uint32_t>(halfExponent) << 10) | (mantissa >> 13);
    const uint32_t remainder = mantissa & 0x1FFFu;
    // A carry out of the mantissa correctly bumps the exponent, up to infinity.
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
}

// The same conversion from a double, rounding once: narrowing to float first would round twice
// (1 + 2^-11 + 2^-40 would become the tie 1 + 2^-11 and then 1.0).
constexpr uint16_t doubleToHalfBits(double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000u);
    const uint64_t exponent = (bits >> 52) & 0x7FFu;
    uint64_t mantissa = bits & 0xFFFFFFFFFFFFFull;

    if (exponent == 0x7FF) {
        if (mantissa == 0) return sign | 0x7C00u;
        return static_cast<uint16_t>(sign | 0x7E00u | (mantissa >> 42));
    }
    const int64_t halfExponent = static_cast<int64_t>(exponent) - 1023 + 15;
    if (halfExponent >= 0x1F) return sign | 0x7C00u;
    if (halfExponent <= 0) {
        if (halfExponent < -10) return sign;
        mantissa |= 0x10000000000000ull;
        const uint64_t shift = static_cast<uint64_t>(43 - halfExponent);
        uint64_t result = mantissa >> shift;
        const uint64_t remainder = mantissa & ((uint64_t{1} << shift) - 1u);
        const uint64_t halfway = uint64_t{1} << (shift - 1u);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<uint16_t>(sign | result);
    }
    uint64_t result = (static_cast<uint64_t>(halfExponent) << 10) | (mantissa >> 42);
    const uint64_t remainder = mantissa & 0x3FFFFFFFFFFull;
    if (remainder > 0x20000000000ull || (remainder == 0x20000000000ull && (result & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
}

constexpr float halfBitsToFloat(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0) return std::bit_cast<float>(sign);
        // Subnormal: normalise into a float exponent.
        int32_t e = -1;
        do {
            ++e;
            mantissa <<= 1;
        } while ((mantissa & 0x400u) == 0);
        const uint32_t floatExponent = static_cast<uint32_t>(127 - 15 - e);
        return std::bit_cast<float>(sign | (floatExponent << 23) | ((mantissa & 0x3FFu) << 13));
    }
    return std::bit_cast<float>(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

struct Half {
    uint16_t bits = 0;

    constexpr Half() = default;
    constexpr explicit Half(float value) : bits(floatToHalfBits(value)) {}
    static constexpr Half fromBits(uint16_t bits) {
        Half h;
        h.bits = bits;
        return h;
    }
    constexpr explicit operator float() const { return halfBitsToFloat(bits); }
    constexpr float toFloat() const { return halfBitsToFloat(bits); }
};

static_assert(sizeof(Half) == 2);

}  // namespace platform

/*
 * Maps each Canary precision to its text form and back. The parser and the case list both walk one
 * array, and the parser compares against the same text that is written out, so the two directions
 * agree.
 */
#pragma once
#include "Vocalith/Shared/RawValue.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

// Weight precision of the Canary encoder and decoder.
enum class CanaryPrecision : std::uint8_t { int4, fp16, int8 };

// A new enumerator must be added here too, or it can be written as text but not parsed or listed.
inline constexpr std::array kCanaryPrecisions{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8};

constexpr std::string_view rawValue(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return "int4";
        case CanaryPrecision::fp16: return "fp16";
        case CanaryPrecision::int8: return "int8";
    }
    return "int4";
}

// Exact, case-sensitive match: "int8" is found, "INT8" gives nullopt.
template <>
inline std::optional<CanaryPrecision> fromRawValue<CanaryPrecision>(std::string_view text) {
    for (CanaryPrecision precision : kCanaryPrecisions) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

template <>
inline std::span<const CanaryPrecision> allCases<CanaryPrecision>() {
    return kCanaryPrecisions;
}

}  // namespace vocalith

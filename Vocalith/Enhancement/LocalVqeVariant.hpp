/*
 * Turns the two model choices, version and chunk length, into their text forms and back. Parsing
 * walks the constexpr case arrays and compares each case's rawValue with the text, so the
 * spellings live in one place and a text that matches no case gives nullopt. allCases hands out
 * the same arrays as spans.
 */
#pragma once
#include "Vocalith/Shared/RawValue.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

// LocalVQE model version.
enum class LocalVqeVariant : std::uint8_t { v13, v12 };

// LocalVQE processing chunk: real-time 16 ms hops or 256 ms batches.
enum class LocalVqeChunk : std::uint8_t { realtime16ms, batch256ms };

// A case missing from this array would still print through rawValue but would not parse back.
inline constexpr std::array kLocalVqeVariants{LocalVqeVariant::v13, LocalVqeVariant::v12};
inline constexpr std::array kLocalVqeChunks{LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};

constexpr std::string_view rawValue(LocalVqeVariant variant) {
    return variant == LocalVqeVariant::v13 ? "v1.3" : "v1.2";
}

constexpr std::string_view rawValue(LocalVqeChunk chunk) {
    return chunk == LocalVqeChunk::realtime16ms ? "16ms" : "256ms";
}

template <>
inline std::optional<LocalVqeVariant> fromRawValue<LocalVqeVariant>(std::string_view text) {
    for (LocalVqeVariant variant : kLocalVqeVariants) {
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

template <>
inline std::optional<LocalVqeChunk> fromRawValue<LocalVqeChunk>(std::string_view text) {
    for (LocalVqeChunk chunk : kLocalVqeChunks) {
        if (rawValue(chunk) == text) return chunk;
    }
    return std::nullopt;
}

template <>
inline std::span<const LocalVqeVariant> allCases<LocalVqeVariant>() {
    return kLocalVqeVariants;
}

template <>
inline std::span<const LocalVqeChunk> allCases<LocalVqeChunk>() {
    return kLocalVqeChunks;
}

}  // namespace vocalith

#pragma once
// The language variants of the Kokoro engine, in their fixed order.
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

enum class KokoroAneVariant : std::uint8_t { english, mandarin, japanese, spanish, french };

// The case's name in lower case ("english").
std::string_view rawValue(KokoroAneVariant variant);

// Exact, case-sensitive raw values.
template <>
std::optional<KokoroAneVariant> fromRawValue<KokoroAneVariant>(std::string_view text);
template <>
std::span<const KokoroAneVariant> allCases<KokoroAneVariant>();

}  // namespace vocalith

#pragma once
// The two model generations of the Kokoro engine: the seven-stage chain and the v3 pipeline.
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

enum class KokoroAneVersion : std::uint8_t { legacy, v3 };

std::string_view rawValue(KokoroAneVersion version);

// Exactly "legacy" or "v3".
template <>
std::optional<KokoroAneVersion> fromRawValue<KokoroAneVersion>(std::string_view text);
template <>
std::span<const KokoroAneVersion> allCases<KokoroAneVersion>();

}  // namespace vocalith

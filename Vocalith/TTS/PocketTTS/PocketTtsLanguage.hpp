#pragma once
// The Pocket language packs and the facts that depend on the pack.
#include "Vocalith/Shared/RawValue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocalith {

enum class PocketTtsLanguage : std::uint8_t {
    english,
    english2026Apr,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

// "english", "english_2026-04", "french_24l", …
std::string_view rawValue(PocketTtsLanguage language);
// The pack's folder inside the Pocket repository: "v2.1/" and the raw value, except that the two
// English packs swapped folders when the October pack became the default.
std::string repoSubdirectory(PocketTtsLanguage language);
// 24 for the "_24l" packs, else 6.
int transformerLayers(PocketTtsLanguage language);
// The temperature of a call that gives none: 0.3 for `english`, 0.7 for every other pack.
float defaultTemperature(PocketTtsLanguage language);

// Exact, case-sensitive raw values.
template <>
std::optional<PocketTtsLanguage> fromRawValue<PocketTtsLanguage>(std::string_view rawValue);
template <>
std::span<const PocketTtsLanguage> allCases<PocketTtsLanguage>();

}  // namespace vocalith

/*
 * Converts the two engine generations to their text names and back; parsing compares the text with
 * each listed case's name, so different capitals or unknown text give nullopt.
 */
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneVersion.hpp"

#include <array>

namespace vocalith {

std::string_view rawValue(KokoroAneVersion version) { return version == KokoroAneVersion::v3 ? "v3" : "legacy"; }

template <>
std::optional<KokoroAneVersion> fromRawValue<KokoroAneVersion>(std::string_view text) {
    for (const KokoroAneVersion version : allCases<KokoroAneVersion>())
        if (rawValue(version) == text) return version;
    return std::nullopt;
}

template <>
std::span<const KokoroAneVersion> allCases<KokoroAneVersion>() {
    // Static storage keeps the returned span valid after the call.
    static constexpr std::array<KokoroAneVersion, 2> cases{KokoroAneVersion::legacy, KokoroAneVersion::v3};
    return cases;
}

}  // namespace vocalith

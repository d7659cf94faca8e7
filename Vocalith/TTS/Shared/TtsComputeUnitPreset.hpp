#pragma once
// Named placements of a synthesis engine's model stages on the processor kinds. The Kokoro engine
// derives its per-stage compute units from one of them.
#include "Vocalith/Shared/RawValue.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalith {

// `default` is a C++ keyword, so that case is spelled default_; its raw value stays "default".
enum class TtsComputeUnitPreset : std::uint8_t { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

std::string_view rawValue(TtsComputeUnitPreset preset);
// The form a command line names it by ("all-ane").
std::string_view cliValue(TtsComputeUnitPreset preset);
// The one compute-unit setting that fits every stage; none when the preset puts different stages
// on different units.
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);
// A command-line form in any letter case ("M5", "All-Ane"): the text is lower-cased, not trimmed,
// and must then be a listed form exactly. A raw value is not a command-line form.
std::optional<TtsComputeUnitPreset> computeUnitPresetFromCliValue(std::string_view text);

// Exact, case-sensitive raw values.
template <>
std::optional<TtsComputeUnitPreset> fromRawValue<TtsComputeUnitPreset>(std::string_view text);
template <>
std::span<const TtsComputeUnitPreset> allCases<TtsComputeUnitPreset>();

}  // namespace vocalith

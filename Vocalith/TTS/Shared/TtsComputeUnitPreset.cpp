/*
 * Keeps one table row per preset and answers the queries for spellings and compute units from it.
 * Lookups that start from a preset index the table by enum value; lookups that start from a text
 * scan the rows in order and return the first match.
 */
#include "Vocalith/TTS/Shared/TtsComputeUnitPreset.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <array>
#include <string>

namespace vocalith {
namespace {

struct PresetForms {
    TtsComputeUnitPreset preset;
    std::string_view rawValue;
    std::string_view cliValue;
    // Further command-line forms, all lower case; empty where there is none.
    std::array<std::string_view, 2> alternatives;
    std::optional<coreml::MLComputeUnits> uniformUnits;
};

// Indexed by the case, in declaration order.
const std::array<PresetForms, 5>& presetForms() {
    using enum TtsComputeUnitPreset;
    using coreml::MLComputeUnits;
    // The rows must stay in the enum's declaration order, because formsOf indexes by value:
    // swapping two of them would give a preset another one's names and units.
    static const std::array<PresetForms, 5> table{{
        {default_, "default", "default", {}, std::nullopt},
        {allAne, "allAne", "all-ane", {"ane", "neural-engine"}, MLComputeUnits::cpuAndNeuralEngine},
        {cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", {"cpuandgpu", "gpu"}, MLComputeUnits::cpuAndGPU},
        {cpuOnly, "cpuOnly", "cpu-only", {"cpu", "cpuonly"}, MLComputeUnits::cpuOnly},
        {aneTailGpu, "aneTailGpu", "ane-tail-gpu", {"anetailgpu", "m5"}, std::nullopt},
    }};
    return table;
}

// at() throws std::out_of_range for a value cast from outside the enum instead of reading past the
// table.
const PresetForms& formsOf(TtsComputeUnitPreset preset) { return presetForms().at(static_cast<size_t>(preset)); }

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return formsOf(preset).rawValue; }

std::string_view cliValue(TtsComputeUnitPreset preset) { return formsOf(preset).cliValue; }

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) { return formsOf(preset).uniformUnits; }

std::optional<TtsComputeUnitPreset> computeUnitPresetFromCliValue(std::string_view text) {
    // "All-Ane" becomes "all-ane" and matches. The raw value "allAne" becomes "allane", which no
    // row lists, so it yields nothing.
    const std::string lowered = platform::unicode::lowercased(text);
    for (const PresetForms& forms : presetForms()) {
        if (lowered == forms.cliValue) return forms.preset;
        // Unused slots hold empty views; without the check an empty text would match the default
        // row.
        for (const std::string_view alternative : forms.alternatives)
            if (!alternative.empty() && lowered == alternative) return forms.preset;
    }
    return std::nullopt;
}

template <>
std::optional<TtsComputeUnitPreset> fromRawValue<TtsComputeUnitPreset>(std::string_view text) {
    for (const PresetForms& forms : presetForms())
        if (text == forms.rawValue) return forms.preset;
    return std::nullopt;
}

template <>
std::span<const TtsComputeUnitPreset> allCases<TtsComputeUnitPreset>() {
    using enum TtsComputeUnitPreset;
    // Static because the returned span refers to this array, which must outlive the call. A new
    // preset has to be added here as well as to the table.
    static constexpr std::array<TtsComputeUnitPreset, 5> cases{default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu};
    return cases;
}

}  // namespace vocalith

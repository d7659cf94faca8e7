/*
 * Builds the presets for where the models run, fills absent choices with defaults for a given
 * placement, and supplies the log label and the hash.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

#include <cstdint>

namespace vocalith {

using coreml::MLComputeUnits;

std::string pocketTtsLabel(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached by a value outside the enumerators, such as a cast integer: 9 gives "unknown(9)".
    return "unknown(" + std::to_string(static_cast<std::int32_t>(units)) + ")";
}

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    // Values follow the order in which the fields are declared, so the fourth, cpuOnly, is the
    // Mimi decoder.
    return {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly,
            MLComputeUnits::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(MLComputeUnits units) {
    return {units, units, units, units, units};
}

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    // The placement counts only while flowLM is absent: with `ane`, a flowLM of cpuOnly still
    // resolves to cpuOnly.
    const MLComputeUnits flowDefault =
        placement == PocketTtsModelPlacement::ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return {conditioner.value_or(MLComputeUnits::all), flowLM.value_or(flowDefault),
            flowDecoder.value_or(MLComputeUnits::all), mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

}  // namespace vocalith

std::size_t std::hash<vocalith::PocketTtsComputeUnits>::operator()(
    const vocalith::PocketTtsComputeUnits& units) const noexcept {
    // An absent field hashes apart from every present raw value (which are small and non-negative).
    std::size_t seed = 0;
    // These are the five fields operator== compares, so equal values hash alike.
    for (const auto& field :
         {units.conditioner, units.flowLM, units.flowDecoder, units.mimiDecoder, units.mimiEncoder}) {
        const std::size_t value = field ? static_cast<std::size_t>(static_cast<std::uint32_t>(*field)) : 0xFFFFFFFFull;
        // Mixing in the shifted seed makes the position count, so swapping the units of two fields
        // generally changes the hash.
        seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    }
    return seed;
}

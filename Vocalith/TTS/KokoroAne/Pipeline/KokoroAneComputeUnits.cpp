/*
 * Builds the placements of the stages from two choices: one unit for most stages and one for noise
 * and tail. The named placements go through unitsWithTail, uniform ones by passing the same unit
 * twice, and fromPreset maps a preset to one of them.
 */
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"

namespace vocalith {
namespace {

using coreml::MLComputeUnits;

KokoroAneComputeUnits unitsWithTail(MLComputeUnits ane, MLComputeUnits tail) {
    // Positional, in the order of the struct's fields: the fifth is noise and the seventh is tail.
    // Reordering the fields would silently move stages.
    return {ane, ane, ane, ane, tail, ane, tail};
}

KokoroAneComputeUnits unitsUniform(MLComputeUnits units) { return unitsWithTail(units, units); }

}  // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() {
    return coreml::platformVersion().majorVersion >= 27 ? aneTailCpu() : aneTailGpu();
}
KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return unitsUniform(MLComputeUnits::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return unitsUniform(MLComputeUnits::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return unitsUniform(MLComputeUnits::cpuOnly); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() {
    return unitsWithTail(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU);
}
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() {
    return unitsWithTail(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly);
}

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return defaultUnits();
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
        case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // Reached by a value outside the enumerators. No preset names aneTailCpu directly; it comes
    // through defaultUnits.
    return defaultUnits();
}

}  // namespace vocalith

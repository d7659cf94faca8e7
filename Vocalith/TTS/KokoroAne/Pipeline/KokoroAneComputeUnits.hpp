#pragma once
// Where each of the seven legacy stages runs. The default placement depends on the running
// operating system (noise and tail leave the GPU from major version 27), so it is computed at
// every read.
#include "Vocalith/TTS/Shared/TtsComputeUnitPreset.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace vocalith {

struct KokoroAneComputeUnits {
    using Units = coreml::MLComputeUnits;
    Units albert;
    Units postAlbert;
    Units alignment;
    Units prosody;
    Units noise;
    Units vocoder;
    Units tail;

    bool operator==(const KokoroAneComputeUnits&) const = default;

    // From coreml::platformVersion() at this call.
    static KokoroAneComputeUnits defaultUnits();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    static KokoroAneComputeUnits aneTailGpu();
    static KokoroAneComputeUnits aneTailCpu();
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);
};

}  // namespace vocalith

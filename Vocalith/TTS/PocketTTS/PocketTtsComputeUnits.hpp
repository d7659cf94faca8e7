#pragma once
// Where each model of a Pocket pack runs. An absent field means the engine's default for that model,
// which `resolved` fills in; a given value always wins over the placement.
#include "Vocalith/ModelSelection.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vocalith {

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(<raw value>)": for log lines.
std::string pocketTtsLabel(coreml::MLComputeUnits units);

struct PocketTtsComputeUnits {
    std::optional<coreml::MLComputeUnits> conditioner;  // default all
    std::optional<coreml::MLComputeUnits> flowLM;       // default cpuAndNeuralEngine with placement ane, else all
    std::optional<coreml::MLComputeUnits> flowDecoder;  // default all
    std::optional<coreml::MLComputeUnits> mimiDecoder;  // default cpuOnly
    std::optional<coreml::MLComputeUnits> mimiEncoder;  // default cpuAndGPU, applied by the model store

    // The units of the four generation models; the Mimi encoder is placed by the model store.
    struct Resolved {
        coreml::MLComputeUnits conditioner;
        coreml::MLComputeUnits flowLM;
        coreml::MLComputeUnits flowDecoder;
        coreml::MLComputeUnits mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    // Every field absent.
    static PocketTtsComputeUnits defaults() { return {}; }
    // GPU and CPU only, with the Mimi decoder on the CPU.
    static PocketTtsComputeUnits avoidNeuralEngine();
    static PocketTtsComputeUnits uniform(coreml::MLComputeUnits units);

    Resolved resolved(PocketTtsModelPlacement placement) const;

    bool operator==(const PocketTtsComputeUnits&) const = default;
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::PocketTtsComputeUnits> {
    std::size_t operator()(const vocalith::PocketTtsComputeUnits& units) const noexcept;
};

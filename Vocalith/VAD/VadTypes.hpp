#pragma once
// The Silero detector's configuration, recurrent state and per-chunk result.
#include "platform/coreml/MLModelConfiguration.hpp"

#include <vector>

namespace vocalith {

struct VadConfig {
    // A chunk is voiced at or above this probability; also the onset threshold of segmentation and
    // streaming when no negative threshold is configured.
    float defaultThreshold = 0.85f;
    bool debugMode = false;
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaults() { return {}; }
};

// Handed from one chunk to the next by the caller; the manager keeps none.
struct VadState {
    static constexpr int contextLength = 64;
    static constexpr int stateWidth = 128;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;  // the last samples of the previous (padded) chunk

    static VadState initial() {
        return {std::vector<float>(stateWidth, 0.0f), std::vector<float>(stateWidth, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }
    bool operator==(const VadState&) const = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    double processingTime = 0;  // seconds
    VadState outputState;
};

}  // namespace vocalith

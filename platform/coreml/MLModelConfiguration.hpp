#pragma once
// How a model is to be loaded. Compute units are recorded and never change results here.
#include <optional>
#include <string>

namespace coreml {

enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    std::optional<std::string> functionName;
};

}  // namespace coreml

#pragma once
// How a model is to be loaded. Compute units are recorded and never change results here.
#include <cstdint>
#include <optional>
#include <string>

namespace coreml {

enum class MLComputeUnits : int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function bundle to load; none loads the bundle's default function.
    std::optional<std::string> functionName;
    // The element operations one prediction may take (runtime/Budget.hpp counts them), set by an
    // engine from what its model needs so that a program that loops or computes far beyond it fails
    // in seconds rather than hours; none (or more) keeps the runtime's own cap. Above zero.
    std::optional<int64_t> maximumElementOperations;
    // The bytes the values of one prediction may hold at once, below what the process may use as it
    // starts (runtime/MemoryLimit.hpp): set by a caller that keeps large results of earlier predictions
    // or other memory the readings cannot see yet, so that a prediction beyond it fails (resourceLimit)
    // before it allocates; none keeps the runtime's own bound. Above zero.
    std::optional<int64_t> maximumPredictionBytes = std::nullopt;
};

struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
};

// The operating-system version that version checks see: 15.0 unless a test sets another.
OperatingSystemVersion platformVersion();
void setPlatformVersion(OperatingSystemVersion version);
bool isPlatformVersionAtLeast(OperatingSystemVersion version);

}  // namespace coreml

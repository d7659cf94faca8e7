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

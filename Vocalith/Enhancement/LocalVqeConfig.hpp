#pragma once
// What a LocalVQE manager loads and where it runs.
#include "Vocalith/ModelSelection.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace vocalith {

struct LocalVqeConfig {
    LocalVqeVariant variant = LocalVqeVariant::v13;
    LocalVqeChunk chunk = LocalVqeChunk::batch256ms;
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly;

    static LocalVqeConfig defaults() { return {}; }
};

}  // namespace vocalith

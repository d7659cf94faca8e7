#pragma once
// The default models folder and the default model configuration.
#include "Vocalith/Repo.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <optional>

namespace vocalith {

namespace MLModelConfigurationUtils {

// "Vocalith/Models" under Application Support, or the repository's folder below it. Nothing is
// created or looked at on disk.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

// A new configuration with the given compute units and low-precision accumulation on the GPU.
coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits);

}  // namespace MLModelConfigurationUtils

}  // namespace vocalith

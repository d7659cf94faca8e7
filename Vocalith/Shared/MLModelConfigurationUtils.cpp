/*
 * Builds the path where models are kept and a model configuration with preset options, both
 * without any shared state.
 */
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include "platform/host/Folders.hpp"

namespace vocalith::MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path root = platform::applicationSupportDirectory() / "Vocalith" / "Models";
    // Without a repository the result is the common root that the repositories' folders sit under.
    if (repo) root /= std::string(folderName(*repo));
    return root;
}

coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = computeUnits;
    return configuration;
}

}  // namespace vocalith::MLModelConfigurationUtils

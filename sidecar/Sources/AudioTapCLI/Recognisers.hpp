#pragma once
// What the controller uses of the two recognisers, behind small interfaces: the streaming
// Nemotron recogniser (the default) and the sliding-window recogniser's model set.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tandu {

// One instance of the default recogniser.
class NemotronRecogniser {
public:
    virtual ~NemotronRecogniser() = default;
    // Fetches what is missing of the tier's repository into the default models folder, then loads
    // its models with the configuration given at creation. Raises download and load failures.
    virtual void loadModels(const vocalith::DownloadProgressHandler& progressHandler) = 0;
};

// Creates an unloaded instance; no configuration means the recogniser's own default.
using NemotronRecogniserFactory = std::function<std::unique_ptr<NemotronRecogniser>(
    std::optional<coreml::MLModelConfiguration> configuration, vocalith::NemotronChunkSize chunkSize)>;

// The loaded model set of the sliding-window recogniser, shared by its instances.
class SlidingWindowModels {
public:
    virtual ~SlidingWindowModels() = default;
};

struct SlidingWindowModelLoader {
    // Fetches the model repository (version 3, int8 encoder) and returns its folder.
    std::function<std::filesystem::path(const vocalith::DownloadProgressHandler&)> download;
    // Loads the models of that folder; compile steps are reported with the phase `compiling`.
    std::function<std::shared_ptr<SlidingWindowModels>(const std::filesystem::path&,
                                                       const vocalith::DownloadProgressHandler&)>
        load;
};

}  // namespace tandu

#pragma once
// The CAM++ embedder's two models: the feature preprocessor (CPU only) and the embedding model
// (CPU and GPU), fetched through the model hub into "campplus" under the models root and loaded
// from that folder.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>

namespace vocalith {

struct CampPlusModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> model;

    // download(force: false), then load.
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // The model folder. With `force` it is deleted and fetched again; otherwise a folder holding
    // both bundles is returned as it is. Hub errors pass through.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Throws ASRError::processingFailed ("CAM++ model not found: <name>") when a model has neither
    // a compiled bundle nor a package; load and compile errors pass through.
    static CampPlusModels load(const std::filesystem::path& folder);
    static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace vocalith

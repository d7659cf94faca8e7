#pragma once
// Fetching and loading of a repository whose bundles the caller loads itself from one folder under
// the models root: the folder is the repository's name without "-coreml"; each bundle is a compiled
// "<name>.mlmodelc", else a "<name>.mlpackage" compiled on the spot. The owner supplies its names,
// log texts and the error for a missing model, so that engines of different subsystems share it.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vocalith {

struct ModelFolderLoader {
    struct Model {
        std::string name;
        coreml::MLModelConfiguration configuration;
    };

    Repo repo;
    const AppLogger& logger;
    // Tested by modelsExist; the folder counts as complete when all are present.
    std::vector<std::string> bundleFiles;
    std::vector<Model> models;
    // Logged with the folder's path appended.
    std::string presentText;
    std::string downloadingText;
    std::string loadedText;
    // The error raised for a model with neither bundle nor package, given the model's name.
    std::function<std::exception_ptr(const std::string& name)> modelNotFound;

    // With `force` the folder is deleted (failures ignored) and fetched again; otherwise a complete
    // folder is returned as it is. Hub errors pass through.
    std::filesystem::path download(bool force, const DownloadProgressHandler& progressHandler) const;
    // The models in their order. Load and compile errors pass through.
    std::vector<std::shared_ptr<coreml::MLModel>> load(const std::filesystem::path& folder) const;
    bool modelsExist(const std::filesystem::path& folder) const;

    static std::filesystem::path modelsRootDirectory();
    static std::filesystem::path modelFolder(Repo repo, const std::filesystem::path& root);
};

}  // namespace vocalith

/*
 * Finds a repository's folder under the models root, has ModelHub fill it when it is incomplete or
 * a fresh copy is forced, and turns its bundles into loaded models. Callers run download first and
 * hand the folder it returns to load, which fetches nothing itself. The loader keeps no state
 * between calls, so the disk is looked at anew each time.
 */
#include "Vocalith/Shared/Download/ModelFolderLoader.hpp"

#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <stdexcept>
#include <system_error>

namespace vocalith {

std::filesystem::path ModelFolderLoader::modelsRootDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

std::filesystem::path ModelFolderLoader::modelFolder(Repo repo, const std::filesystem::path& root) {
    std::string name(vocalith::name(repo));
    const std::string suffix = "-coreml";
    // Only a trailing suffix goes: "abc-coreml" gives "abc", while "coreml-abc" stays whole.
    if (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
    return root / name;
}

std::filesystem::path ModelFolderLoader::download(bool force, const DownloadProgressHandler& progressHandler) const {
    const auto root = modelsRootDirectory();
    const auto folder = modelFolder(repo, root);
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger.info(presentText + folder.string());
        return folder;
    }
    logger.info(downloadingText);
    ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    return folder;
}

bool ModelFolderLoader::modelsExist(const std::filesystem::path& folder) const {
    std::error_code error;
    // An empty list makes the folder count as complete. A file that cannot be examined counts as
    // absent, since the error_code form returns false instead of throwing.
    for (const std::string& file : bundleFiles)
        if (!std::filesystem::exists(folder / file, error)) return false;
    return true;
}

std::vector<std::shared_ptr<coreml::MLModel>> ModelFolderLoader::load(const std::filesystem::path& folder) const {
    std::vector<std::shared_ptr<coreml::MLModel>> loaded;
    // Results are pushed in step with the list, so loaded[i] belongs to models[i]; a throw
    // part-way hands back none.
    for (const Model& model : models) {
        std::error_code error;
        const auto compiled = folder / (model.name + ".mlmodelc");
        const auto package = folder / (model.name + ".mlpackage");
        if (std::filesystem::exists(compiled, error)) {
            loaded.push_back(coreml::MLModel::load(compiled, model.configuration));
        } else if (std::filesystem::exists(package, error)) {
            loaded.push_back(coreml::MLModel::load(coreml::MLModel::compileModel(package), model.configuration));
        } else {
            // The callback must return a non-null pointer, because rethrow_exception requires one.
            if (modelNotFound) std::rethrow_exception(modelNotFound(model.name));
            throw std::runtime_error("model not found: " + model.name);
        }
    }
    logger.info(loadedText);
    return loaded;
}

}  // namespace vocalith

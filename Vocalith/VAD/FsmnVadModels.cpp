#include "Vocalith/VAD/FsmnVadModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <system_error>

namespace vocalith {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("FsmnVadModels");
    return instance;
}

std::filesystem::path modelFolder(const std::filesystem::path& root) {
    std::string name(vocalith::name(Repo::fsmnVad));
    const std::string suffix = "-coreml";
    if (name.ends_with(suffix)) name.erase(name.size() - suffix.size());
    return root / name;
}

}  // namespace

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path FsmnVadModels::modelsRootDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

std::filesystem::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const auto root = modelsRootDirectory();
    const auto folder = modelFolder(root);
    if (force) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading FSMN-VAD models from HuggingFace...");
    ModelHub::download(Repo::fsmnVad, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    return folder;
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(folder / std::string(ModelNames::FsmnVad::preprocessorFile), error) &&
           std::filesystem::exists(folder / std::string(ModelNames::FsmnVad::scorerFile), error);
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    coreml::MLModelConfiguration neural;
    neural.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    FsmnVadModels models;
    models.preprocessor = loadModel(std::string(ModelNames::FsmnVad::preprocessor), folder, cpu);
    models.scorer = loadModel(std::string(ModelNames::FsmnVad::scorer), folder, neural);
    logger().info("Loaded FSMN-VAD models");
    return models;
}

std::shared_ptr<coreml::MLModel> FsmnVadModels::loadModel(const std::string& name, const std::filesystem::path& folder,
                                                          const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const auto compiled = folder / (name + ".mlmodelc");
    if (std::filesystem::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    const auto package = folder / (name + ".mlpackage");
    if (std::filesystem::exists(package, error))
        return coreml::MLModel::load(coreml::MLModel::compileModel(package), configuration);
    throw ASRError::processingFailed("FSMN-VAD model not found: " + name);
}

}  // namespace vocalith

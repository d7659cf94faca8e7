/*
 * Builds the pair of segmentation and embedding models that the diarizer needs. The repository
 * routes all end in download, which fills in a default folder and configuration, has the model hub
 * load the required files and passes its map to fromLoadedModels for checking. The overload taking
 * two paths bypasses the hub and loads each bundle directly. Both routes record how long the work
 * took, and that figure later appears as the compilation time in the diarizer's timings.
 */
#include "Vocalith/Diarizer/DiarizerModels.hpp"

#include "Vocalith/Diarizer/DiarizerError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

namespace vocalith {
namespace {

// A function-local static is built on first use and, by the language rules, just once even with
// several threads. It therefore does not depend on the order in which globals are initialized.
const AppLogger& diarizerModelsLogger() {
    static const AppLogger instance("DiarizerModels");
    return instance;
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    const bool ci = std::getenv("CI") != nullptr;
    return MLModelConfigurationUtils::defaultConfiguration(ci ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                              : coreml::MLComputeUnits::all);
}

DiarizerModels DiarizerModels::fromLoadedModels(const std::map<std::string, std::shared_ptr<coreml::MLModel>>& models,
                                                double compilationDuration) {
    const auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
    const auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
    // A name mapped to a null pointer counts as missing, so a set returned from here holds two
    // non-null models.
    if (segmentation == models.end() || !segmentation->second || embedding == models.end() || !embedding->second)
        throw DiarizerError::modelDownloadFailed();
    return DiarizerModels{segmentation->second, embedding->second, compilationDuration};
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    diarizerModelsLogger().info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // The hub is given this folder's parent, so the path should name the repository folder without
    // a trailing slash: parent_path turns "models/x" into "models", but "models/x/" into
    // "models/x".
    const std::filesystem::path folder = to ? *to : defaultModelsDirectory();
    const coreml::MLModelConfiguration settings = configuration ? *configuration : defaultConfiguration();
    // These names must include the two files that fromLoadedModels looks up, or it throws even
    // after a successful load.
    const auto& names = requiredModelNames();
    auto models =
        ModelHub::loadModels(Repo::diarizer, std::vector<std::string>(names.begin(), names.end()), folder.parent_path(),
                             settings.computeUnits, std::nullopt, DownloadConfig::defaults(), progressHandler);
    return fromLoadedModels(models, secondsSince(start));
}

// Makes no check of its own for files already present; it forwards to download, and what gets
// fetched is up to the hub.
DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& to,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler) {
    return download(to, configuration, progressHandler);
}

// Goes through the hub as download does, so it can raise the same errors. An absent folder means
// the default one in both.
DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler) {
    return download(from ? *from : defaultModelsDirectory(), configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
    diarizerModelsLogger().info("Loading predownloaded models");
    const coreml::MLModelConfiguration settings = configuration ? *configuration : defaultConfiguration();
    // Started after the settings are resolved, so the duration covers the two loads, which run one
    // after the other.
    const auto start = std::chrono::steady_clock::now();
    auto segmentation = coreml::MLModel::load(localSegmentationModel, settings);
    auto embedding = coreml::MLModel::load(localEmbeddingModel, settings);
    return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace vocalith

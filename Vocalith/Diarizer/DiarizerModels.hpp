#pragma once
// The chunked diarizer's loaded model set: speaker segmentation and speaker embedding, fetched
// from the diarizer repository through the model hub or loaded from two local compiled bundles.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vocalith {

struct DiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    // Wall time from the start of fetching or loading until both models were loaded.
    double compilationDuration = 0;

    static const std::set<std::string>& requiredModelNames();

    // `to` is the repository folder (the default one when absent); the hub gets its parent and
    // only the configuration's compute units. Hub errors pass through; a result without both
    // models raises DiarizerError::modelDownloadFailed.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {});
    static std::filesystem::path defaultModelsDirectory();
    // Loads two compiled bundles; load errors pass through.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
    // CPU and Neural Engine when the environment holds "CI" (any value), else all compute units;
    // low-precision GPU accumulation allowed.
    static coreml::MLModelConfiguration defaultConfiguration();

    // The set taken from the hub's map of file name to model; raises modelDownloadFailed when
    // either model is missing.
    static DiarizerModels fromLoadedModels(const std::map<std::string, std::shared_ptr<coreml::MLModel>>& models,
                                           double compilationDuration);
};

}  // namespace vocalith

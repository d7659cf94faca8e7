#pragma once
// The FSMN detector's two models: the feature preprocessor (CPU only) and the frame scorer (CPU
// and Neural Engine), fetched through the model hub into "fsmn-vad" under the models root and
// loaded from that folder.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>

namespace vocalith {

struct FsmnVadModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> scorer;

    // download(force: false), then load.
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    // The model folder. With `force` it is deleted and fetched again; otherwise a folder holding
    // both bundles is returned as it is. Hub errors pass through.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
    // Throws ASRError::processingFailed ("FSMN-VAD model not found: <name>") when a model has
    // neither a compiled bundle nor a package; load and compile errors pass through.
    static FsmnVadModels load(const std::filesystem::path& folder);
    static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace vocalith

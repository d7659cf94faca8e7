/*
 * Fetches, checks and loads the two CAM++ models by handing each request to one shared
 * ModelFolderLoader, which holds the repository, bundle names, compute units and log texts. A
 * caller that starts from nothing goes through download, which yields a folder, and then load,
 * which turns that folder into a CampPlusModels.
 */
#include "Vocalith/Speaker/CampPlusModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelFolderLoader.hpp"

namespace vocalith {
namespace {

// Both objects are function-local statics, so they are built once, on first use, even when several
// threads arrive together. The logger comes first because the lambda that builds the loader reads
// it.
const ModelFolderLoader& loader() {
    static const AppLogger logger("CampPlusModels");
    static const ModelFolderLoader instance = [] {
        coreml::MLModelConfiguration cpu;
        cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
        coreml::MLModelConfiguration gpu;
        gpu.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
        return ModelFolderLoader{
            .repo = Repo::campPlus,
            .logger = logger,
            .bundleFiles = {std::string(ModelNames::CampPlus::preprocessorFile),
                            std::string(ModelNames::CampPlus::modelFile)},
            .models = {{std::string(ModelNames::CampPlus::preprocessor), cpu},
                       {std::string(ModelNames::CampPlus::model), gpu}},
            .presentText = "CAM++ models already present at: ",
            .downloadingText = "Downloading CAM++ models from HuggingFace...",
            .loadedText = "Loaded CAM++ speaker-embedding models",
            .modelNotFound =
                [](const std::string& name) {
                    return std::make_exception_ptr(ASRError::processingFailed("CAM++ model not found: " + name));
                },
        };
    }();
    return instance;
}

}  // namespace

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    return loader().download(force, progressHandler);
}

bool CampPlusModels::modelsExist(const std::filesystem::path& folder) { return loader().modelsExist(folder); }

CampPlusModels CampPlusModels::load(const std::filesystem::path& folder) {
    auto loaded = loader().load(folder);
    // The indices rest on the order of the .models list in loader(): preprocessor at 0, embedding
    // model at 1. Reordering that list without changing this line would swap the two fields.
    return CampPlusModels{std::move(loaded[0]), std::move(loaded[1])};
}

}  // namespace vocalith

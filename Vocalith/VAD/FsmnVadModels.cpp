/*
 * Describes the two FSMN models to a shared ModelFolderLoader and forwards downloading, checking
 * and loading to it. The usual path is download, which gives a folder, then load, which turns that
 * folder into the pair of models; downloadAndLoad does both. File names, compute units and log
 * texts are set once, in loader().
 */
#include "Vocalith/VAD/FsmnVadModels.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelFolderLoader.hpp"

namespace vocalith {
namespace {

// Built on the first call and kept for the process; C++ makes this initialisation of local statics
// thread-safe.
const ModelFolderLoader& loader() {
    static const AppLogger logger("FsmnVadModels");
    static const ModelFolderLoader instance = [] {
        // The preprocessor is kept on the CPU, while the scorer may also use the Neural Engine.
        coreml::MLModelConfiguration cpu;
        cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
        coreml::MLModelConfiguration neural;
        neural.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        return ModelFolderLoader{
            .repo = Repo::fsmnVad,
            .logger = logger,
            .bundleFiles = {std::string(ModelNames::FsmnVad::preprocessorFile),
                            std::string(ModelNames::FsmnVad::scorerFile)},
            .models = {{std::string(ModelNames::FsmnVad::preprocessor), cpu},
                       {std::string(ModelNames::FsmnVad::scorer), neural}},
            .presentText = "FSMN-VAD models already present at: ",
            .downloadingText = "Downloading FSMN-VAD models from HuggingFace...",
            .loadedText = "Loaded FSMN-VAD models",
            .modelNotFound =
                [](const std::string& name) {
                    // Handed back as an exception_ptr, not thrown here.
                    return std::make_exception_ptr(ASRError::processingFailed("FSMN-VAD model not found: " + name));
                },
        };
    }();
    return instance;
}

}  // namespace

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

std::filesystem::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    return loader().download(force, progressHandler);
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) { return loader().modelsExist(folder); }

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
    auto loaded = loader().load(folder);
    // Taken by position, so the models list in loader() must keep the preprocessor first and the
    // scorer second.
    return FsmnVadModels{std::move(loaded[0]), std::move(loaded[1])};
}

}  // namespace vocalith

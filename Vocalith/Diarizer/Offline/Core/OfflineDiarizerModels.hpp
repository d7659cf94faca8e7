#pragma once
// The offline pipeline's loaded model set: segmentation, filter bank, speaker embedding and PLDA
// rho projection from the "offline" variant of the diarizer repository, and the PLDA psi vector.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

struct OfflineDiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    std::vector<double> pldaPsi;
    // Seconds of the whole load: both hub calls and the psi read.
    double compilationDuration = 0;

    // The models root (not the repository folder).
    static std::filesystem::path defaultModelsDirectory();

    // `from` is the models root (the default one when absent); only the configuration's compute
    // units are used, and the filter bank always runs on the CPU. Hub, file and JSON errors pass
    // through; a model the hub did not return raises modelNotLoaded; the psi file's own problems
    // raise processingFailed.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {});

    // ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine", else ".unknown".
    static std::string computeUnitsName(coreml::MLComputeUnits units);

    // The psi vector of the first existing "plda-parameters.json" among the candidates under the root.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace vocalith

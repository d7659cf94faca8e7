#pragma once
// The offline pipeline's loaded model set: segmentation, filter bank, speaker embedding and PLDA
// rho projection from the "offline" variant of the diarizer repository, and the PLDA psi vector.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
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

    // Element operations one prediction of the four models may take. The largest need is the
    // segmentation model's batch: 32 windows of 10 s (160,000 samples, 589 frames) through a
    // SincNet front end (80 filters of 251 taps every 10 samples, then two convolutions of 60
    // channels over 5 frames, 4.8e8 multiply-adds) and four bidirectional LSTM layers of 128 units
    // (1.4e6 a frame, 8.1e8), 1.3e9 a window and 4.2e10 for the batch. The embedding model takes one
    // window's filter bank (80 bands by 998 frames) through a ResNet34 of 32 to 256 channels, 2.4e10;
    // the filter bank (400-sample frames through a DFT of 257 bins and 80 mel bands) 2.3e8; the PLDA
    // projection of 32 embeddings (256 to 128 values) a few million. A hundred times the batch.
    static constexpr int64_t maxElementOperations = 4'200'000'000'000;

    // The models root (not the repository folder).
    static std::filesystem::path defaultModelsDirectory();

    // `from` is the models root (the default one when absent); of the configuration only the compute
    // units are used, and a cap on a prediction's work below maxElementOperations (which every model
    // has otherwise); the filter bank always runs on the CPU. Hub, file and JSON errors pass through;
    // a model the hub did not return raises modelNotLoaded; the psi file's own problems raise
    // processingFailed.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {});

    // ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine", else ".unknown".
    static std::string computeUnitsName(coreml::MLComputeUnits units);

    // The psi vector of the first existing "plda-parameters.json" among the candidates under the root.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace vocalith

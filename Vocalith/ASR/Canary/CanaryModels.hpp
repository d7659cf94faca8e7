#pragma once
// The Canary model set: preprocessor, encoder, decoder and projection bundles and the vocabulary,
// fetched through the model hub into "canary-1b-v2" under the models root. The precision picks
// the encoder and decoder files and is the hub's download variant.
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vocalith {

struct CanaryModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> projection;
    Tokenizer tokenizer;

    // download(force: false), then load.
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});
    // The Canary folder. A complete folder is returned as it is unless `force`, which deletes it
    // (failures ignored) and fetches again. Hub errors pass through.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads the four models in order, then "vocab.json". Throws ASRError::processingFailed
    // ("Canary model not found: <name>") for a model with neither bundle nor package; load,
    // compile and vocabulary errors pass through.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);
    // Every required file of the precision is there and complete: an interrupted download is
    // fetched again rather than failing at every load.
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);

    // "Encoder" or "Decoder" followed by the precision's suffix.
    static std::string encoderName(CanaryPrecision precision);
    static std::string decoderName(CanaryPrecision precision);
    // CPU only for int8, else CPU and Neural Engine.
    static coreml::MLComputeUnits encoderDecoderComputeUnits(CanaryPrecision precision);
    static std::filesystem::path modelsRootDirectory();
    static std::filesystem::path canaryDirectory();

private:
    static std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                      const coreml::MLModelConfiguration& configuration);
};

}  // namespace vocalith

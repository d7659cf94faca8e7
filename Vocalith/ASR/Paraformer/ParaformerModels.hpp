#pragma once
// The Paraformer model set: preprocessor (CPU only), encoder, weight predictor and decoder (CPU
// and Neural Engine) and the vocabulary, kept in "paraformer-large-zh" under the models root.
// Failures: ASRError::processingFailed for a missing model or an unparsable vocabulary; errors
// of the model runtime, the file system and downloads pass through unchanged.
#include "Vocalith/ASR/Paraformer/BatchModelFolder.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace vocalith {

struct ParaformerModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> cifAlphas;
    std::shared_ptr<coreml::MLModel> decoder;
    BatchModelFolder::Vocabulary vocabulary;

    // Fetches what the cache lacks (both precisions: the catalogue names no variant) and loads,
    // clearing and fetching once more when loading fails for the cache's sake.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                            const DownloadProgressHandler& progressHandler = {});
    static std::filesystem::path download(ParaformerPrecision precision = ParaformerPrecision::fp16, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);

    static std::set<std::string> requiredFiles(ParaformerPrecision precision);
};

}  // namespace vocalith

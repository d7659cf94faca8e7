#pragma once
// The SenseVoice model set: preprocessor (CPU only), one encoder of the chosen precision (all
// compute units for fp32, CPU and Neural Engine otherwise) and the vocabulary, kept in
// "sensevoice-small" under the models root. Failures as for the Paraformer model set.
#include "Vocalith/ASR/Paraformer/BatchModelFolder.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace vocalith {

struct SenseVoiceModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    BatchModelFolder::Vocabulary vocabulary;

    // Fetches what the cache lacks (only this precision's encoder) and loads, clearing and
    // fetching once more when loading fails for the cache's sake.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                            const DownloadProgressHandler& progressHandler = {});
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
                                          bool force = false, const DownloadProgressHandler& progressHandler = {});
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
};

}  // namespace vocalith

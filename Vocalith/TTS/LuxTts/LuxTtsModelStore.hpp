#pragma once
// The LuxTTS models of one variant: the text encoder, the flow-matching decoder and the tokenizer,
// opened by loadIfNeeded(), and the vocoder of each length bucket, opened the first time a pass
// needs it and kept until unload(). Any thread may call it; loads run one at a time, so a vocoder
// is opened at most once, and the getters never wait for a download.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

class LuxTtsModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;

    // Loads nothing. `directory` is the models root (none: the synthesis cache's); the override,
    // when given, replaces every model's compute units.
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
    LuxTtsModelStore(const LuxTtsModelStore&) = delete;
    LuxTtsModelStore& operator=(const LuxTtsModelStore&) = delete;

    const std::string& variant() const { return variant_; }

    // Returns at once when the text encoder is loaded; else makes sure the files are there, then
    // opens the encoder, the decoder and the tokenizer in that order. What opened before a failure
    // stays. The downloader's errors, LuxTtsError::modelFileNotFound, corruptedModel, tokenizerFailed.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});
    // The loaded models and tokenizer, or LuxTtsError::notInitialized.
    Model textEncoder() const;
    Model fmDecoder() const;
    LuxTtsTokenizer tokenizer() const;
    // The vocoder of a bucket (282; any other value is the 555 one), opened on first request.
    // notInitialized before any repository folder is known; the open's errors.
    Model vocoder(int bucket);
    // Drops the models and the tokenizer; the repository folder stays known.
    void unload();

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    const coreml::MLModelConfiguration& configuration) const;

    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;

    // Held through a whole load (download included); fields_ guards the fields alone.
    std::mutex loading_;
    mutable std::mutex fields_;
    std::optional<std::filesystem::path> repoDirectory_;
    Model textEncoderModel_;
    Model fmDecoderModel_;
    std::map<int, Model> vocoderModels_;
    std::optional<LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace vocalith

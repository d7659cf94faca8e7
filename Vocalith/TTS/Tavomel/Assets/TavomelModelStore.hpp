#pragma once
// The Tavomel text and acoustic models of one version and precision, and the phoneme vocabulary
// beside them, found in (or fetched into) the models root and opened with the caller's compute
// units. Compute units that include the GPU are refused before anything is fetched: the models'
// LSTMs abort there. Any thread may call it: a lock guards the fields, never a download or a model
// open (two first loads may both open the models; the later assignment of each wins).
#include "Vocalith/TTS/Tavomel/TavomelConstants.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vocalith {

class KokoroAneVocab;

class TavomelModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    struct Models {
        Model text;
        Model acoustic;
    };

    // Loads nothing. `directory` is the models root (none: the synthesis cache's "Models").
    TavomelModelStore(TavomelVersion version, TavomelVariant variant, std::optional<std::filesystem::path> directory,
                      coreml::MLComputeUnits computeUnits);
    TavomelModelStore(const TavomelModelStore&) = delete;
    TavomelModelStore& operator=(const TavomelModelStore&) = delete;

    TavomelVersion version() const { return version_; }
    TavomelVariant variant() const { return variant_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

    // Returns at once when both models and the vocabulary are held, whatever the compute units.
    // TavomelError: unsupportedComputeUnits ("cpuAndGPU", "all", "unknown") before any request,
    // downloadFailed, modelFileNotFound (a bundle, or "vocab.json: …"), corruptedModel; the
    // default root's file-system errors unchanged; a stop request during the download as
    // platform::CancellationError. What loaded before a failure stays.
    void loadIfNeeded(std::stop_token stop = {});
    // Both models, or TavomelError::notInitialized unless both are held.
    Models models() const;
    // The vocabulary, or TavomelError::notInitialized.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // Drops both models and the vocabulary; the files stay.
    void unload();

    // The model folder under the root, fetched from the hub unless every file in it is complete (a
    // bundle with a ".partial" part or without its layout counts as missing). It is not looked at
    // again after the download: the loading steps report what is still missing.
    std::filesystem::path ensureModels(std::stop_token stop = {}) const;
    // TtsCacheDirectory::ensure() / "Models", made when missing.
    static std::filesystem::path defaultCacheRoot();
    // "cpuOnly", "cpuAndGPU", "all", else "cpuAndNeuralEngine".
    static std::string computeUnitsName(coreml::MLComputeUnits units);

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    const TavomelVersion version_;
    const TavomelVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    Model textModel_;
    Model acousticModel_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
};

}  // namespace vocalith

#pragma once
// The Verdane models of one variant: the encoder, opened by loadIfNeeded(), and the synthesizer of
// each frame bucket, opened the first time a chunk needs it and kept until unload(). Any thread may
// call it: a lock guards the fields, never a download or a model open (two first requests for one
// bucket may both open it; the first one kept serves both).
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

class VerdaneModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    struct Bucket {
        Model model;
        int bucket = 0;
    };

    // Loads nothing. `directory` is the models root (none: the synthesis cache's).
    VerdaneModelStore(VerdaneVariant variant, std::optional<std::filesystem::path> directory,
                      coreml::MLComputeUnits computeUnits);
    VerdaneModelStore(const VerdaneModelStore&) = delete;
    VerdaneModelStore& operator=(const VerdaneModelStore&) = delete;

    VerdaneVariant variant() const { return variant_; }

    // Returns at once when the encoder is loaded; else makes sure the files are there and opens the
    // encoder. The downloader's errors, VerdaneError::modelFileNotFound and corruptedModel.
    void loadIfNeeded();
    // The encoder, or VerdaneError::notInitialized.
    Model encoder() const;
    // The synthesizer of the smallest bucket holding `frames`. durationOverflow beyond 2048,
    // notInitialized before any model folder is known, and the open's errors.
    Bucket synthesizer(std::int64_t frames);
    // The smallest bucket holding `frames`, or VerdaneError::durationOverflow.
    static int bucketFor(std::int64_t frames);
    // Drops every model; the model folder stays known.
    void unload();

private:
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    const VerdaneVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    Model encoderModel_;
    std::map<int, Model> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace vocalith

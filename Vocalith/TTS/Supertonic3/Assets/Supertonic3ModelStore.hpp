#pragma once
// The Supertonic-3 engine's compiled models and configuration: the text encoder, duration
// predictor and vocoder, and one vector estimator for the dynamic variants, loaded by
// loadIfNeeded(); the Neural-Engine vector estimators one length bucket at a time on first use.
// Any thread may call it: fields change under a lock, downloads and loads run outside it, and
// callers keep the models they were handed for as long as they run them.
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

class Supertonic3ModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    // Seconds on a monotonic clock, for the load-time log line.
    using Clock = std::function<double()>;

    struct VectorEstimatorChoice {
        Model model;
        std::int64_t paddedLength = 0;
    };

    // Loads nothing. `directory` is the models root (none: the downloader's default).
    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator, Clock clock = {});
    Supertonic3ModelStore(const Supertonic3ModelStore&) = delete;
    Supertonic3ModelStore& operator=(const Supertonic3ModelStore&) = delete;

    // Returns at once when loaded; otherwise makes sure the variant's files are on disk, reads
    // "tts.json" (a broken or absurd one is logged and replaced by the defaults) and loads the
    // models. A load that fails drops what it loaded, so that the next call loads again. Throws
    // the downloader's errors, modelFileNotFound and corruptedModel.
    void loadIfNeeded();

    // The loaded model, or Supertonic3Error::notInitialized.
    Model textEncoder() const;
    Model durationPredictor() const;
    Model vocoder() const;

    // The vector estimator for a latent of `latentLength` frames and the length to pad it to: the
    // loaded model and L for the dynamic variants; the smallest bucket of 128, 256, 512 holding L,
    // loaded on first use, for the bucketed one (inferenceFailed "vector_estimator" beyond 512).
    VectorEstimatorChoice vectorEstimator(std::int64_t latentLength);

    // notInitialized before loadIfNeeded set the folder.
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    Supertonic3Config config() const;
    coreml::MLComputeUnits computeUnits() const { return computeUnits_; }

    // Drops every model; the folder and configuration stay.
    void unload();

private:
    Model loaded(const Model Supertonic3ModelStore::*field) const;
    Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                    coreml::MLComputeUnits units) const;
    void readConfig(const std::filesystem::path& folder);

    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;
    const Clock clock_;

    std::mutex loadMutex_;        // one loadIfNeeded at a time
    std::mutex bucketLoadMutex_;  // one bucket load at a time, so each bucket loads once
    mutable std::mutex mutex_;
    Model textEncoderModel_;
    Model durationPredictorModel_;
    Model vocoderModel_;
    Model vectorEstimatorModel_;
    std::map<std::int64_t, Model> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    Supertonic3Config config_;
};

}  // namespace vocalith

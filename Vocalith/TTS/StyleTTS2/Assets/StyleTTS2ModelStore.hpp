#pragma once
// The StyleTTS2 engine's compiled models: the eight default stage models, each on the compute units
// fixed for its stage, loaded once; and the BERT and diffusion-sampler models of a token-axis
// bucket (64, 128 or 256 tokens), fetched and loaded the first time an input of that length comes
// and kept until unload(). Any thread may call it: fields change under a lock, and downloads and
// loads run outside it (two first requests for one bucket may both load it; the later one stays).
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

class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    // Seconds on a monotonic clock, for the load-time log line.
    using Clock = std::function<double()>;

    // Loads nothing. `directory` is the models root (none: the downloader's default).
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                        Clock clock = {});
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // Returns at once when the eight default models are loaded; otherwise makes sure the default
    // files are on disk and loads the eight in order, keeping each as soon as it loads (a failed
    // load keeps those before the failure, and the next call loads the set again). Throws the
    // downloader's errors, StyleTTS2Error::modelFileNotFound and corruptedModel.
    void loadIfNeeded();

    // The loaded model, or StyleTTS2Error::notInitialized.
    Model textEncoder() const;
    Model bert() const;
    Model refEncoder() const;
    Model fusedDiffusionSampler() const;
    Model durationPredictor() const;
    Model fusedF0nHarSource() const;
    Model decoderPre() const;
    Model decoderUpsample() const;

    // The model for an input of `tokenCount` tokens: the default one up to 57 tokens, else the
    // bucket's, fetched and loaded on first use. notInitialized before loadIfNeeded,
    // noBucketAvailable beyond the largest bucket, and the downloader's and loader's errors.
    Model bertModel(long long tokenCount);
    Model samplerModel(long long tokenCount);

    // The smallest bucket holding `tokenCount` tokens; noBucketAvailable when none does.
    static int resolveBucket(long long tokenCount);

    // The repository folder, set by loadIfNeeded; notInitialized before.
    std::filesystem::path repoDir() const;

    // Drops every model; the repository folder stays known.
    void unload();

private:
    enum class BucketKind { bert, sampler };
    Model bucketModel(long long tokenCount, BucketKind kind);
    Model loaded(const Model StyleTTS2ModelStore::*field) const;
    std::optional<Model> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                   const coreml::MLModelConfiguration& config, bool required) const;
    coreml::MLComputeUnits unitsOr(coreml::MLComputeUnits wanted) const;

    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Clock clock_;

    std::mutex loadMutex_;  // one default-set load at a time
    mutable std::mutex mutex_;
    Model textEncoderModel_;
    Model bertModel_;
    Model refEncoderModel_;
    Model fusedDiffusionSamplerModel_;
    Model durationPredictorModel_;
    Model fusedF0nHarSourceModel_;
    Model decoderPreModel_;
    Model decoderUpsampleModel_;
    std::map<int, Model> bucketBertModels_;
    std::map<int, Model> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace vocalith

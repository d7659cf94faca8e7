#pragma once
// A loaded model: one function of a compiled bundle ("Name.mlmodelc/"). Only stand-in bundles,
// which describe themselves in "standin.json", run on this platform; a real compiled model fails
// to load with MLModelError::Kind::backendUnavailable. Every call is synchronous and thread-safe.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/MLState.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace coreml {

class MLModelAsset;
class LoadedBundle;
class Executor;

class MLModel {
public:
    // Loads the function that the configuration names (or the bundle's default function).
    // Throws MLModelError: io when the bundle cannot be read, backendUnavailable for a real
    // compiled model, parameters for an unknown function, generic for a malformed description,
    // one beyond the limits of standin/Bundle.hpp, or a simulated load failure.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle,
                                         const MLModelConfiguration& configuration = {});
    static std::shared_ptr<MLModel> load(const MLModelAsset& asset, const MLModelConfiguration& configuration = {});

    // Compiles a model source (a stand-in package folder) into "<stem>.mlmodelc" inside a new
    // temporary folder and returns the compiled bundle's path; the caller moves or deletes it.
    // Throws MLModelError: io for a package that holds links or anything but folders and regular
    // files, backendUnavailable for a real model.
    static std::filesystem::path compileModel(const std::filesystem::path& source);

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::string& functionName() const { return functionName_; }

    // Checks every declared input and output backing, runs the function and writes each array
    // output into its backing (returning that same array) or returns it as a new array. A
    // prediction refused for its inputs, backings or state changes no state and does not count
    // toward a simulated failure. Throws only MLModelError: featureType for an input, parameters
    // for a backing or state that does not fit, generic when the function fails.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction per provider, in order. Output backings cannot serve a batch.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(
        const std::vector<std::shared_ptr<const MLFeatureProvider>>& batch,
        const MLPredictionOptions& options = {}) const;

    // New zero-filled state buffers, shared by every function of this model's bundle.
    std::shared_ptr<MLState> makeState() const;

    // Only load() makes models; the constructor is public for std::make_shared.
    class Key {
        friend class MLModel;
        Key() = default;
    };
    MLModel(Key, std::shared_ptr<const LoadedBundle> bundle, std::string functionName,
            MLModelDescription description, MLModelConfiguration configuration, std::unique_ptr<Executor> executor);
    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

private:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options) const;
    std::shared_ptr<MLFeatureProvider> predictChecked(const MLFeatureProvider& input, MLState* state,
                                                      const MLPredictionOptions& options) const;

    std::shared_ptr<const LoadedBundle> bundle_;
    std::string functionName_;
    MLModelDescription description_;
    MLModelConfiguration configuration_;
    std::unique_ptr<Executor> executor_;
    mutable std::mutex mutex_;  // serialises the executor and the prediction count
    mutable int64_t predictionCount_ = 0;
};

// A bundle whose functions can be listed before any is loaded.
class MLModelAsset {
public:
    // Throws as MLModel::load does for an unreadable, real or malformed bundle.
    static MLModelAsset fromURL(const std::filesystem::path& bundle);

    std::vector<std::string> functionNames() const;
    const std::filesystem::path& url() const { return url_; }

private:
    friend class MLModel;
    std::filesystem::path url_;
    std::shared_ptr<const LoadedBundle> bundle_;
};

}  // namespace coreml

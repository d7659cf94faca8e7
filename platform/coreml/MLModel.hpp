#pragma once
// A loaded model: one function of a compiled bundle ("Name.mlmodelc/"). A bundle with "model.mil"
// is an ML program, interpreted on the CPU (runtime/); tests may install a backend of their own
// (LoadedBundle.hpp). Every other bundle (an older neural network, a pipeline) fails to load with
// MLModelError::Kind::backendUnavailable. The checks of inputs, backings and states, the input
// snapshots and the state staging below hold whatever the backend.
// Every call is synchronous and thread-safe; a prediction runs on the calling thread.
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/MLState.hpp"

#include <filesystem>
#include <map>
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
    // Loads the function that the configuration names (or the bundle's default function: the one
    // metadata.json names, else "main", else the first). Throws MLModelError: io when the bundle or
    // one of its files cannot be read or is no regular file; backendUnavailable for a bundle with
    // neither description nor program, or a program using an op, element type or opset this
    // runtime does not implement (naming it); parameters for an unknown function; generic for a
    // malformed program, weight file or metadata.json, one beyond the limits (runtime/Parser.hpp,
    // runtime/Tensor.hpp); as another installed backend's bundle says of itself.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& bundle,
                                         const MLModelConfiguration& configuration = {});
    static std::shared_ptr<MLModel> load(const MLModelAsset& asset, const MLModelConfiguration& configuration = {});

    // Compiles a model source into "<stem>.mlmodelc" inside a new temporary folder and returns the
    // compiled bundle's path; the caller moves or deletes it. A model package ("Name.mlpackage/")
    // of an ML program becomes a program bundle (runtime/Package.hpp); a package holding an
    // installed test backend's marker is that backend's to compile. Throws MLModelError:
    // backendUnavailable for a source that is no folder, and as runtime/Package.hpp says for a
    // model package.
    static std::filesystem::path compileModel(const std::filesystem::path& source);

    const MLModelDescription& modelDescription() const { return description_; }
    const MLModelConfiguration& configuration() const { return configuration_; }
    const std::string& functionName() const { return functionName_; }

    // Checks every declared input and output backing, runs the function and writes each array
    // output into its backing (returning that same array) or returns it as a new array. A
    // prediction refused for its inputs, backings or state changes no state and runs nothing.
    // Throws only MLModelError: featureType for an input (also inputs with enumerated shapes that
    // use different indices of their lists), parameters for a backing or state that does not fit,
    // generic when the executor refuses the backings or the function fails (an op's shape
    // contradicting the program, a tensor beyond the caps, an integer division by zero: the message
    // names the op, its `name` and line), predictionCancelled when the options' stop was requested
    // before it ended. A failed prediction leaves the state as it was.
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                  const MLPredictionOptions& options = {}) const;
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                  const MLPredictionOptions& options = {}) const;
    // One prediction per provider, in order. Output backings cannot serve a batch.
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(
        const std::vector<std::shared_ptr<const MLFeatureProvider>>& batch,
        const MLPredictionOptions& options = {}) const;

    // New zero-filled state buffers (fp16 for a program), shared by every function of this model's
    // bundle: one object holds the states of all of them. Throws MLModelError (generic) when they
    // cannot be allocated.
    std::shared_ptr<MLState> makeState() const;

    // Only load() makes models; the constructor is public for std::make_shared.
    class Key {
        friend class MLModel;
        Key() = default;
    };
    MLModel(Key, std::shared_ptr<const LoadedBundle> bundle, std::string functionName, MLModelDescription description,
            MLModelConfiguration configuration, std::unique_ptr<Executor> executor);
    ~MLModel();
    MLModel(const MLModel&) = delete;
    MLModel& operator=(const MLModel&) = delete;

private:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                               const MLPredictionOptions& options) const;
    std::shared_ptr<MLState> makeStateBuffers() const;
    std::shared_ptr<MLFeatureProvider> predictChecked(const MLFeatureProvider& input, MLState* state,
                                                      const MLPredictionOptions& options) const;

    struct Scratch;

    std::shared_ptr<const LoadedBundle> bundle_;
    std::string functionName_;
    MLModelDescription description_;
    MLModelConfiguration configuration_;
    std::unique_ptr<Executor> executor_;
    mutable std::mutex mutex_;  // serialises predictions: the executor and the scratch
    // The maps and lists of a prediction, kept between predictions (under mutex_) so that a prediction
    // after the first makes none of their entries anew; and where results come back to once let go.
    std::unique_ptr<Scratch> scratch_;
};

// A bundle whose functions can be listed before any is loaded.
class MLModelAsset {
public:
    // Throws as MLModel::load does for an unreadable, real or malformed bundle.
    static MLModelAsset fromURL(const std::filesystem::path& bundle);

    // The functions of a program in program order when it holds more than one, else none (as the
    // platform lists them); a test backend's as it lists them.
    std::vector<std::string> functionNames() const;
    const std::filesystem::path& url() const { return url_; }

private:
    friend class MLModel;
    std::filesystem::path url_;
    std::shared_ptr<const LoadedBundle> bundle_;
};

}  // namespace coreml

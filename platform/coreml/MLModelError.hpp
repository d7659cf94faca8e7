#pragma once
// Failures of model loading, compilation and prediction.
#include <stdexcept>
#include <string>

namespace coreml {

class MLModelError : public std::runtime_error {
public:
    enum class Kind {
        generic,
        featureType,  // an input is missing, of the wrong type or outside its shape constraint
        io,           // a bundle cannot be read
        parameters,   // a configuration, option or state does not fit the model
        // No ML program (an older neural network, a pipeline), or one this runtime cannot run.
        backendUnavailable,
        // The caller's stop (MLPredictionOptions::stop) ended the prediction; nothing changed.
        predictionCancelled,
        // Beyond what this process may hold or what the model's configuration lets one prediction do:
        // a limit of the machine or of the caller, not a broken bundle (fetching it again cannot help).
        resourceLimit,
    };

    MLModelError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace coreml

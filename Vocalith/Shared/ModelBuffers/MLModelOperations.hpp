#pragma once
// The prediction call the engines make on every model.
#include "platform/coreml/MLModel.hpp"

#include <memory>
#include <stop_token>

namespace vocalith {

// The model's output provider for these inputs and options; the model's error passes through
// unchanged.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options);

// The same with `stop` reaching into the prediction (MLPredictionOptions::stop), for an engine that
// honours a stop: a prediction it ends raises platform::CancellationError, as the engine's own checks
// between predictions do. Every other model error passes through unchanged.
std::shared_ptr<coreml::MLFeatureProvider> stoppablePrediction(const coreml::MLModel& model,
                                                               const coreml::MLFeatureProvider& from,
                                                               const std::stop_token& stop,
                                                               coreml::MLPredictionOptions options = {});
std::shared_ptr<coreml::MLFeatureProvider> stoppablePrediction(const coreml::MLModel& model,
                                                               const coreml::MLFeatureProvider& from,
                                                               coreml::MLState& state, const std::stop_token& stop,
                                                               coreml::MLPredictionOptions options = {});

}  // namespace vocalith

#pragma once
// The prediction call the engines make on every model.
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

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
std::vector<std::shared_ptr<coreml::MLFeatureProvider>> stoppablePredictions(
    const coreml::MLModel& model, const std::vector<std::shared_ptr<const coreml::MLFeatureProvider>>& batch,
    const std::stop_token& stop);

// `configuration` with its cap on the element operations of one prediction lowered to
// `maximumElementOperations`, an engine's figure from what its largest model needs at full size; a lower
// cap the caller set stays.
coreml::MLModelConfiguration withWorkCap(coreml::MLModelConfiguration configuration,
                                         std::int64_t maximumElementOperations);

}  // namespace vocalith

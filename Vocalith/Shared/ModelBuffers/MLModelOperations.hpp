#pragma once
// The prediction call the engines make on every model.
#include "platform/coreml/MLModel.hpp"

#include <memory>

namespace vocalith {

// The model's output provider for these inputs and options; the model's error passes through
// unchanged.
std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options);

}  // namespace vocalith

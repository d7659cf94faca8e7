#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"

namespace vocalith {

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options) {
    return model.prediction(from, options);
}

}  // namespace vocalith

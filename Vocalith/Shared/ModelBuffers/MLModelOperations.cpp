#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"

#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace vocalith {

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options) {
    return model.prediction(from, options);
}

namespace {

template <class Predict>
std::shared_ptr<coreml::MLFeatureProvider> stopping(const Predict& predict) {
    try {
        return predict();
    } catch (const coreml::MLModelError& error) {
        if (error.kind() == coreml::MLModelError::Kind::predictionCancelled) throw platform::CancellationError();
        throw;
    }
}

}  // namespace

std::shared_ptr<coreml::MLFeatureProvider> stoppablePrediction(const coreml::MLModel& model,
                                                               const coreml::MLFeatureProvider& from,
                                                               const std::stop_token& stop,
                                                               coreml::MLPredictionOptions options) {
    options.stop = stop;
    return stopping([&] { return model.prediction(from, options); });
}

std::shared_ptr<coreml::MLFeatureProvider> stoppablePrediction(const coreml::MLModel& model,
                                                               const coreml::MLFeatureProvider& from,
                                                               coreml::MLState& state, const std::stop_token& stop,
                                                               coreml::MLPredictionOptions options) {
    options.stop = stop;
    return stopping([&] { return model.prediction(from, state, options); });
}

}  // namespace vocalith

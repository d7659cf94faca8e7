/*
 * Wraps model predictions so that engines can stop them and bound their work. The stoppable
 * variants put the caller's token into the options and run the model inside one shared helper,
 * which turns the model's cancelled error into the platform's cancellation. compatPrediction
 * bypasses that helper, and withWorkCap acts earlier, on a configuration.
 */
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"

#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>

namespace vocalith {

std::shared_ptr<coreml::MLFeatureProvider> compatPrediction(const coreml::MLModel& model,
                                                            const coreml::MLFeatureProvider& from,
                                                            const coreml::MLPredictionOptions& options) {
    return model.prediction(from, options);
}

namespace {

// Runs the callable and translates a single error kind, so callers need to catch just one
// cancellation type. The bare throw rethrows the original exception object; exceptions of other
// types are not caught here.
template <class Predict>
auto stopping(const Predict& predict) {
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
    // Replaces any token the caller had already set in the options, which are this function's own
    // copy.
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

// The whole batch shares one token and one call, so a cancellation raises for the batch and
// returns no partial results.
std::vector<std::shared_ptr<coreml::MLFeatureProvider>> stoppablePredictions(
    const coreml::MLModel& model, const std::vector<std::shared_ptr<const coreml::MLFeatureProvider>>& batch,
    const std::stop_token& stop) {
    coreml::MLPredictionOptions options;
    options.stop = stop;
    return stopping([&] { return model.predictions(batch, options); });
}

coreml::MLModelConfiguration withWorkCap(coreml::MLModelConfiguration configuration,
                                         std::int64_t maximumElementOperations) {
    // An unset cap takes the given maximum. With a maximum of 10, a caller's 20 becomes 10 and a
    // caller's 5 stays 5.
    configuration.maximumElementOperations =
        std::min(configuration.maximumElementOperations.value_or(maximumElementOperations), maximumElementOperations);
    return configuration;
}

}  // namespace vocalith

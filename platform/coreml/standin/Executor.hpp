#pragma once
// What runs a stand-in function. Executors are registered by kind; a bundle names the kind and
// its parameters for each function, and every loaded model gets its own executor. Runs of one
// executor never overlap.
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace coreml::standin {

struct Invocation {
    const std::string& functionName;
    const MLModelDescription& description;
    // Every declared input that was given. Arrays are dense, of the declared data type, and may
    // be the caller's own: read them, never write them.
    const std::map<std::string, MLFeatureValue>& inputs;
    // The state buffers when the prediction has a state, else null.
    std::map<std::string, std::shared_ptr<MLMultiArray>>* states;
};

class Executor {
public:
    virtual ~Executor() = default;
    // The outputs by name. Arrays may have any strides and may be inputs or state buffers; the
    // model checks them against the declared constraints and copies each once, into its backing
    // or into a new array of the declared data type where it cannot be handed out as it is.
    // Throw MLModelError to fail, before writing any state: a failed run must leave the states
    // as they were.
    virtual std::map<std::string, MLFeatureValue> run(const Invocation& invocation) = 0;
};

// Makes the executor of one loaded function; throws when the parameters do not fit.
using ExecutorFactory =
    std::function<std::unique_ptr<Executor>(const nlohmann::json& params, const MLModelDescription& description)>;

// Adds or replaces the factory of a kind. The built-in kinds are always registered.
void registerExecutor(const std::string& kind, ExecutorFactory factory);

// Throws MLModelError (generic) for an unknown kind or a factory that makes no executor; a
// factory's own exceptions pass through.
std::unique_ptr<Executor> makeExecutor(const std::string& kind, const nlohmann::json& params,
                                       const MLModelDescription& description);

}  // namespace coreml::standin

#pragma once
// What runs a stand-in function. Executors are registered by kind; a bundle names the kind and
// its parameters for each function, and every loaded model gets its own executor.
#include "platform/coreml/Executor.hpp"

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace coreml::standin {

// The stand-in's kits name the interface without the namespace.
using Invocation = coreml::Invocation;
using Executor = coreml::Executor;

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

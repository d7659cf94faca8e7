#pragma once
// How runtime code reports a fault before anything knows which model, function or op it concerns:
// the loader and the interpreter catch it and rethrow MLModelError with the model, the function,
// the op's type, its `name` and its line prefixed.
#include "platform/coreml/MLModelError.hpp"

#include <stdexcept>
#include <string>

namespace coreml::runtime {

class RuntimeFailure : public std::runtime_error {
public:
    RuntimeFailure(MLModelError::Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    MLModelError::Kind kind() const { return kind_; }

private:
    MLModelError::Kind kind_;
};

// A malformed program or a prediction that breaks a rule (generic).
[[noreturn]] void failMalformed(const std::string& message);
// A valid program whose load or prediction would go beyond a limit of this machine or of the model's
// configuration: memory the process may use, element operations (resourceLimit).
[[noreturn]] void failBeyondLimit(const std::string& message);
// Something valid this runtime does not implement: an op, an element type, an opset (backendUnavailable).
[[noreturn]] void failUnsupported(const std::string& message);

}  // namespace coreml::runtime

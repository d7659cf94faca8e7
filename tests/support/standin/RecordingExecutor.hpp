#pragma once
// A test's window on a built-in stand-in: the executor of `kind` with the same parameters, each call
// shown to `record` before it runs.
#include "tests/support/standin/Executor.hpp"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace coreml::standin {

class RecordingExecutor : public Executor {
public:
    RecordingExecutor(const std::string& kind, const nlohmann::json& params, const MLModelDescription& description,
                      std::function<void(const Invocation&)> record)
        : inner_(makeExecutor(kind, params, description)), record_(std::move(record)) {}

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        record_(invocation);
        return inner_->run(invocation);
    }

private:
    std::unique_ptr<Executor> inner_;
    std::function<void(const Invocation&)> record_;
};

}  // namespace coreml::standin

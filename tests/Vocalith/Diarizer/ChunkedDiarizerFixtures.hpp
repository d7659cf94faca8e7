#pragma once
// Shared by the chunked-diarizer tests: stand-in models loaded from a temporary folder, and a
// test kind that records the inputs of every run and answers with what the test wants.
#include "platform/coreml/MLModel.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/WriteBundle.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vocalith::testing {

// The inputs of each run of a recording kind, as dense doubles by name, and a responder.
class RecordingKind {
public:
    using Respond = std::function<std::map<std::string, coreml::MLFeatureValue>(const coreml::standin::Invocation&)>;

    // Registers `kind`; its runs are recorded here and answered by `respond`.
    RecordingKind(const std::string& kind, Respond respond) : state_(std::make_shared<State>()) {
        state_->respond = std::move(respond);
        coreml::standin::registerExecutor(kind,
                                          [state = state_](const nlohmann::json&, const coreml::MLModelDescription&) {
                                              return std::make_unique<Executor>(state);
                                          });
    }

    std::vector<std::map<std::string, std::vector<double>>> runs() const {
        std::lock_guard lock(state_->mutex);
        return state_->runs;
    }
    std::size_t runCount() const { return runs().size(); }

private:
    struct State {
        std::mutex mutex;
        Respond respond;
        std::vector<std::map<std::string, std::vector<double>>> runs;
    };
    class Executor : public coreml::standin::Executor {
    public:
        explicit Executor(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::map<std::string, coreml::MLFeatureValue> run(const coreml::standin::Invocation& invocation) override {
            std::map<std::string, std::vector<double>> inputs;
            for (const auto& [name, value] : invocation.inputs)
                if (const auto array = value.multiArrayValue()) {
                    auto& values = inputs[name];
                    for (int64_t i = 0; i < array->count(); ++i) values.push_back(array->valueAt(i));
                }
            {
                std::lock_guard lock(state_->mutex);
                state_->runs.push_back(std::move(inputs));
            }
            return state_->respond(invocation);
        }

    private:
        std::shared_ptr<State> state_;
    };
    std::shared_ptr<State> state_;
};

inline nlohmann::json arrayFeature(const std::string& name, std::vector<int64_t> shape,
                                   const std::string& type = "float32") {
    return {{"name", name}, {"dataType", type}, {"shape", shape}};
}

inline nlohmann::json standInBundle(nlohmann::json inputs, nlohmann::json outputs, const std::string& kind,
                                    nlohmann::json params = nlohmann::json::object()) {
    return {{"functions",
             {{{"name", "main"},
               {"inputs", std::move(inputs)},
               {"outputs", std::move(outputs)},
               {"executor", {{"kind", kind}, {"params", std::move(params)}}}}}}};
}

// Writes the description as `name` in the folder and loads it.
inline std::shared_ptr<coreml::MLModel> loadStandIn(const harness::TempFolder& folder, const std::string& name,
                                                    const nlohmann::json& description) {
    const auto bundle = folder / name;
    coreml::testing::writeBundle(bundle, description);
    return coreml::MLModel::load(bundle);
}

}  // namespace vocalith::testing

#pragma once
// Runs of a wrapped executor counted across the Pocket tests; the run numbered `at` calls `during`
// once it has computed, in the middle of that step on the thread that runs it, so a test can stop a
// session from inside a step whatever the reader is doing.
#include "platform/coreml/Executor.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace pockettest {

struct CountedRuns {
    std::mutex mutex;
    std::int64_t runs = 0;
    std::int64_t at = 0;
    std::function<void()> during;
};
inline CountedRuns& countedRuns() {
    static CountedRuns runs;
    return runs;
}
inline void onCountedRun(std::int64_t at, std::function<void()> during) {
    auto& runs = countedRuns();
    std::lock_guard lock(runs.mutex);
    runs.runs = 0;
    runs.at = at;
    runs.during = std::move(during);
}
inline std::int64_t countedRunCount() {
    auto& runs = countedRuns();
    std::lock_guard lock(runs.mutex);
    return runs.runs;
}

class CountedExecutor final : public coreml::Executor {
public:
    explicit CountedExecutor(std::unique_ptr<coreml::Executor> inner) : inner_(std::move(inner)) {}
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        auto out = inner_->run(invocation);
        counted();
        return out;
    }
    void runInto(const coreml::Invocation& invocation,
                 std::map<std::string, coreml::MLFeatureValue>& outputs) override {
        inner_->runInto(invocation, outputs);
        counted();
    }
    void admit(const std::map<std::string, coreml::MLFeatureValue>& inputs) const override { inner_->admit(inputs); }

private:
    static void counted() {
        std::function<void()> during;
        {
            auto& runs = countedRuns();
            std::lock_guard lock(runs.mutex);
            if (++runs.runs == runs.at) during = std::exchange(runs.during, nullptr);
        }
        if (during) during();
    }
    std::unique_ptr<coreml::Executor> inner_;
};

}  // namespace pockettest

#pragma once
// A seam inside the predictions of ML programs, for the rows that stop an engine from inside a long
// prediction and that hold an engine to its cap on a prediction's work. A program bundle holding the
// marker file kPredictionSeamMarker (markForPredictionSeam) is interpreted as any other, each of its
// runs passing the seam first:
// - with a declared work, a run whose model's configuration caps a prediction below it fails as the
//   runtime's budget does (MLModelError generic), before anything runs;
// - the run numbered `at` (counted over every marked bundle since arm) calls `during` on the
//   predicting thread and then stands for a prediction that would run for hours: it waits for the
//   stop its caller passed, as the interpreter looks at it between ops, and fails as a cancelled
//   prediction (MLModelError predictionCancelled) with its states untouched. A run given no stop, or
//   whose stop is not asked for within the deadline, fails as generic saying so, and the seam
//   records that the prediction was not stopped.
// Header only; every test executable that includes it installs the backend once.
#include "platform/coreml/Executor.hpp"
#include "platform/coreml/LoadedBundle.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline constexpr const char* kPredictionSeamMarker = "prediction-seam";

class PredictionSeam {
public:
    // What the marked runs have met since the last arm.
    struct Record {
        std::int64_t runs = 0;       // runs that passed the seam
        bool stoppedInside = false;  // the long run ended by its caller's stop
        bool ranUnstopped = false;   // the long run was given no stop, or its stop never came
        std::int64_t cap = 0;        // the cap the last run's model was loaded with
    };

    static PredictionSeam& shared() {
        static PredictionSeam seam;
        return seam;
    }

    // Counts runs from 0 again; the run numbered `at` (from 1; 0: none) calls `during` and waits for
    // its stop. `declaredWork`: what every run takes, none: nothing is declared.
    void arm(std::int64_t at, std::function<void()> during, std::optional<std::int64_t> declaredWork = std::nullopt) {
        std::lock_guard lock(mutex_);
        record_ = {};
        at_ = at;
        during_ = std::move(during);
        declaredWork_ = declaredWork;
    }
    void disarm() { arm(0, nullptr); }
    Record record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

    // Before the wrapped executor runs: throws as the runtime would.
    void pass(const coreml::Invocation& invocation) {
        std::function<void()> during;
        std::optional<std::int64_t> declared;
        {
            std::lock_guard lock(mutex_);
            ++record_.runs;
            record_.cap = invocation.maximumElementOperations;
            declared = declaredWork_;
            if (record_.runs == at_) during = std::exchange(during_, nullptr);
        }
        if (declared && *declared > invocation.maximumElementOperations)
            throw coreml::MLModelError(coreml::MLModelError::Kind::resourceLimit,
                                       "the ops of one prediction would take more than " +
                                           std::to_string(invocation.maximumElementOperations) + " element operations");
        if (!during) return;
        during();
        const bool stopped = waitForStop(invocation.stop);
        std::lock_guard lock(mutex_);
        if (!stopped) {
            record_.ranUnstopped = true;
            throw coreml::MLModelError(coreml::MLModelError::Kind::generic,
                                       "the prediction was not stopped: it would have run to its end");
        }
        record_.stoppedInside = true;
        throw coreml::MLModelError(coreml::MLModelError::Kind::predictionCancelled, "the prediction was cancelled");
    }

private:
    static bool waitForStop(const std::stop_token& stop) {
        if (!stop.stop_possible()) return false;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; });
        return stop.stop_requested();
    }

    mutable std::mutex mutex_;
    Record record_;
    std::int64_t at_ = 0;
    std::function<void()> during_;
    std::optional<std::int64_t> declaredWork_;
};

class PredictionSeamExecutor final : public coreml::Executor {
public:
    explicit PredictionSeamExecutor(std::unique_ptr<coreml::Executor> inner) : inner_(std::move(inner)) {}
    std::map<std::string, coreml::MLFeatureValue> run(const coreml::Invocation& invocation) override {
        PredictionSeam::shared().pass(invocation);
        return inner_->run(invocation);
    }
    void runInto(const coreml::Invocation& invocation,
                 std::map<std::string, coreml::MLFeatureValue>& outputs) override {
        PredictionSeam::shared().pass(invocation);
        inner_->runInto(invocation, outputs);
    }
    void admit(const std::map<std::string, coreml::MLFeatureValue>& inputs) const override { inner_->admit(inputs); }

private:
    std::unique_ptr<coreml::Executor> inner_;
};

// A program bundle whose executors `wrap` wraps: what a backend of test seams opens.
class WrappedProgramBundle final : public coreml::LoadedBundle {
public:
    using Wrap = std::function<std::unique_ptr<coreml::Executor>(std::unique_ptr<coreml::Executor>)>;
    WrappedProgramBundle(std::shared_ptr<const coreml::LoadedBundle> inner, Wrap wrap)
        : LoadedBundle(inner->path()), inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    std::vector<std::string> functionNames() const override { return inner_->functionNames(); }
    std::string defaultFunction() const override { return inner_->defaultFunction(); }
    bool hasFunction(const std::string& name) const override { return inner_->hasFunction(name); }
    coreml::MLModelDescription describe(const std::string& function) const override {
        return inner_->describe(function);
    }
    std::map<std::string, coreml::MLStateDescription> states() const override { return inner_->states(); }
    std::unique_ptr<coreml::Executor> makeExecutor(const std::string& function,
                                                   const coreml::MLModelDescription& description,
                                                   const coreml::MLModelConfiguration& configuration) const override {
        return wrap_(inner_->makeExecutor(function, description, configuration));
    }

private:
    std::shared_ptr<const coreml::LoadedBundle> inner_;
    Wrap wrap_;
};

// Installs the backend of program bundles holding `marker`, their executors wrapped by `wrap`.
inline void installWrappedProgramBackend(const std::string& marker, WrappedProgramBundle::Wrap wrap) {
    coreml::installBundleBackend(
        {marker,
         [wrap](const std::filesystem::path& bundle) -> std::shared_ptr<const coreml::LoadedBundle> {
             return std::make_shared<const WrappedProgramBundle>(coreml::openProgramBundle(bundle), wrap);
         },
         [](const std::filesystem::path& package) -> std::filesystem::path {
             throw std::logic_error("a wrapped program bundle is never compiled: " + package.string());
         }});
}

inline const bool predictionSeamInstalled = [] {
    installWrappedProgramBackend(kPredictionSeamMarker, [](std::unique_ptr<coreml::Executor> inner) {
        return std::make_unique<PredictionSeamExecutor>(std::move(inner));
    });
    return true;
}();

// Marks a program bundle folder: loaded from now on, its runs pass the seam.
inline void markForPredictionSeam(const std::filesystem::path& bundle) {
    std::ofstream(bundle / kPredictionSeamMarker).put('\n');
}

// Arms the seam for one test and disarms it when the test ends, whatever it throws.
class ArmedPredictionSeam {
public:
    ArmedPredictionSeam(std::int64_t at, std::function<void()> during,
                        std::optional<std::int64_t> declaredWork = std::nullopt) {
        PredictionSeam::shared().arm(at, std::move(during), declaredWork);
    }
    ~ArmedPredictionSeam() { PredictionSeam::shared().disarm(); }
    ArmedPredictionSeam(const ArmedPredictionSeam&) = delete;
    ArmedPredictionSeam& operator=(const ArmedPredictionSeam&) = delete;
    PredictionSeam::Record record() const { return PredictionSeam::shared().record(); }
};

}  // namespace testsupport

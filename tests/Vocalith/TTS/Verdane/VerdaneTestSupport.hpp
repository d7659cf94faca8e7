/*
 * Two scope guards for state that belongs to the whole process: the log level and sink in one, the
 * registry address, offline flag and retry sleeper in the other. Each sets what a test needs when
 * built and puts the state back when destroyed, so nested guards have to end in reverse order.
 * Copying is deleted because a copy's destructor would run the restoring a second time.
 */
#pragma once
// What the Verdane tests share: a capture of the log records and a hub on the loopback port that
// the model registry points at while a test runs.
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/LoopbackHub.hpp"

#include <memory>
#include <string>
#include <vector>

namespace verdane_tests {

class VerdaneLogCapture {
public:
    // The initialisers read the level and the sink before the body replaces them; read afterwards,
    // they would make the destructor restore the capture's own settings.
    VerdaneLogCapture() : level_(vocalith::AppLogger::minimumLevel()), previous_(platform::currentLogSink()) {
        vocalith::AppLogger::setMinimumLevel(vocalith::AppLogger::Level::debug);
        sink_ = platform::MemoryLogSink::install();
    }
    ~VerdaneLogCapture() {
        vocalith::AppLogger::setMinimumLevel(level_);
        platform::installLogSink(previous_);
    }
    VerdaneLogCapture(const VerdaneLogCapture&) = delete;
    VerdaneLogCapture& operator=(const VerdaneLogCapture&) = delete;

    // Category and type must match exactly; messages keep the order of the records, and no match
    // gives an empty list.
    std::vector<std::string> lines(const std::string& category, platform::LogType type) const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.category == category && record.type == type) found.push_back(record.message);
        return found;
    }

private:
    vocalith::AppLogger::Level level_;
    std::shared_ptr<platform::LogSink> previous_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

// The registry on `hub`, online, retries without waiting; all restored afterwards.
class VerdaneHubScope {
public:
    explicit VerdaneHubScope(const testsupport::LoopbackHub& hub)
        : previousBase_(vocalith::ModelRegistry::baseURL()), wasOffline_(vocalith::ModelHub::offlineMode()) {
        vocalith::ModelRegistry::setBaseURL(hub.baseURL());
        vocalith::ModelHub::setOfflineMode(false);
        vocalith::RetryPolicy::setSleeper([](std::chrono::nanoseconds, std::stop_token) {});
    }
    ~VerdaneHubScope() {
        vocalith::ModelRegistry::setBaseURL(previousBase_);
        vocalith::ModelHub::setOfflineMode(wasOffline_);
        // The sleeper goes back to an empty function, not to a saved one.
        vocalith::RetryPolicy::setSleeper({});
    }
    VerdaneHubScope(const VerdaneHubScope&) = delete;
    VerdaneHubScope& operator=(const VerdaneHubScope&) = delete;

private:
    std::string previousBase_;
    bool wasOffline_;
};

}  // namespace verdane_tests

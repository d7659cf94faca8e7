#pragma once
// Puts back the process-wide model settings that the sidecar writes: the registry's base URL and
// revision overrides and the hub's offline switch.
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace sidecartest {

class ProcessStateGuard {
public:
    ProcessStateGuard()
        : baseURL_(vocalith::ModelRegistry::baseURL()),
          overrides_(vocalith::ModelRegistry::revisionOverrides()),
          offline_(vocalith::ModelHub::offlineMode()) {}
    ~ProcessStateGuard() {
        vocalith::ModelRegistry::setBaseURL(baseURL_);
        vocalith::ModelRegistry::setRevisionOverrides(overrides_);
        vocalith::ModelHub::setOfflineMode(offline_);
    }
    ProcessStateGuard(const ProcessStateGuard&) = delete;
    ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;

private:
    std::string baseURL_;
    vocalith::ModelRegistry::Overrides overrides_;
    bool offline_;
};

}  // namespace sidecartest

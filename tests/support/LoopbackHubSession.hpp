#pragma once
// A loopback hub that the model hub fetches from while the session lives: the registry's base URL
// names it, offline mode is off and retries do not sleep; all three are restored afterwards. Header
// only: the executables that use it link the toolkit's download library.
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "tests/support/LoopbackHub.hpp"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

namespace testsupport {

class LoopbackHubSession {
public:
    LoopbackHubSession()
        : previousBase_(vocalith::ModelRegistry::baseURL()), wasOffline_(vocalith::ModelHub::offlineMode()) {
        vocalith::ModelRegistry::setBaseURL(hub_.baseURL());
        vocalith::ModelHub::setOfflineMode(false);
        previousSleeper_ = vocalith::RetryPolicy::setSleeper([](std::chrono::nanoseconds, std::stop_token) {});
    }
    ~LoopbackHubSession() {
        vocalith::ModelRegistry::setBaseURL(previousBase_);
        vocalith::ModelHub::setOfflineMode(wasOffline_);
        vocalith::RetryPolicy::setSleeper(std::move(previousSleeper_));
    }
    LoopbackHubSession(const LoopbackHubSession&) = delete;
    LoopbackHubSession& operator=(const LoopbackHubSession&) = delete;

    LoopbackHub& hub() { return hub_; }
    // Every file of `folder` in the repository's root (or `prefix` below it) at its pinned revision.
    int publish(vocalith::Repo repo, const std::filesystem::path& folder, const std::string& prefix = "") {
        return hub_.addFolder(std::string(vocalith::remotePath(repo)), std::string(vocalith::revision(repo)), folder,
                              prefix);
    }

private:
    LoopbackHub hub_;
    std::string previousBase_;
    bool wasOffline_;
    vocalith::RetryPolicy::Sleeper previousSleeper_;
};

}  // namespace testsupport

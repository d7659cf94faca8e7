#include "tests/Vocalith/ASR/Shared/BatchHub.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

namespace batch_kit {

namespace fs = std::filesystem;

void publish(testsupport::LoopbackHub& hub, const std::string& repo, const fs::path& staging) {
    for (const auto& entry : fs::recursive_directory_iterator(staging))
        if (entry.is_regular_file())
            hub.addFile(repo, "main", fs::relative(entry.path(), staging).string(),
                        testsupport::TempFolder::read(entry.path()));
}

HubScope::HubScope()
    : dataHome_("XDG_DATA_HOME", folder_.path().string()),
      previousBase_(vocalith::ModelRegistry::baseURL()),
      wasOffline_(vocalith::ModelHub::offlineMode()) {
    vocalith::ModelRegistry::setBaseURL(hub_.baseURL());
    vocalith::ModelHub::setOfflineMode(false);
    vocalith::RetryPolicy::setSleeper([](std::chrono::nanoseconds, std::stop_token) {});
}

HubScope::~HubScope() {
    vocalith::ModelRegistry::setBaseURL(previousBase_);
    vocalith::ModelHub::setOfflineMode(wasOffline_);
    vocalith::RetryPolicy::setSleeper({});
}

}  // namespace batch_kit

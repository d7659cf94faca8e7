#pragma once
// The batch recognisers' model repositories on a loopback hub.
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/LoopbackHubSession.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <string>

namespace batch_kit {

// Serves every file under `staging` as repository `repo` at "main".
void publish(testsupport::LoopbackHub& hub, const std::string& repo, const std::filesystem::path& staging);

// The models root redirected into a temporary folder, the hub on 127.0.0.1 and retries without
// waiting, for one test; everything is restored after it.
class HubScope {
public:
    const harness::TempFolder& folder() const { return folder_; }
    std::filesystem::path modelsRoot() const { return folder_ / "Vocalith" / "Models"; }
    testsupport::LoopbackHub& hub() { return session_.hub(); }

private:
    harness::TempFolder folder_{"batch-hub"};
    harness::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", folder_.path().string()};
    testsupport::LoopbackHubSession session_;
};

}  // namespace batch_kit

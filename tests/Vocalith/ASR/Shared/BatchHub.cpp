/*
 * Puts a staged folder on the loopback hub under the revision main.
 */
#include "tests/Vocalith/ASR/Shared/BatchHub.hpp"

namespace batch_kit {

namespace fs = std::filesystem;

void publish(testsupport::LoopbackHub& hub, const std::string& repo, const fs::path& staging) {
    hub.addFolder(repo, "main", staging);
}

}  // namespace batch_kit

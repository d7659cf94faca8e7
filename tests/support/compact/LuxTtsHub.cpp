#include "tests/support/LoopbackHub.hpp"
#include "tests/support/compact/LuxTtsStandIns.hpp"

namespace testsupport {

void serveLuxTtsRepository(LoopbackHub& hub, const std::string& variant, const LuxTtsKitScript& script) {
    const std::string repo = "Quorvane/luxtts-coreml";
    for (const auto& file : luxTtsBundleFiles(variant)) {
        hub.addFile(repo, "main", file + "/coremldata.bin", "stand-in");
        hub.addFile(repo, "main", file + "/standin.json", luxTtsBundle(file, script).dump());
    }
    hub.addFile(repo, "main", "tokens.txt", script.tokens);
    hub.addFile(repo, "main", "config.json", "{}");
}

}  // namespace testsupport

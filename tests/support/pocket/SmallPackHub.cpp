// Serving a small pack from the loopback hub (apart from the writer, which needs no hub).
#include "tests/support/pocket/SmallPackWriter.hpp"

namespace testsupport::pocket {

void serveSmallPack(LoopbackHub& hub, const std::string& subdirectory,
                    const programkit::pocket::SmallPackOptions& options) {
    for (const auto& [path, content] : smallPackFiles(options)) {
        hub.addFile(kSmallPackRepository, "main", subdirectory + "/" + path, content);
    }
    for (const auto& path : smallPackDecoys())
        hub.addFile(kSmallPackRepository, "main", subdirectory + "/" + path, "x");
}

}  // namespace testsupport::pocket

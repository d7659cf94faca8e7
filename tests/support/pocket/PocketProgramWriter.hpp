#pragma once
// The Pocket kit's packs written with the kit's program twins (tools/programkit/pocket/PocketKitPrograms.hpp);
// the small packs' twins are tools/programkit/pocket/SmallPacks.hpp's.
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tools/programkit/pocket/PocketKitPrograms.hpp"
#include "tools/programkit/pocket/SmallPacks.hpp"

#include <filesystem>

namespace testsupport::pocket {

// writeStandInPack with every step bundle, the Mimi decoder and (when asked) the state model
// written as programs; the options must ask for no encoder.
void writeProgramPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options = {});

}  // namespace testsupport::pocket

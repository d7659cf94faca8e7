#pragma once
// Writes small Pocket packs for tests: the files of tools/programkit/pocket/SmallPacks.hpp and the two
// compiled models as bundles of the small-pack kit (tests/support/standin/PocketSmallKit.hpp) beside
// placeholder program files; on disk as a finished download leaves them, or served by a loopback hub
// under the pack's repository folder beside decoys a pack download must leave out.
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/pocket/PocketPackWriter.hpp"
#include "tools/programkit/pocket/SmallPacks.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::pocket {

inline const std::string kSmallPackRepository = "Quorvane/pocket-tts-coreml";

// The kit descriptions of the two bundles.
nlohmann::json smallStateBundleJson(const programkit::pocket::SmallPackOptions& options = {});
nlohmann::json smallMimiBundleJson(const programkit::pocket::SmallPackOptions& options = {});

// The pack's files, paths relative to the pack folder: smallPackDataFiles and the bundles.
std::vector<std::pair<std::string, std::string>> smallPackFiles(
    const programkit::pocket::SmallPackOptions& options = {});
void writeSmallPack(const std::filesystem::path& packFolder, const programkit::pocket::SmallPackOptions& options = {});

// Paths relative to the pack folder that a pack download must not fetch.
std::vector<std::string> smallPackDecoys();
// The pack and its decoys on the hub at "main", below `subdirectory` ("v4/english_7m_2026-10").
void serveSmallPack(LoopbackHub& hub, const std::string& subdirectory,
                    const programkit::pocket::SmallPackOptions& options = {});

}  // namespace testsupport::pocket

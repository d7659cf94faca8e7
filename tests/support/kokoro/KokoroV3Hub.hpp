#pragma once
// A v3 language set served on the loopback hub: the manifest and its selected files at the asset
// revision, the seven base packages (their listing with sizes, git oids and large-file digests),
// the English vocabulary and the default voice at the base revision, with the pins that accept it.
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "tests/support/LoopbackHub.hpp"

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

struct KokoroV3Served {
    vocalith::KokoroAneV3Assets::Pins pins;  // the published revisions, this set's digests
    nlohmann::json manifest;
    std::string manifestBytes;
    std::map<std::string, std::string> selected;  // manifest path → content
    std::map<std::string, std::string> base;      // listed path → content
    nlohmann::json listing;                       // the recursive listing of the base directory
    std::string defaultVoicePath;                 // remote path of the default voice
};

// The weight files are `weightBytes` long (a few bytes by default; larger for benchmarks).
KokoroV3Served serveKokoroV3(LoopbackHub& hub, vocalith::KokoroAneVariant variant, std::size_t weightBytes = 16);
// The bytes a manifest is served as.
std::string kokoroV3ManifestBytes(const nlohmann::json& manifest);
// A valid "native-source.json": small distinct weights, a bias, and basis rows.
std::string kokoroNativeSourceJson();

}  // namespace testsupport

#pragma once
// A v3 language set served on the loopback hub: the manifest and its selected files at the asset
// revision, the seven base packages (their listing with sizes, git oids and large-file digests),
// the English vocabulary and the default voice at the base revision, with the pins that accept it.
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "tests/support/LoopbackHub.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

struct KokoroV3KitScript;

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
// A runnable set: the kit's v3 root (writeKokoroV3Root) in the published layout. The encoder and
// pre-decoder buckets, the source generator and "native-source.json" are the manifest's files at
// the asset revision; the base models are listed packages at the base revision (Prosody and Tail
// compiled, Noise too under "ANE-zh"); every package holds the files the fetcher requires beside
// the stand-in description. `vocab` is the language's vocabulary (the English one at "ANE/", the
// others in the manifest); the default voice has seed 3.
KokoroV3Served serveKokoroV3Kit(LoopbackHub& hub, vocalith::KokoroAneVariant variant,
                                const std::map<std::string, std::int32_t>& vocab, const KokoroV3KitScript& script);
// The bytes a manifest is served as.
std::string kokoroV3ManifestBytes(const nlohmann::json& manifest);
// A valid "native-source.json": small distinct weights, a bias, and basis rows.
std::string kokoroNativeSourceJson();

}  // namespace testsupport

#pragma once
// Makes one language folder of the v3 set complete and verified against a pinned commit of the
// model hub: the manifest (accepted only with its pinned digest and written last), every selected
// manifest entry, the base checkpoint's packages as the hub lists them (the list kept in
// "base-index-v3.json"), the English vocabulary and the voices. Local files are sized before they
// are hashed and never read whole; every fetch is capped at the size its entry must have; writes
// are atomic and land only inside the language folder.
#include "Vocalith/Shared/Download/HFTreeLister.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Formats.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLSession.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vocalith::KokoroAneV3Assets {

inline constexpr const char* repository = "Quorvane/kokoro-82m-coreml";

// The integrity constants. The digests are those of the files published at the pinned revisions
// and cannot be learnt offline: an empty digest accepts no manifest.
struct Pins {
    std::string assetRevision;
    std::string baseRevision;
    std::string englishManifestSHA256;
    std::string japaneseManifestSHA256;
    std::string mandarinManifestSHA256;
    std::int64_t englishVocabBytes = 0;
    std::string englishVocabSHA256;
};

// The table of the published set.
const Pins& publishedPins();

// The bounds of the base listing: beyond these a listing is refused as endless. The hub lister's.
struct ListingCaps {
    std::int64_t maxPages = HFTreeLister::maxPages;
    std::int64_t maxEntries = HFTreeLister::maxEntries;
    std::int64_t maxPageBytes = HFTreeLister::maxPageBytes;
};

// What a language folder is verified against and how far its base listing may run: the published
// pins and the hub lister's caps, unless the caller names others (a set of its own, served with other
// digests, or a listing refused sooner).
struct Config {
    Pins pins = publishedPins();
    ListingCaps listingCaps;

    static Config defaults() { return {}; }
    // Refuses (std::invalid_argument) a listing cap below 1 or above the hub lister's: a caller may
    // refuse a listing sooner, never let one run longer.
    void validate() const;
};

// The models directory when given, else TtsCacheDirectory::ensure() / "Models", joined with
// "kokoro-82m-coreml/ANE-v3/<config.pins.assetRevision>/<code>". Not created.
std::filesystem::path cacheDirectory(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                     const Config& config = Config::defaults());
std::string prefix(KokoroAneVariant variant);
// base + "/" + repository + "/resolve/" + revision + "/" + path; repository overrides do not apply.
platform::net::URL remoteURL(const std::string& path, const std::string& revision);
// At most 4 attempts from 1 s back-off; a body longer than maxBytes fails as a mismatch would.
platform::net::Data fetch(const std::string& path, const std::string& revision, std::int64_t maxBytes,
                          std::stop_token stop = {});
bool isCompiledBundle(const std::filesystem::path& folder);

// Throws std::invalid_argument for a config validate() refuses, before anything is read or fetched.
std::filesystem::path ensure(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                             const Config& config = Config::defaults(), std::stop_token stop = {});
std::filesystem::path ensureVoice(const std::string& voice, KokoroAneVariant variant, const std::filesystem::path& root,
                                  const Config& config = Config::defaults(), std::stop_token stop = {});

}  // namespace vocalith::KokoroAneV3Assets

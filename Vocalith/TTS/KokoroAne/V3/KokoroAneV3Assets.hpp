#pragma once
// Makes one language folder of the v3 set complete and verified against a pinned commit of the
// model hub: the manifest (accepted only with its pinned digest and written last), every selected
// manifest entry, the base checkpoint's packages as the hub lists them (the list kept in
// "base-index-v3.json"), the English vocabulary and the voices. Local files are sized before they
// are hashed and never read whole; every fetch is capped at the size its entry must have; writes
// are atomic and land only inside the language folder.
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

const Pins& pins();
// Replaces the table until reset (nullopt); for tests that build their own pinned set.
void overridePins(std::optional<Pins> replacement);

// The models directory when given, else TtsCacheDirectory::ensure() / "Models", joined with
// "kokoro-82m-coreml/ANE-v3/<assetRevision>/<code>". Not created.
std::filesystem::path cacheDirectory(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory);
std::string prefix(KokoroAneVariant variant);
// base + "/" + repository + "/resolve/" + revision + "/" + path; repository overrides do not apply.
platform::net::URL remoteURL(const std::string& path, const std::string& revision);
// At most 4 attempts from 1 s back-off; a body longer than maxBytes fails as a mismatch would.
platform::net::Data fetch(const std::string& path, const std::string& revision, std::int64_t maxBytes,
                          std::stop_token stop = {});
bool isCompiledBundle(const std::filesystem::path& folder);

// The bounds of the base listing: beyond these a listing is refused as endless. The hub lister's
// caps unless a test has put smaller ones in place (nullopt restores them).
struct ListingCaps {
    std::int64_t maxPages;
    std::int64_t maxEntries;
    std::int64_t maxPageBytes;
};
ListingCaps listingCaps();
void overrideListingCaps(std::optional<ListingCaps> replacement);

std::filesystem::path ensure(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                             std::stop_token stop = {});
std::filesystem::path ensureVoice(const std::string& voice, KokoroAneVariant variant, const std::filesystem::path& root,
                                  std::stop_token stop = {});

}  // namespace vocalith::KokoroAneV3Assets

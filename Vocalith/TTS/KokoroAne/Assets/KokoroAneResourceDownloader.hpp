#pragma once
// Makes sure the files of the Kokoro engine are on disk and says where they lie: the legacy model
// packs (after their cache migration), voice packs, pronunciation lexicons, the English and
// multilingual neural G2P models, and the Mandarin and Japanese dictionaries. Stateless; single
// files come through AssetDownloader over the hub session, are written atomically and only inside
// the models folder (a pack folder linked elsewhere is refused). Every fetch honours the hub's
// offline switch first; a cancellation is raised as such, never absorbed by a soft path.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace vocalith::KokoroAneResourceDownloader {

using Directory = std::optional<std::filesystem::path>;

inline constexpr std::string_view modelsSubdirectory = "Models";
// A binary voice pack: 510 rows of 256 little-endian float32.
inline constexpr std::int64_t voicePackBytes = 510 * 256 * 4;

const AppLogger& logger();

// The directory, else TtsCacheDirectory::ensure() / "Models".
std::filesystem::path baseDirectory(const Directory& directory);
std::filesystem::path repositoryDirectory(KokoroAneVariant variant, const Directory& directory);
// The files that make the variant's pack complete.
const std::set<std::string>& requiredFiles(KokoroAneVariant variant);
// The letters, numbers and "_" of the name, in order.
std::string sanitizeVoiceName(std::string_view voice);

// The variant's pack folder, repaired and filled in under the folder's lock (see
// KokoroAneModelCacheMigrationCoordinator::ensurePack).
std::filesystem::path ensureModels(KokoroAneVariant variant, const Directory& directory,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                      KokoroAneVariant variant, std::stop_token stop = {});
// The "kokoro" folder holding the lexicon, or none (logged once) when it cannot be had.
std::optional<std::filesystem::path> ensureEnglishLexicon(const Directory& directory, bool british,
                                                          std::stop_token stop = {});
std::filesystem::path ensureLexiconCache(const std::string& fileName, const Directory& directory,
                                         std::stop_token stop = {});
void ensureG2PAssets(const Directory& directory, const DownloadProgressHandler& progressHandler = {},
                     std::stop_token stop = {});
void ensureMultilingualG2PAssets(const Directory& directory, const DownloadProgressHandler& progressHandler = {},
                                 std::stop_token stop = {});
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory, std::stop_token stop = {});
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory,
                                                            std::stop_token stop = {});
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory,
                                                        std::stop_token stop = {});
std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory, std::stop_token stop = {});

}  // namespace vocalith::KokoroAneResourceDownloader

#pragma once
// Makes sure everything the Pocket engine loads from disk is there: a language pack (its compiled models for
// one precision and placement, and its "constants_bin"), the shared and pack-local Mimi encoders, single
// voices, and the side files that packs cached by earlier versions lack. The disk is its only memory.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vocalith {

// Bodies a side file must have before it is stored: a bad body written once would fail every later load.
struct PocketTtsSideFileSizes {
    static constexpr std::size_t bosBeforeVoiceBytes = 4096;  // 1,024 floats
    static constexpr std::size_t projectionBytes = 131072;    // 32,768 floats
};

namespace PocketTtsResourceDownloader {

// The folders of a cache root (nothing appended yet) or, when absent, of the synthesis cache.
std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);
std::filesystem::path repositoryFolder(const std::filesystem::path& cacheRoot);
std::filesystem::path languageRoot(const std::filesystem::path& cacheRoot, PocketTtsLanguage language);

// The language root, with the pack's required models and "constants_bin" on disk. Throws the cache root's
// and the model hub's failures, PocketTTSError::modelNotFound for a missing state model, and
// std::filesystem::filesystem_error when the pack folder leads outside the cache root.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {});
// The shared encoder bundle; PocketTTSError::downloadFailed when it is still missing after the download.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
// The pack's own encoder, or none (the caller then uses the shared one). Throws only cancellations.
std::optional<std::filesystem::path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                                           const std::optional<std::filesystem::path>& directory);
// The voice, fetched first when it is not on disk. Throws PocketTTSError::processingFailed for a name with
// nothing usable, the download's and the loader's errors.
PocketTtsVoiceData ensureVoice(const std::string& name, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot);

// Whether a pack download leaves the repository file at `path` out.
bool shouldSkipAsset(const std::string& path, const std::set<std::string>& required);

}  // namespace PocketTtsResourceDownloader

}  // namespace vocalith

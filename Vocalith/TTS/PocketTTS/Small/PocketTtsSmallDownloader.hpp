#pragma once
// Makes sure a small pack's folder is on disk, below root/Models/pocket-tts/<the pack's repository
// folder>, fetching the pack's sub-directory of the Pocket repository when a required file is
// missing or an interrupted download left a bundle unfinished. Stateless: the disk is its memory.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallModel.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::PocketTtsSmallDownloader {

// What every pack holds, relative to its folder: both compiled models (whatever Mimi precision is
// used later), the descriptions, the tokenizer and the text table.
const std::vector<std::string>& requiredFiles();
// requiredFiles() and "constants_bin/<default voice>.safetensors".
std::vector<std::string> requiredFiles(PocketTtsSmallModel model);

// The pack folder below a root (nothing appended yet).
std::filesystem::path packFolder(const std::filesystem::path& root, PocketTtsSmallModel model);

// The pack folder, fetched first when it is incomplete; `directory` absent: the synthesis cache.
// Throws the cache folder's and the model hub's errors (DownloadError::networkDisabled offline).
// Files still missing after the hub returns are left for the loaders to report.
std::filesystem::path ensurePack(PocketTtsSmallModel model,
                                 const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {});

// Whether a pack download leaves this repository path out: ".DS_Store", ".wav" files, source
// packages, compiled models other than the two a pack runs, "constants" folders, "manifest.json".
bool shouldSkipAsset(const std::string& path);

}  // namespace vocalith::PocketTtsSmallDownloader

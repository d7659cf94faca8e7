#pragma once
// Puts the six LuxTTS repository files of a variant in the models root: complete ones on disk are
// kept, and any one missing or incomplete fetches the variant's file set from the model hub.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vocalith::LuxTtsResourceDownloader {

// The repository folder root/"luxtts", the root being `directory` or "Models" in the synthesis
// cache (made when missing; its file-system error otherwise). LuxTtsError::downloadFailed for a
// variant that is no plain folder name (before anything is touched) and with the download error's
// description when the fetch fails.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {});

}  // namespace vocalith::LuxTtsResourceDownloader

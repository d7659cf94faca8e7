#pragma once
// Puts the nine Verdane model bundles of a variant in the models root; complete bundles on disk are
// kept, and any one missing or incomplete fetches the repository's whole file set.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"

#include <filesystem>
#include <optional>

namespace vocalith::VerdaneResourceDownloader {

// The variant's model folder, root/"verdane-v2-coreml/<variant>", the root being `directory` or
// "Models" in the synthesis cache (made when missing; its file-system error otherwise).
// VerdaneError::downloadFailed with the download error's description.
std::filesystem::path ensureModels(VerdaneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {});

}  // namespace vocalith::VerdaneResourceDownloader

#include "Vocalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelNamesError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include <exception>

namespace vocalith::LuxTtsResourceDownloader {
namespace {

namespace fs = std::filesystem;

const AppLogger& luxDownloaderLogger() {
    static const AppLogger logger("LuxTtsResourceDownloader");
    return logger;
}

}  // namespace

fs::path ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                      const DownloadProgressHandler& progressHandler) {
    // The variant becomes a folder name in paths and hub requests: "../x" or "a/b" would reach
    // outside the repository, so it is refused before any file or network access.
    ModelNames::NameSet required;
    try {
        required = ModelNames::LuxTts::requiredFiles(variant);
    } catch (const ModelNamesError& error) {
        throw LuxTtsError::downloadFailed(error.what());
    }
    const fs::path root = StyleTTS2ResourceDownloader::cacheRoot(directory);
    const fs::path folder = root / std::string(folderName(Repo::luxtts));
    // Complete, not merely present: a bundle an interrupted download left half-written is fetched again.
    if (ModelCache::incompleteFiles(folder, required).empty()) {
        luxDownloaderLogger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    luxDownloaderLogger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    } catch (const std::exception& error) {
        throw LuxTtsError::downloadFailed(error.what());
    }
    return folder;
}

}  // namespace vocalith::LuxTtsResourceDownloader

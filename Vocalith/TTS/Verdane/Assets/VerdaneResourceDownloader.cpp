/*
 * Finds the model folder of a variant under the models root and returns it at once when its
 * bundles are complete; otherwise it downloads the variant's repository into the root first.
 */
#include "Vocalith/TTS/Verdane/Assets/VerdaneResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"

#include <exception>

namespace vocalith::VerdaneResourceDownloader {
namespace {

namespace fs = std::filesystem;

const AppLogger& verdaneDownloaderLogger() {
    static const AppLogger logger("VerdaneResourceDownloader");
    return logger;
}

// Every variant other than micro maps to the nano repository, so a further variant needs its own
// case here.
Repo verdaneRepo(VerdaneVariant variant) {
    return variant == VerdaneVariant::micro ? Repo::verdaneMicro : Repo::verdaneNano;
}

}  // namespace

fs::path ensureModels(VerdaneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler) {
    // The same root as StyleTTS2's: the given folder, or "Models" in the synthesis cache.
    const fs::path root = StyleTTS2ResourceDownloader::cacheRoot(directory);
    const Repo repo = verdaneRepo(variant);
    // This path is both checked for completeness and returned after the download, so
    // folderName(repo) must match where ModelHub::download puts the files under root.
    const fs::path folder = root / std::string(folderName(repo));
    const std::string raw(VerdaneVariants::rawValue(variant));
    // Complete, not merely present: a bundle an interrupted download left half-written is fetched again.
    if (ModelCache::incompleteFiles(folder, ModelNames::Verdane::requiredModels()).empty()) {
        verdaneDownloaderLogger().info("Verdane " + raw + " models found in cache at " + folder.string());
        return folder;
    }
    verdaneDownloaderLogger().info("Downloading Verdane " + raw + " CoreML models from HuggingFace\u2026");
    // Only the download is wrapped: errors from cacheRoot() or the completeness check above reach
    // the caller unchanged.
    try {
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (const std::exception& error) {
        throw VerdaneError::downloadFailed(error.what());
    }
    return folder;
}

}  // namespace vocalith::VerdaneResourceDownloader

/*
 * Resolves where the Supertonic-3 assets live on disk and fetches what is incomplete there. Both
 * fetch functions follow one path: cacheRoot gives the models root, the repository folder is
 * appended, a completeness check returns early, and otherwise the hub is called and whatever it
 * throws becomes downloadFailed. The single-voice path also checks again after its download. Apart
 * from a logger, nothing is kept between calls, so each call looks at the disk afresh.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <exception>

namespace vocalith::Supertonic3ResourceDownloader {
namespace {

namespace fs = std::filesystem;

const AppLogger& supertonicDownloaderLogger() {
    static const AppLogger logger("Supertonic3ResourceDownloader");
    return logger;
}

fs::path supertonicRepoFolder(const fs::path& root) { return root / std::string(folderName(Repo::supertonic3)); }

// Complete, not merely present: an interrupted download is finished rather than trusted for ever.
bool supertonicComplete(const fs::path& folder, const std::set<std::string>& names) {
    return ModelCache::incompleteFiles(folder, names).empty();
}

}  // namespace

fs::path cacheRoot(const std::optional<fs::path>& directory) {
    // A directory given by the caller is returned as it is, neither created nor checked; only the
    // default root is made here.
    if (directory) return *directory;
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const DownloadProgressHandler& progressHandler) {
    // Resolved outside the try block, so a file-system error from the default root reaches the
    // caller as itself and not as downloadFailed.
    const fs::path root = cacheRoot(directory);
    const fs::path folder = supertonicRepoFolder(root);
    const auto required = ModelNames::Supertonic3::requiredFiles(veVariant);
    if (supertonicComplete(folder, required)) {
        supertonicDownloaderLogger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    supertonicDownloaderLogger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // This call takes the models root, while downloadSubdirectory below takes the repository
        // folder; the two are not interchangeable.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        throw Supertonic3Error::downloadFailed(localizedDescription(std::current_exception()));
    }
    return folder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const DownloadProgressHandler& progressHandler) {
    const fs::path folder = supertonicRepoFolder(cacheRoot(directory));
    // One string serves as the path under the folder, the key of the completeness check and the
    // repository path that the download filter compares exactly, so it must be spelled as the hub
    // lists it.
    const std::string name = fileName(voice);
    const std::string raw(rawValue(voice));
    const fs::path file = folder / name;
    if (supertonicComplete(folder, {name})) {
        supertonicDownloaderLogger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    supertonicDownloaderLogger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        // The sub-folder download writes each file at its repository path under the folder given.
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, DownloadConfig::defaults(),
                                       progressHandler, [&name](const std::string& path) { return path != name; });
    } catch (...) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + localizedDescription(std::current_exception()));
    }
    // A download can return normally without having written the voice, for instance when no listed
    // path equals the name. Checking again turns that into an error instead of a path to nothing.
    if (!supertonicComplete(folder, {name}))
        throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace vocalith::Supertonic3ResourceDownloader

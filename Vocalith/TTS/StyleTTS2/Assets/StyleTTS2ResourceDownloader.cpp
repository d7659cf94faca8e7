/*
 * Looks at the disk first and downloads when something needed is lacking. Three of the ensure
 * operations find the models root through cacheRoot; ensureBucket derives it from a repository
 * folder, such as the one ensureDefaultModels returns. Errors thrown while fetching are turned
 * into StyleTTS2Error::downloadFailed, with a prefix naming the asset except for the default
 * models. No state is kept between calls, so each call examines the disk again.
 */
#include "Vocalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <exception>
#include <set>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

const AppLogger& styleDownloaderLogger() {
    static const AppLogger logger("StyleTTS2ResourceDownloader");
    return logger;
}

const char* const kStyleLexiconFile = "us_lexicon_cache.json";

// Complete, not merely present: a bundle an interrupted download left without its last files, or
// with a ".partial" inside, is fetched again rather than trusted for ever.
std::set<std::string> styleMissing(const fs::path& folder, const std::set<std::string>& names) {
    const auto incomplete = ModelCache::incompleteFiles(folder, names);
    return {incomplete.begin(), incomplete.end()};
}

// Shared by the G2P files and the lexicon, so both operations must build the path here.
fs::path kokoroFolder(const fs::path& root) { return root / std::string(folderName(Repo::kokoro)); }

}  // namespace

namespace StyleTTS2ResourceDownloader {

fs::path cacheRoot(const std::optional<fs::path>& directory) {
    // A caller's directory is passed through without being checked or created; the creation below
    // concerns the default root alone.
    if (directory) return *directory;
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    fs::create_directories(root);
    return root;
}

fs::path ensureDefaultModels(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    // Both paths are needed: completeness is judged in the repository folder, while the download
    // is given the root above it.
    const fs::path folder = root / std::string(folderName(Repo::styletts2));
    if (styleMissing(folder, ModelNames::StyleTTS2::requiredModels()).empty()) {
        styleDownloaderLogger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    styleDownloaderLogger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    try {
        // The third argument is empty for the default set; ensureBucket passes a name such as
        // "t128" in that place and ensureG2PAssets passes "g2p-only".
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        // std::current_exception() refers to the caught error only while the handler runs, so the
        // description has to be taken here.
        throw StyleTTS2Error::downloadFailed(localizedDescription(std::current_exception()));
    }
    return folder;
}

void ensureBucket(int forT, const fs::path& repositoryFolder) {
    const auto files = ModelNames::StyleTTS2::bucketModels(forT);
    // Tested before looking for missing files: an empty set has nothing missing, so an unknown
    // size would otherwise return as if its bundles were present.
    if (files.empty()) throw StyleTTS2Error::noBucketAvailable(forT);
    const auto missing = styleMissing(repositoryFolder, files);
    if (missing.empty()) return;
    const std::string size = std::to_string(forT);
    styleDownloaderLogger().info("Fetching StyleTTS2 bucket T=" + size + " (" + std::to_string(missing.size()) +
                                 " bundles)");
    // The download expects the models root, so the repository's own folder is taken off the path:
    // root/"styletts2" leads back to root.
    const fs::path root = ModelCache::modelsRoot(repositoryFolder, std::string(folderName(Repo::styletts2)));
    try {
        ModelHub::download(Repo::styletts2, root, "t" + size, {}, DownloadConfig::defaults(), {});
    } catch (...) {
        throw StyleTTS2Error::downloadFailed("bucket T=" + size + " \u2014 " +
                                             localizedDescription(std::current_exception()));
    }
}

// The kokoro folder is filled by the Kokoro engines' downloads too: this fills it holding the folder's
// lock as they do, and judges under the hold what another left.
void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path kokoro = kokoroFolder(root);
    // A lambda rather than a stored list, so that every call reads the disk anew. The first call,
    // without the lock, is a cheap way out when all is complete; fillHolding gets the lambda
    // itself so that it can ask again once it holds the folder.
    const auto missing = [&] {
        const auto names = styleMissing(kokoro, ModelNames::G2P::requiredModels());
        return std::vector<std::string>(names.begin(), names.end());
    };
    if (missing().empty()) return;
    try {
        // The callback ignores the names it is handed, because the download requests the whole
        // "g2p-only" set rather than single files.
        KokoroAneModelCacheMigrationCoordinator::shared().fillHolding(
            kokoro, missing, [&](const std::vector<std::string>&) {
                styleDownloaderLogger().info(
                    "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
                ModelHub::download(Repo::kokoro, root, "g2p-only", {}, DownloadConfig::defaults(), progressHandler);
            });
    } catch (...) {
        throw StyleTTS2Error::downloadFailed("kokoro G2P assets: " + localizedDescription(std::current_exception()));
    }
}

fs::path ensureLexiconCache(const std::optional<fs::path>& directory) {
    const fs::path root = cacheRoot(directory);
    const fs::path folder = kokoroFolder(root);
    // Stands outside the try block, so a failure to create the folder reaches the caller as a
    // filesystem_error and not as downloadFailed.
    fs::create_directories(folder);
    const fs::path target = folder / kStyleLexiconFile;
    std::error_code ec;
    // Existence is enough for this single file, unlike the bundles above. A check that fails
    // counts as absent and leads to the fetch.
    if (fs::exists(target, ec)) return folder;
    // The offline and location checks sit inside the block too, so their errors also come out as
    // downloadFailed with the file name in front.
    try {
        // The asset fetcher has no offline switch of its own.
        if (HFClient::offlineMode())
            throw DownloadError::networkDisabled(std::string("fetchFile(") + kStyleLexiconFile + ")");
        // A "kokoro" folder that is a link elsewhere would carry the write out of the cache.
        if (!ModelCache::isPhysicallyInside(root, target)) {
            throw fs::filesystem_error("refusing to write outside the models folder", target,
                                       std::make_error_code(std::errc::operation_not_permitted));
        }
        // The same name serves as the path in the remote repository and as the file name on disk.
        const auto url = ModelRegistry::resolveModel(std::string(remotePath(Repo::kokoro)), kStyleLexiconFile, "main");
        AssetDownloader::ensure({kStyleLexiconFile, url, target, true,
                                 AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
                                HFClient::session(), styleDownloaderLogger());
    } catch (...) {
        throw StyleTTS2Error::downloadFailed(std::string(kStyleLexiconFile) + ": " +
                                             localizedDescription(std::current_exception()));
    }
    return folder;
}

}  // namespace StyleTTS2ResourceDownloader
}  // namespace vocalith

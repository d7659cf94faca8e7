/*
 * Moves files from the hub into the cache and clears cached folders. Both bulk downloads take the
 * same path: list the remote tree, sort it so that bundle markers come last, refuse contradictory
 * listings, let ModelCache adopt and prepare the folder, then pass each file to
 * FileDownloader::ensure. A whole repository goes file by file and ends with a presence check,
 * while a sub-folder goes in parallel batches. The cache steps must follow the listing and precede
 * the first transfer. The offline switch is kept in HFClient, not here.
 */
#include "Vocalith/Shared/Download/ModelHub.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHubDetail.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "platform/concurrency/BoundedForEach.hpp"
#include "platform/host/Folders.hpp"

namespace vocalith {

using namespace modelhub;

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// the logger also works for callers that run during static initialisation.
const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

void ModelHub::download(Repo repo, const std::filesystem::path& directory, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler, const SessionConfiguration& configuration,
                        std::stop_token stop) {
    const std::string name(folderName(repo));
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + name + ")");
    logger().info("Downloading " + name + " from HuggingFace...");
    const auto fetch = HFTreeLister::fetch(sessionFor(configuration), config);

    const Location at = locate(repo, directory);
    const std::string remote(remotePath(repo));
    const auto sub = subPathOf(repo);
    auto required = ModelNames::getRequiredModelNames(repo, variant);
    // Required names form a set, so an additional name the repository already asks for is neither
    // listed nor verified twice.
    required.insert(additionalModelNames.begin(), additionalModelNames.end());

    report(progressHandler, 0.0, DownloadPhase::listing());
    // Listing and clash test come before any cache step, so a network error or a refused listing
    // throws while the repository folder is still as it was.
    const auto files = inCompletionOrder(listRepositoryFiles(repo, at.revision, required, fetch, stop));
    refuseFileFolderClashes(files);

    // The widened list serves adoption only; the loop below still fetches just `files`. The `true`
    // also lets files from the repository root be matched, because a repository with a sub-path
    // may take plain files from there.
    const auto extended = filesForLegacyAdoption(files, at.folder, repo, at.revision, sub, true, fetch, stop);
    ModelCache::adoptLegacyCache(at.folder, at.revision, extended, sub);
    ModelCache::prepareForDownload(at.folder, at.revision);

    const int total = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(total) + " files to download");
    std::int64_t totalBytes = 0;
    // Negative sizes add nothing, and the saturating sum keeps absurd published sizes from
    // overflowing the total.
    for (const auto& f : files) totalBytes = saturatingAdd(totalBytes, sizeOrZero(f));
    std::int64_t completedBytes = 0;
    const ProgressReporter reporter{progressHandler, 0.5};
    for (int i = 0; i < total; ++i) {
        const RemoteFile& file = files[static_cast<size_t>(i)];
        // The sub-path is dropped from the local name: with sub-path "v2",
        // "v2/A.mlmodelc/model.mil" is stored as "A.mlmodelc/model.mil". A file taken from the
        // repository root lacks the prefix and keeps its path, so it lands beside the bundles.
        const std::string local =
            sub && file.path.starts_with(*sub + "/") ? file.path.substr(sub->size() + 1) : file.path;
        const auto live =
            progressHandler ? reporter.liveBytesCallback(completedBytes, totalBytes, i, total) : ByteProgressCallback{};
        const auto outcome = FileDownloader::ensure(file, remote, inside(at.folder, local), at.revision, true, config,
                                                    configuration, live, stop);
        // Files that were not downloaded count too, so the base for the next file's live progress
        // matches its place in the list. With sizes 100, 50 and 200, the third file starts from
        // 150 of 350 even if the first two were cached.
        completedBytes = saturatingAdd(completedBytes, sizeOrZero(file));
        if (outcome != FileDownloader::Outcome::downloaded) continue;
        // With 23 files the log line falls due at 10, 20 and 23, and is left out when that
        // particular file needed no download.
        if ((i + 1) % 10 == 0 || i + 1 == total)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(total) + " files");
        reporter.report(completedBytes, totalBytes, i + 1, total);
    }

    // Runs after the last transfer, since a required name missing from the listing causes no
    // failure in the loop itself.
    ModelCache::verifyModelsPresent(at.folder, required);
    logger().info("Downloaded all required models for " + name);
}

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& localRoot,
                                    const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                    const std::function<bool(const std::string&)>& shouldSkip,
                                    const SessionConfiguration& configuration, std::stop_token stop) {
    const std::string name(folderName(repo));
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + name + "/" + subdirectory + ")");
    const auto fetch = HFTreeLister::fetch(sessionFor(configuration), config);
    report(progressHandler, 0.0, DownloadPhase::listing());
    const std::string remote(remotePath(repo));
    const std::string revision = ModelRegistry::mapRevision(remote, std::string(vocalith::revision(repo)));

    // The caller's skip test is asked about directories as well as files, as the path is passed on
    // without its kind. Paths outside the sub-folder are dropped before sorting, so they take no
    // part in the clash test or the totals.
    const auto files = inCompletionOrder(
        filesInside(HFTreeLister::listTree(
                        remote, revision, subdirectory,
                        [&](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); }, fetch, stop),
                    subdirectory));
    refuseFileFolderClashes(files);
    // An empty subdirectory is the repository's root.
    const auto localFolder = subdirectory.empty() ? localRoot : inside(localRoot, subdirectory);
    // For the root, `subdirectory` arrives as an engaged but empty optional. The prefix tested is
    // then "/", which relative listing paths do not start with, so they stay unchanged.
    const auto extended = filesForLegacyAdoption(files, localFolder, repo, revision, subdirectory, false, fetch, stop);
    ModelCache::adoptLegacyCache(localFolder, revision, extended, subdirectory);
    ModelCache::prepareForDownload(localFolder, revision);

    const int total = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(total) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes = saturatingAdd(totalBytes, sizeOrZero(f));
    // With nothing to fetch the loop below never runs, so this is where the handler gets its 1.0.
    report(progressHandler, total == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, total));
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, total);

    // The files go in the order of a repository download, and the transfers of one rank of it all end
    // before the next rank starts: a bundle's "coremldata.bin", by which the cache takes the bundle for
    // complete, is asked for only once every other file of the bundle is whole on disk. A fetch cut
    // short anywhere (a failure, a stop, the process killed) thus leaves each bundle complete or
    // incomplete as the cache and the repairs judge it, never complete-looking with a file missing;
    // within a rank no file waits on another, so those go in parallel.
    for (std::size_t begin = 0; begin < files.size();) {
        const int rank = completionRank(files[begin].path);
        // Sorting has put equal ranks side by side, so ranks 0 0 0 1 2 give the batches [0,3),
        // [3,4) and [4,5). The first file always matches its own rank, so `end` moves by at least
        // one and the outer loop terminates.
        std::size_t end = begin;
        while (end < files.size() && completionRank(files[end].path) == rank) ++end;
        platform::forEachBounded(
            end - begin, config.maxConcurrentFiles, stop, [&, begin](std::size_t offset, std::stop_token token) {
                const std::size_t index = begin + offset;
                const RemoteFile& file = files[index];
                const int i = static_cast<int>(index);
                // A file of unknown or zero size gets no live callback, as it has no bytes to
                // measure progress against; it is still counted when it completes.
                const auto live =
                    file.size >= 1 && progressHandler ? progress.liveBytesCallback(i) : ByteProgressCallback{};
                // The path joins localRoot, not localFolder, because listed paths already contain
                // the sub-folder: "a/b/c.bin" under localFolder would repeat "a/b". The batch's
                // own `token` is passed rather than `stop`, so that cancelling the batch reaches
                // running transfers.
                const auto outcome = FileDownloader::ensure(file, remote, inside(localRoot, file.path), revision, false,
                                                            config, configuration, live, token);
                const int done = progress.markFileCompleted(i, file.size);
                // The count of finished files drives the log, not the index, because parallel
                // transfers finish out of order.
                if (outcome != FileDownloader::Outcome::alreadyPresent && (done % 5 == 0 || done == total))
                    logger().info("Downloaded " + std::to_string(done) + "/" + std::to_string(total) + " " +
                                  subdirectory + " files");
            });
        begin = end;
    }
    logger().info("Downloaded " + subdirectory + " from " + name);
}

platform::net::Data ModelHub::fetchFile(const platform::net::URL& url, const std::string& description, int maxAttempts,
                                        double minBackoff, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

platform::net::URLSession::DataResult ModelHub::fetchWithAuth(const platform::net::URL& url, std::stop_token stop,
                                                              std::int64_t maxBodyBytes) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
    platform::net::URLRequest request(url);
    request.timeoutInterval = hubRequestTimeout;
    // The token goes only to the hub's own origin.
    if (auto authorization = HFClient::authorizationValue(url)) request.setValue(*authorization, "Authorization");
    return HFClient::session().data(request, stop, maxBodyBytes);
}

void ModelHub::clearCache(Repo repo, const std::filesystem::path& directory) {
    // The error_code form reports trouble without throwing, and a folder that does not exist is no
    // error for remove_all.
    std::error_code ignored;
    std::filesystem::remove_all(directory / std::string(folderName(repo)), ignored);
}

void ModelHub::clearAllCaches() {
    std::error_code ignored;
    // Looking up a directory or building a path can throw even though remove_all is given an
    // error_code. Each location has its own try block, so trouble with the first does not spare
    // the second.
    try {
        std::filesystem::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
    } catch (...) {}
    try {
        std::filesystem::remove_all(platform::homeDirectory() / ".cache" / "vocalith", ignored);
    } catch (...) {}
    logger().info("All model caches cleared");
}

}  // namespace vocalith

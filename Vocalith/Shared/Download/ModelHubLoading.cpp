// Loading a repository's models with one recovery: after a failed load that the cache may be to
// blame for, fresh copies are fetched, take the cached files' place only once complete, and are
// loaded once more; a second failure is diagnosed.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelCachePreservingError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/ModelHubDetail.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

namespace vocalith {
namespace {

using namespace modelhub;

// Whether a failed first load leaves the cache alone, logging the reason.
bool keepsCache(const std::exception_ptr& error, bool honoursPreservingErrors) {
    const AppLogger& log = ModelHub::logger();
    const std::string description = localizedDescription(error);
    if (ModelHub::offlineMode()) {
        log.warning("Offline mode: load failed and re-download blocked. " + description);
        return true;
    }
    if (RetryPolicy::isCancellation(error)) {
        log.info("Load cancelled; preserving model cache. " + description);
        return true;
    }
    if (RetryPolicy::isRetryable(error)) {
        log.warning("Load failed with transient network error; preserving model cache for resume. " + description);
        return true;
    }
    bool outside = false;
    try {
        std::rethrow_exception(error);
    } catch (const coreml::MLModelError& e) {
        // No runtime for real models here, or a load beyond this machine's memory: downloading
        // them again cannot help (and would throw away a whole cache for a limit of the moment).
        outside = e.kind() == coreml::MLModelError::Kind::backendUnavailable ||
                  e.kind() == coreml::MLModelError::Kind::resourceLimit;
    } catch (const ModelCachePreservingError& e) {
        outside = honoursPreservingErrors && e.preservesModelCache();
    } catch (...) {}
    if (outside) log.warning("Load failed for a reason outside the model cache; preserving it. " + description);
    return outside;
}

// The one recovery skeleton of both load paths.
struct Recovery {
    std::function<void()> prepare;  // before the first attempt; its failures are not recovered from
    std::function<void()> attempt;
    std::function<void()> retry;  // the attempt after the replacement
    bool honoursPreservingErrors;
    // Whether the cache can take fresh copies at all; when not, nothing is fetched (told by it).
    std::function<bool()> replaceable;
    std::string purgeNotice;
    // Fetches fresh copies of what the cache is blamed for and only then lets the cached ones go;
    // when it fails the cache is as it was.
    std::function<void()> replace;
    std::function<void()> diagnose;  // after a second failure that is no cancellation
};

void runWithOneRecovery(const Recovery& recovery) {
    if (recovery.prepare) recovery.prepare();
    std::exception_ptr first;
    try {
        recovery.attempt();
        return;
    } catch (...) {
        first = std::current_exception();
    }
    if (keepsCache(first, recovery.honoursPreservingErrors)) std::rethrow_exception(first);
    ModelHub::logger().warning("First load failed: " + localizedDescription(first));
    if (recovery.replaceable && !recovery.replaceable()) std::rethrow_exception(first);
    ModelHub::logger().info(recovery.purgeNotice);
    try {
        recovery.replace();
    } catch (...) {
        const std::exception_ptr second = std::current_exception();
        if (RetryPolicy::isCancellation(second)) throw;
        // Unreachable, offline or cut off half-way: the model stays unloadable for the reason its
        // load gave, on the files it was loaded from.
        ModelHub::logger().warning("Re-download failed; the cached files stay as they were. " +
                                   localizedDescription(second));
        std::rethrow_exception(first);
    }
    first = nullptr;

    try {
        recovery.retry();
    } catch (...) {
        if (!RetryPolicy::isCancellation(std::current_exception())) recovery.diagnose();
        throw;
    }
}

// Says once in the process, for each folder, that it cannot be replaced (`why`, with the error): a
// host that retries its load hears it the first time.
void tellUnreplaceable(const std::filesystem::path& folder, const std::string& why, const std::error_code& error) {
    static std::mutex lock;
    static std::set<std::filesystem::path> told;
    {
        std::lock_guard guard(lock);
        if (!told.insert(folder).second) return;
    }
    ModelHub::logger().warning("Cannot repair the cache at " + folder.string() + ": " + why + " (" + error.message() +
                               "); keeping the cached files and fetching nothing. Clear the cache "
                               "(ModelHub.clearCache) to download it again.");
}

// The names to fetch: all of them unless the folder's marker names the wanted revision (or there
// is no marker and the revision is "main"), else those the completeness test rejects; sorted.
std::vector<std::string> missingList(const Location& at, const std::set<std::string>& names) {
    const bool trusted = ModelCache::isRevisionCurrent(at.folder, at.revision);
    std::vector<std::string> missing =
        trusted ? ModelCache::incompleteFiles(at.folder, names) : std::vector<std::string>(names.begin(), names.end());
    std::sort(missing.begin(), missing.end());
    return missing;
}

// Fetches what is missing of `names`, or fails offline. Returns whether anything was missing.
bool fetchMissing(Repo repo, const std::filesystem::path& directory, const Location& at,
                  const std::set<std::string>& names, const std::optional<std::string>& variant,
                  const std::set<std::string>& additional, const DownloadConfig& config,
                  const DownloadProgressHandler& handler, std::stop_token stop) {
    const auto missing = missingList(at, names);
    const AppLogger& log = ModelHub::logger();
    if (missing.empty()) {
        log.info("Found " + std::string(folderName(repo)) + " locally, no download needed");
        return false;
    }
    if (ModelHub::offlineMode()) {
        log.error("Offline mode: required models missing or incomplete at " + at.folder.string() + ": " +
                  listText(missing));
        throw DownloadError::modelMissing(std::string(folderName(repo)), missing);
    }
    log.info("Models missing or incomplete in cache at " + at.folder.string() + ": " + listText(missing));
    ModelHub::download(repo, directory, variant, additional, config, handler, std::nullopt, stop);
    return true;
}

// What a load of `modelNames` needs cached: the repository's required set and the bundles, and
// those bundles the catalogue does not require.
struct LoadNames {
    std::set<std::string> all;
    std::set<std::string> additional;
};

LoadNames loadNames(Repo repo, const std::vector<std::string>& modelNames, const std::optional<std::string>& variant) {
    LoadNames names{ModelNames::getRequiredModelNames(repo, variant), {}};
    for (const auto& name : modelNames)
        if (!names.all.contains(name)) names.additional.insert(name);
    names.all.insert(names.additional.begin(), names.additional.end());
    return names;
}

ModelHub::Models loadBundles(const Location& at, const std::vector<std::string>& modelNames,
                             const coreml::MLModelConfiguration& configuration,
                             const DownloadProgressHandler& handler) {
    const AppLogger& log = ModelHub::logger();
    ModelHub::Models models;
    const size_t n = modelNames.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = modelNames[i];
        const auto bundle = at.folder / name;
        ModelCache::validateCompiledModelLayout(bundle, name);
        report(handler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n), DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        auto model = coreml::MLModel::load(bundle, configuration);
        const double ms = 1000.0 * secondsSince(start);
        models[name] = std::move(model);
        log.info("Compiled model " + name + " in " + fixedText(ms, 2) + " ms :: " + SystemInfo::summary());
    }
    report(handler, 1.0, DownloadPhase::compiling(""));
    return models;
}

ModelHub::Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                const std::filesystem::path& directory,
                                const coreml::MLModelConfiguration& configuration,
                                const std::optional<std::string>& variant, const DownloadConfig& config,
                                const DownloadProgressHandler& handler, std::stop_token stop) {
    SystemInfo::logOnce(ModelHub::logger());
    std::filesystem::create_directories(directory);
    const Location at = locate(repo, directory);
    const LoadNames names = loadNames(repo, modelNames, variant);
    if (!fetchMissing(repo, directory, at, names.all, variant, names.additional, config, handler, stop))
        report(handler, 0.5, DownloadPhase::downloading(0, 0));
    return loadBundles(at, modelNames, configuration, handler);
}

}  // namespace

bool ModelHub::settleInterruptedRepair(Repo repo, const std::filesystem::path& directory,
                                       const std::set<std::string>& requiredFiles) {
    const Location at = locate(repo, directory);
    const Location replacement = locate(repo, ModelCache::replacementDirectory(directory));
    // One copy goes back in place first; a fresh copy that the stopped process left unfinished is
    // of no use to anyone.
    const bool fresh =
        ModelCache::settleReplacement(at.folder, replacement.folder, [&](const std::filesystem::path& folder) {
            return ModelCache::isRevisionCurrent(folder, replacement.revision) &&
                   ModelCache::incompleteFiles(folder, requiredFiles).empty();
        });
    ModelCache::discardReplacement(directory, replacement.folder);
    return fresh;
}

void ModelHub::runWithRecovery(Repo repo, const std::filesystem::path& directory,
                               const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                               const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                               const std::function<void()>& load, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    const Location at = locate(repo, directory);
    const auto catalogue = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> additional;
    for (const auto& name : requiredFiles)
        if (!catalogue.contains(name)) additional.insert(name);
    const auto replacementDirectory = ModelCache::replacementDirectory(directory);
    const Location replacement = locate(repo, replacementDirectory);
    settleInterruptedRepair(repo, directory, requiredFiles);
    runWithOneRecovery({
        .prepare =
            [&] {
                fetchMissing(repo, directory, at, requiredFiles, variant, additional, config, progressHandler, stop);
            },
        .attempt = load,
        .retry = load,
        .honoursPreservingErrors = true,
        .replaceable =
            [&] {
                const std::error_code error = ModelCache::folderMoveError(at.folder, replacement.folder);
                if (error) {
                    // Back in place, the folder leaves nothing behind; away, the next start puts it back.
                    if (std::filesystem::exists(at.folder))
                        ModelCache::discardReplacement(directory, replacement.folder);
                    tellUnreplaceable(at.folder,
                                      "the folder cannot be moved on its file system, so a fresh copy could not "
                                      "take its place",
                                      error);
                    return false;
                }
                // A read-only, full or over-quota models folder would take the fetch's time and
                // requests and fail at its first file.
                if (const std::error_code unwritable = ModelCache::writeError(directory)) {
                    ModelCache::discardReplacement(directory, replacement.folder);
                    tellUnreplaceable(at.folder, "the models folder takes no new file, so no fresh copy can be fetched",
                                      unwritable);
                    return false;
                }
                return true;
            },
        .purgeNotice = "Deleting cache and re-downloading\u2026",
        .replace =
            [&] {
                try {
                    if (fetchMissing(repo, replacementDirectory, replacement, requiredFiles, variant, additional,
                                     config, progressHandler, stop))
                        ModelCache::replaceFolder(at.folder, replacement.folder);
                } catch (...) {
                    ModelCache::discardReplacement(directory, replacement.folder);
                    throw;
                }
                ModelCache::discardReplacement(directory, replacement.folder);
            },
        .diagnose = [&] { logLoadFailureSizeDiagnosis(repo, directory, requiredFiles); },
    });
}

ModelHub::Models ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                                      const std::optional<std::string>& variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    return loadModels(repo, modelNames, directory, MLModelConfigurationUtils::defaultConfiguration(computeUnits),
                      variant, config, progressHandler, std::move(stop));
}

ModelHub::Models ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& directory,
                                      const coreml::MLModelConfiguration& configuration,
                                      const std::optional<std::string>& variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    const Location at = locate(repo, directory);
    const std::string folder(folderName(repo));
    ModelCache::settleSetAside(directory, folder, modelNames);
    Models models;
    runWithOneRecovery({
        .prepare = {},  // the first download is part of the attempt and is recovered from
        .attempt =
            [&] {
                models =
                    loadModelsOnce(repo, modelNames, directory, configuration, variant, config, progressHandler, stop);
            },
        .retry = [&] { models = loadBundles(at, modelNames, configuration, progressHandler); },
        .honoursPreservingErrors = false,
        .replaceable = {},  // what is missing is fetched whatever the cache holds
        .purgeNotice = "Deleting " + joined(modelNames, ", ") + " and re-downloading\u2026",
        .replace =
            [&] {
                const LoadNames names = loadNames(repo, modelNames, variant);
                ModelCache::setAside(directory, folder, modelNames);
                try {
                    fetchMissing(repo, directory, at, names.all, variant, names.additional, config, progressHandler,
                                 stop);
                } catch (...) {
                    ModelCache::putBack(directory, folder, modelNames);
                    throw;
                }
                ModelCache::discardSetAside(directory, folder, modelNames);
            },
        .diagnose =
            [&] {
                auto names = ModelNames::getRequiredModelNames(repo, variant);
                names.insert(modelNames.begin(), modelNames.end());
                logLoadFailureSizeDiagnosis(repo, directory, names);
            },
    });
    return models;
}

namespace modelhub {

void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles) {
    const AppLogger& log = ModelHub::logger();
    if (ModelHub::offlineMode()) return;
    try {
        const Location at = locate(repo, directory);
        const auto sub = subPathOf(repo);
        std::vector<std::string> wanted;
        for (const auto& name : requiredFiles) wanted.push_back(sub ? *sub + "/" + name : name);
        const auto include = [&](const std::string& path, bool isDirectory) {
            return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                return path == w || path.starts_with(w + "/") || (isDirectory && w.starts_with(path + "/"));
            });
        };
        std::vector<RemoteFile> listing;
        try {
            listing = HFTreeLister::listTree(std::string(remotePath(repo)), at.revision, sub.value_or(""), include,
                                             HFTreeLister::fetch(HFClient::session()));
        } catch (...) {
            log.warning("Load-failure size diagnosis unavailable: " + localizedDescription(std::current_exception()));
            return;
        }
        const auto undersized = ModelCache::undersizedFiles(listing, at.folder, sub);
        const std::string name(folderName(repo));
        if (!undersized.empty()) {
            log.error("Load still failing and " + std::to_string(undersized.size()) + " " + name +
                      " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                      "clear it (ModelHub.clearCache) and re-download: " +
                      joined(undersized, ", "));
        } else {
            log.error("Load still failing but all " + std::to_string(listing.size()) + " required " + name +
                      " files match their published HuggingFace sizes \u2014 the download is intact and "
                      "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see issue "
                      "#828); try a different precision or variant.");
        }
    } catch (...) {
        // The diagnosis only informs; the caller raises the load's own error.
    }
}

}  // namespace modelhub
}  // namespace vocalith

#include "Vocalith/Shared/Download/ModelHub.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelCachePreservingError.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/host/Folders.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace vocalith {
namespace {

bool isBundlePath(const std::string& path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
           path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

std::int64_t sizeOrZero(const RemoteFile& file) { return std::max<std::int64_t>(file.size, 0); }

struct Location {
    std::filesystem::path folder;  // the repository folder
    std::string revision;          // the wanted revision
};

Location locate(Repo repo, const std::filesystem::path& directory) {
    return {directory / std::string(folderName(repo)),
            ModelRegistry::mapRevision(std::string(remotePath(repo)), std::string(revision(repo)))};
}

std::optional<std::string> subPathOf(Repo repo) {
    const auto s = subPath(repo);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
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

void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

platform::net::URLSession sessionFor(const ModelHub::SessionConfiguration& configuration) {
    return configuration ? platform::net::URLSession(*configuration) : HFClient::session();
}

std::filesystem::path inside(const std::filesystem::path& folder, const std::string& relative) {
    auto path = ModelCache::containedPath(folder, relative);
    if (!path) throw DownloadError::invalidResponse();
    return *path;
}

// Whether a failed first load leaves the cache alone, logging the reason.
bool keepsCache(const std::exception_ptr& error, bool honoursPreservingErrors) {
    const AppLogger& log = ModelHub::logger();
    const std::string description = describe(error);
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
        // No runtime for real models here: downloading them again cannot help.
        outside = e.kind() == coreml::MLModelError::Kind::backendUnavailable;
    } catch (const ModelCachePreservingError& e) {
        outside = honoursPreservingErrors && e.preservesModelCache();
    } catch (...) {}
    if (outside) log.warning("Load failed for a reason outside the model cache; preserving it. " + description);
    return outside;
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

ModelHub::Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                                const std::optional<std::string>& variant, const DownloadConfig& config,
                                const DownloadProgressHandler& handler, std::stop_token stop) {
    const AppLogger& log = ModelHub::logger();
    SystemInfo::logOnce(log);
    std::filesystem::create_directories(directory);
    const Location at = locate(repo, directory);
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> additional;
    for (const auto& name : modelNames)
        if (!required.contains(name)) additional.insert(name);
    std::set<std::string> names = required;
    names.insert(additional.begin(), additional.end());

    if (!fetchMissing(repo, directory, at, names, variant, additional, config, handler, stop))
        report(handler, 0.5, DownloadPhase::downloading(0, 0));

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    ModelHub::Models models;
    const size_t n = modelNames.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = modelNames[i];
        const auto bundle = at.folder / name;
        ModelCache::validateCompiledModelLayout(bundle, name);
        report(handler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n), DownloadPhase::compiling(name));
        const auto start = std::chrono::steady_clock::now();
        auto model = coreml::MLModel::load(bundle, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        models[name] = std::move(model);
        char elapsed[64];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
        log.info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    report(handler, 1.0, DownloadPhase::compiling(""));
    return models;
}

}  // namespace

const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

HFTreeLister::Include ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                const std::vector<std::string>& patterns, bool sweepsRootMetadata) {
    return [subPath, patterns, sweepsRootMetadata](const std::string& path, bool isDirectory) {
        auto any = [&](auto test) { return std::any_of(patterns.begin(), patterns.end(), test); };
        const std::string slashed = path + "/";
        if (!subPath) {
            if (patterns.empty()) return true;
            if (isDirectory)
                return any([&](const std::string& p) { return path.starts_with(p) || p.starts_with(slashed); });
            if (any([&](const std::string& p) { return path.starts_with(p) || p == slashed; })) return true;
            return sweepsRootMetadata && (path.ends_with(".json") || path.ends_with(".txt"));
        }
        const bool underSubPath = path.starts_with(*subPath + "/");
        const bool bundle = isBundlePath(path);
        if (isDirectory) {
            if (bundle && !patterns.empty())
                return any([&](const std::string& p) { return slashed.starts_with(p) || p.starts_with(slashed); });
            if (path == *subPath || underSubPath) return true;
            return !patterns.empty() &&
                   any([&](const std::string& p) { return path.starts_with(p) || p.starts_with(slashed); });
        }
        if (!underSubPath) return false;
        if (patterns.empty() || any([&](const std::string& p) { return path.starts_with(p); })) return true;
        return !bundle && (path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin"));
    };
}

std::vector<RemoteFile> ModelHub::filesForLegacyAdoption(const std::vector<RemoteFile>& files,
                                                         const std::filesystem::path& folder, Repo repo,
                                                         const std::string& revision,
                                                         const std::optional<std::string>& subPath,
                                                         bool includeRepoRootFiles, const HFTreeLister::Fetch& fetch,
                                                         std::stop_token stop) {
    const auto legacy = ModelCache::legacyCacheContents(folder, revision);
    if (!legacy) return files;
    auto relative = [&](const std::string& path) {
        if (subPath && path.starts_with(*subPath + "/")) return path.substr(subPath->size() + 1);
        return path;
    };
    auto inBundle = [&](const std::string& rel) {
        if (legacy->bundles.contains("")) return true;
        for (const auto& b : legacy->bundles)
            if (rel == b || rel.starts_with(b + "/")) return true;
        return false;
    };
    const HFTreeLister::Include include = [&](const std::string& path, bool isDirectory) {
        const std::string rel = relative(path);
        if (!isDirectory) return legacy->files.contains(rel) || inBundle(rel);
        if (inBundle(rel) || legacy->files.contains(rel)) return true;
        for (const auto& b : legacy->bundles)
            if (b.starts_with(rel + "/")) return true;
        for (const auto& f : legacy->files)
            if (f.starts_with(rel + "/")) return true;
        return false;
    };
    const std::string remote(remotePath(repo));
    auto listed = HFTreeLister::listTree(remote, revision, subPath.value_or(""), include, fetch, stop);

    std::set<std::string> explained;
    for (const auto& f : files) explained.insert(relative(f.path));
    for (const auto& f : listed) explained.insert(relative(f.path));
    std::set<std::string> unexplained;
    for (const auto& f : legacy->files)
        if (f.find('/') == std::string::npos && !explained.contains(f)) unexplained.insert(f);
    if (includeRepoRootFiles && subPath && !unexplained.empty()) {
        auto root = HFTreeLister::listTree(
            remote, revision, "",
            [&](const std::string& path, bool isDirectory) { return !isDirectory && unexplained.contains(path); },
            fetch, stop);
        listed.insert(listed.end(), root.begin(), root.end());
    }

    std::vector<RemoteFile> result = files;
    std::set<std::string> paths;
    for (const auto& f : files) paths.insert(f.path);
    for (auto& f : listed)
        if (paths.insert(f.path).second) result.push_back(std::move(f));
    return result;
}

void ModelHub::download(Repo repo, const std::filesystem::path& directory, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler, const SessionConfiguration& configuration,
                        std::stop_token stop) {
    const std::string name(folderName(repo));
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + name + ")");
    logger().info("Downloading " + name + " from HuggingFace...");
    const auto fetch = HFTreeLister::fetch(sessionFor(configuration));

    const Location at = locate(repo, directory);
    const std::string remote(remotePath(repo));
    const auto sub = subPathOf(repo);
    auto required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    std::vector<std::string> patterns;
    for (const auto& model : required) patterns.push_back(sub ? *sub + "/" + model + "/" : model + "/");
    const auto include = repoIncludeRule(sub, patterns, repo != Repo::kokoro);

    report(progressHandler, 0.0, DownloadPhase::listing());
    auto files = HFTreeLister::listTree(remote, at.revision, sub.value_or(""), include, fetch, stop);

    if (sub) {
        // Plain files the sub-path lacks are looked for at the repository root.
        std::set<std::string> listedNames;
        for (const auto& f : files) listedNames.insert(std::filesystem::path(f.path).filename().string());
        std::set<std::string> wanted;
        for (const auto& model : required)
            if (!model.ends_with(".mlmodelc") && !model.ends_with(".mlpackage") &&
                !listedNames.contains(std::filesystem::path(model).filename().string()))
                wanted.insert(model);
        if (!wanted.empty()) {
            auto root = HFTreeLister::listTree(
                remote, at.revision, "",
                [&](const std::string& path, bool isDirectory) {
                    return !isDirectory && wanted.contains(std::filesystem::path(path).filename().string());
                },
                fetch, stop);
            files.insert(files.end(), root.begin(), root.end());
        }
    }

    const auto extended = filesForLegacyAdoption(files, at.folder, repo, at.revision, sub, true, fetch, stop);
    ModelCache::adoptLegacyCache(at.folder, at.revision, extended, sub);
    ModelCache::prepareForDownload(at.folder, at.revision);

    const int total = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(total) + " files to download");
    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += sizeOrZero(f);
    std::int64_t completedBytes = 0;
    const ProgressReporter reporter{progressHandler, 0.5};
    for (int i = 0; i < total; ++i) {
        const RemoteFile& file = files[static_cast<size_t>(i)];
        const std::string local =
            sub && file.path.starts_with(*sub + "/") ? file.path.substr(sub->size() + 1) : file.path;
        const auto live =
            progressHandler ? reporter.liveBytesCallback(completedBytes, totalBytes, i, total) : ByteProgressCallback{};
        const auto outcome = FileDownloader::ensure(file, remote, inside(at.folder, local), at.revision, true, config,
                                                    configuration, live, stop);
        completedBytes += sizeOrZero(file);
        if (outcome != FileDownloader::Outcome::downloaded) continue;
        if ((i + 1) % 10 == 0 || i + 1 == total)
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(total) + " files");
        reporter.report(completedBytes, totalBytes, i + 1, total);
    }

    ModelCache::verifyModelsPresent(at.folder, required);
    logger().info("Downloaded all required models for " + name);
}

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& localRoot,
                                    const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                    const std::function<bool(const std::string&)>& shouldSkip,
                                    const SessionConfiguration& configuration, std::stop_token stop) {
    const std::string name(folderName(repo));
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + name + "/" + subdirectory + ")");
    const auto fetch = HFTreeLister::fetch(sessionFor(configuration));
    report(progressHandler, 0.0, DownloadPhase::listing());
    const std::string remote(remotePath(repo));
    const std::string revision = ModelRegistry::mapRevision(remote, std::string(vocalith::revision(repo)));

    const auto files = HFTreeLister::listTree(
        remote, revision, subdirectory,
        [&](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); }, fetch, stop);
    const auto localFolder = inside(localRoot, subdirectory);
    const auto extended = filesForLegacyAdoption(files, localFolder, repo, revision, subdirectory, false, fetch, stop);
    ModelCache::adoptLegacyCache(localFolder, revision, extended, subdirectory);
    ModelCache::prepareForDownload(localFolder, revision);

    const int total = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(total) + " files in " + subdirectory);
    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += sizeOrZero(f);
    report(progressHandler, total == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, total));
    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, total);

    // Workers take the files in list order, so each freed slot goes to the next file; the first
    // failure stops the others, which are awaited before it is raised.
    std::stop_source cancel;
    std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
    std::mutex mutex;
    size_t next = 0;
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            size_t index;
            {
                std::lock_guard lock(mutex);
                if (failure || cancel.stop_requested() || next == files.size()) return;
                index = next++;
            }
            const RemoteFile& file = files[index];
            const int i = static_cast<int>(index);
            try {
                const auto live =
                    file.size >= 1 && progressHandler ? progress.liveBytesCallback(i) : ByteProgressCallback{};
                const auto outcome = FileDownloader::ensure(file, remote, inside(localRoot, file.path), revision, false,
                                                            config, configuration, live, cancel.get_token());
                const int done = progress.markFileCompleted(i, file.size);
                if (outcome != FileDownloader::Outcome::alreadyPresent && (done % 5 == 0 || done == total))
                    logger().info("Downloaded " + std::to_string(done) + "/" + std::to_string(total) + " " +
                                  subdirectory + " files");
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                cancel.request_stop();
                return;
            }
        }
    };
    const int workers = std::min(std::max(config.maxConcurrentFiles, 1), total);
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < workers; ++w) threads.emplace_back(work);
    }
    if (failure) std::rethrow_exception(failure);
    if (next < files.size()) throw platform::CancellationError();
    logger().info("Downloaded " + subdirectory + " from " + name);
}

platform::net::Data ModelHub::fetchFile(const platform::net::URL& url, const std::string& description, int maxAttempts,
                                        double minBackoff, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

platform::net::URLSession::DataResult ModelHub::fetchWithAuth(const platform::net::URL& url, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
    platform::net::URLRequest request(url);
    request.timeoutInterval = 1800;
    // The token goes only to the hub's own origin.
    if (auto authorization = HFClient::authorizationValue(url)) request.setValue(*authorization, "Authorization");
    return HFClient::session().data(request, stop);
}

void ModelHub::clearCache(Repo repo, const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::remove_all(directory / std::string(folderName(repo)), ignored);
}

void ModelHub::clearAllCaches() {
    std::error_code ignored;
    try {
        std::filesystem::remove_all(platform::applicationSupportDirectory() / "Vocalith" / "Models", ignored);
    } catch (...) {}
    try {
        std::filesystem::remove_all(platform::homeDirectory() / ".cache" / "vocalith", ignored);
    } catch (...) {}
    logger().info("All model caches cleared");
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
    auto ensureCacheComplete = [&] {
        fetchMissing(repo, directory, at, requiredFiles, variant, additional, config, progressHandler, stop);
    };

    ensureCacheComplete();
    std::exception_ptr first;
    try {
        load();
        return;
    } catch (...) {
        first = std::current_exception();
    }
    if (keepsCache(first, true)) std::rethrow_exception(first);
    logger().warning("First load failed: " + describe(first));
    logger().info("Deleting cache and re-downloading\u2026");
    ModelCache::purgeCorruptedCache(at.folder);
    first = nullptr;

    ensureCacheComplete();
    try {
        load();
    } catch (...) {
        const auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
        throw;
    }
}

ModelHub::Models ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                                      const std::optional<std::string>& variant, const DownloadConfig& config,
                                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    std::exception_ptr first;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, stop);
    } catch (...) {
        first = std::current_exception();
    }
    if (keepsCache(first, false)) std::rethrow_exception(first);
    logger().warning("First load failed: " + describe(first));
    std::string joined;
    for (const auto& name : modelNames) joined += (joined.empty() ? "" : ", ") + name;
    logger().info("Deleting " + joined + " and re-downloading\u2026");
    ModelCache::purgeCorruptedFiles(modelNames, locate(repo, directory).folder);
    first = nullptr;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, stop);
    } catch (...) {
        const auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) {
            auto names = ModelNames::getRequiredModelNames(repo, variant);
            names.insert(modelNames.begin(), modelNames.end());
            logLoadFailureSizeDiagnosis(repo, directory, names);
        }
        throw;
    }
}

void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                           const std::set<std::string>& requiredFiles) {
    if (offlineMode()) return;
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
            logger().warning("Load-failure size diagnosis unavailable: " + describe(std::current_exception()));
            return;
        }
        const auto undersized = ModelCache::undersizedFiles(listing, at.folder, sub);
        const std::string name(folderName(repo));
        if (!undersized.empty()) {
            std::string joined;
            for (const auto& entry : undersized) joined += (joined.empty() ? "" : ", ") + entry;
            logger().error("Load still failing and " + std::to_string(undersized.size()) + " " + name +
                           " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                           "clear it (ModelHub.clearCache) and re-download: " +
                           joined);
        } else {
            logger().error("Load still failing but all " + std::to_string(listing.size()) + " required " + name +
                           " files match their published HuggingFace sizes \u2014 the download is intact and "
                           "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see issue "
                           "#828); try a different precision or variant.");
        }
    } catch (...) {
        // The diagnosis only informs; the caller raises the load's own error.
    }
}

}  // namespace vocalith

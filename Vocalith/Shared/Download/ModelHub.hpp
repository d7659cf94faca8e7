#pragma once
// The toolkit's front door to the model hub: downloads a repository's files (one at a time) or
// one sub-folder (several at a time) into the model cache, removes cached folders, and loads a
// repository's models with one recovery attempt. Every network entry point first honours the
// process-wide offline switch.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

namespace vocalith {

class ModelHub {
public:
    using SessionConfiguration = FileDownloader::SessionConfiguration;
    using Models = std::map<std::string, std::shared_ptr<coreml::MLModel>>;

    static const AppLogger& logger();

    // The offline switch (shared with HFClient): the host sets it before provisioning models.
    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // Fetches the files the repository entry needs into directory/folderName, one at a time,
    // then checks that every required name is present.
    static void download(Repo repo, const std::filesystem::path& directory,
                         const std::optional<std::string>& variant = std::nullopt,
                         const std::set<std::string>& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig::defaults(),
                         const DownloadProgressHandler& progressHandler = {},
                         const SessionConfiguration& configuration = std::nullopt, std::stop_token stop = {});

    // Mirrors one folder of the repository (a path from its root; "" for the root) into
    // localRoot/subdirectory with up to max(config.maxConcurrentFiles, 1) transfers at once, in the order of
    // `download` (a bundle's "coremldata.bin" once its other files are whole); the first failure cancels the rest.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& localRoot,
                                     const DownloadConfig& config = DownloadConfig::defaults(),
                                     const DownloadProgressHandler& progressHandler = {},
                                     const std::function<bool(const std::string&)>& shouldSkip = {},
                                     const SessionConfiguration& configuration = std::nullopt,
                                     std::stop_token stop = {});

    // One hub resource in memory, with the transfer layer's retries and checks.
    static platform::net::Data fetchFile(const platform::net::URL& url, const std::string& description, int maxAttempts,
                                         double minBackoff, std::stop_token stop = {});
    // One GET with the hub token; body and response as they come, whatever the status. A body
    // longer than maxBodyBytes (when not negative) fails with URLError dataLengthExceedsMaximum.
    static platform::net::URLSession::DataResult fetchWithAuth(const platform::net::URL& url, std::stop_token stop = {},
                                                               std::int64_t maxBodyBytes = -1);

    // Never fail.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    static void clearAllCaches();

    // What a load's recovery stopped between the two renames of its swap left (no repository
    // folder, its fresh copy beside it and the cached folder set aside), settled: the fresh copy
    // takes the folder's place when it is at the wanted revision with `requiredFiles` complete,
    // else the cached folder goes back; then what is left of the recovery goes. True when the
    // fresh copy took the folder's place. Never fails. Every load settles first; a caller that
    // looks into the folder before it loads (for a marker of its own) settles before that.
    static bool settleInterruptedRepair(Repo repo, const std::filesystem::path& directory,
                                        const std::set<std::string>& requiredFiles);

    // Makes sure requiredFiles are cached (downloading what is missing), runs `load`, and after a
    // failed load fetches the repository afresh, puts it in place of the cached folder and loads
    // once more, unless the cache is not to blame. When that fetch fails the cached files stay as
    // they were and the first load's error is raised (a cancellation is raised as such). The result
    // is that of the successful run of `load`.
    template <class Load>
    static std::invoke_result_t<Load&> loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                                                        const std::set<std::string>& requiredFiles,
                                                        const std::optional<std::string>& variant,
                                                        const DownloadConfig& config,
                                                        const DownloadProgressHandler& progressHandler, Load&& load,
                                                        std::stop_token stop = {}) {
        using Result = std::invoke_result_t<Load&>;
        if constexpr (std::is_void_v<Result>) {
            runWithRecovery(
                repo, directory, requiredFiles, variant, config, progressHandler, [&] { load(); }, stop);
        } else {
            std::optional<Result> result;
            runWithRecovery(
                repo, directory, requiredFiles, variant, config, progressHandler, [&] { result.emplace(load()); },
                stop);
            return std::move(*result);
        }
    }

    // Makes sure the repository's files and the named bundles are cached, loads every bundle with
    // one configuration and returns them by name; after a failed attempt sets only the named
    // bundles aside, fetches them again and loads once more. When that fetch fails the bundles go
    // back and the first error is raised, as above.
    static Models loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                             const std::optional<std::string>& variant = std::nullopt,
                             const DownloadConfig& config = DownloadConfig::defaults(),
                             const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // The same with every bundle loaded with `configuration` (its compute units, its cap on a
    // prediction's work); the form above loads with MLModelConfigurationUtils::defaultConfiguration.
    static Models loadModels(Repo repo, const std::vector<std::string>& modelNames,
                             const std::filesystem::path& directory, const coreml::MLModelConfiguration& configuration,
                             const std::optional<std::string>& variant = std::nullopt,
                             const DownloadConfig& config = DownloadConfig::defaults(),
                             const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

private:
    static void runWithRecovery(Repo repo, const std::filesystem::path& directory,
                                const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                                const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                const std::function<void()>& load, std::stop_token stop);
};

}  // namespace vocalith

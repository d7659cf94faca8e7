#pragma once
// Lists a repository's files at one revision below a starting folder, page by page, descending
// into the folders the caller wants, with the hub's tree API.
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"
#include "platform/net/URLSession.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

class HFTreeLister {
public:
    // (entry path, is a folder) → descend into the folder / keep the file.
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;
    // One page request: its body and response.
    using Fetch = std::function<std::pair<platform::net::Data, platform::net::HTTPResponse>(
        const platform::net::URL& page, std::stop_token stop)>;

    // Listing responses larger than this are refused.
    static constexpr std::int64_t maxPageBytes = 64LL * 1024 * 1024;
    // Folders nested deeper than this are refused.
    static constexpr int maxFolderDepth = 64;
    // One listing reads at most this many pages and entries (files and folders) before it is
    // refused as endless: far beyond any model repository (the hub sends about a thousand
    // entries a page), yet bounded in time and memory (a million entries are ~200 MB of paths).
    static constexpr int maxPages = 10'000;
    static constexpr std::int64_t maxEntries = 1'000'000;

    // Files in listing order, an entered folder's files in place of its entry. Fails with the
    // first page error; an entry path that could escape the repository folder (absolute, empty,
    // "." or ".." segments, backslashes, control characters) fails it with invalidResponse.
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include, const Fetch& fetch,
                                            std::stop_token stop = {});

    // The standard page request with this session: GET, 1800 s idle time-out, the access token
    // for the hub's own origin, the transfers' stall watchdog (config.minStallBytes within
    // config.stallWindow, else DownloadError.stalled); refused with networkDisabled while the hub
    // is offline.
    static Fetch fetch(platform::net::URLSession session, const DownloadConfig& config = {});
};

}  // namespace vocalith

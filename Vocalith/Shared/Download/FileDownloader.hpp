#pragma once
// Moves single files from the model hub to disk: makes a listed file present in the cache,
// resuming an interrupted partial file with a range request guarded by the server's validator,
// checking the result and retrying; and fetches small files into memory.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"
#include "Vocalith/Shared/Download/StreamingDownloadDelegate.hpp"
#include "platform/net/URLSession.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace vocalith {

class FileDownloader {
public:
    enum class Outcome { alreadyPresent, createdEmpty, downloaded };

    using SessionConfiguration = std::optional<platform::net::URLSessionConfiguration>;

    // Makes `file` present at `destination`: nothing when something is already there, an empty
    // file for a listed size of 0, otherwise a transfer through "<destination>.partial".
    static Outcome ensure(const RemoteFile& file, const std::string& repoPath, const std::filesystem::path& destination,
                          const std::string& revision, bool recoveringBlockedPaths, const DownloadConfig& config,
                          const SessionConfiguration& configuration = std::nullopt, ByteProgressCallback onBytes = {},
                          std::stop_token stop = {});

    // Fills the partial file (a fresh temporary one when none is given) with retries and returns
    // it once complete and validated. expectedSize < 1: no size check.
    static std::filesystem::path download(const platform::net::URLRequest& request, const std::string& path,
                                          std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFileURL,
                                          ByteProgressCallback onProgress, int maxAttempts, double minBackoff,
                                          const DownloadConfig& config,
                                          const SessionConfiguration& configuration = std::nullopt,
                                          std::stop_token stop = {});

    // A body longer than maxBodyBytes (when not negative) fails with URLError
    // dataLengthExceedsMaximum as soon as it passes the bound, without retrying.
    static platform::net::Data fetchData(const platform::net::URL& url, const std::string& description, int maxAttempts,
                                         double minBackoff, const SessionConfiguration& configuration = std::nullopt,
                                         std::stop_token stop = {}, std::int64_t maxBodyBytes = -1);

    // DownloadError::invalidArtifact when the file is markup, empty or of the wrong size.
    static void validateDownloadedArtifact(const std::filesystem::path& file,
                                           const platform::net::HTTPResponse* response, const std::string& path,
                                           std::int64_t expectedSize);

    // One transfer into `destination` (see StreamingDownloadDelegate); returns the response
    // head whatever its status.
    static platform::net::HTTPResponse streamDownload(
        const platform::net::URLRequest& request, const std::filesystem::path& destination, std::int64_t resumeOffset,
        const std::string& path, std::int64_t minStallBytes, double stallWindow,
        const SessionConfiguration& configuration, ByteProgressCallback onProgress,
        StreamingDownloadDelegate::ResponseCallback onResponse, std::stop_token stop = {});

    static const AppLogger& logger();
};

}  // namespace vocalith

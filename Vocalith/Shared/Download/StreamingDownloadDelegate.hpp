#pragma once
// One HTTP transfer of one file into its partial file: the body is written block by block as it
// arrives (appended after the bytes already there for a 206 answer, from byte 0 for any other
// success status), the caller sees the response head before the file is touched, and a stall
// watchdog ends a transfer that adds fewer than minStallBytes within a stall window.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/Download/StallWatchdog.hpp"
#include "platform/net/URLSession.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace vocalith {

class StreamingDownloadDelegate {
public:
    using ResponseCallback = std::function<void(const platform::net::HTTPResponse&)>;

    // Raised when a 206 answer does not continue the partial file exactly at the resume offset;
    // the partial file has been emptied and the transfer must start again from byte 0.
    struct RangeMismatch : std::exception {
        const char* what() const noexcept override { return "range answer does not continue the partial file"; }
    };

    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, ByteProgressCallback onProgress,
                              ResponseCallback onResponse);
    ~StreamingDownloadDelegate();
    StreamingDownloadDelegate(const StreamingDownloadDelegate&) = delete;
    StreamingDownloadDelegate& operator=(const StreamingDownloadDelegate&) = delete;

    // Runs the transfer and answers its response head whatever the status. Failures, in this
    // order of precedence: DownloadError::stalled, the file error, RangeMismatch, the transport
    // error (URLError::cancelled when the stop token fires), DownloadError::invalidResponse, and
    // URLError::networkConnectionLost for a 2xx body shorter than the total its head announced
    // (the partial file keeps it).
    platform::net::HTTPResponse run(const platform::net::URLSession& session, const platform::net::URLRequest& request,
                                    std::stop_token stop);

    // One watchdog tick; ends the transfer as stalled when too few bytes arrived since the last.
    void checkStall();

    static const AppLogger& logger();

private:
    struct State {
        int handle = -1;
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool stalled = false;
        bool rangeMismatch = false;
        // The head of an answer outside 200–299, whose body is not wanted.
        std::optional<platform::net::HTTPResponse> unsuccessful;
    };

    void didReceiveResponse(const platform::net::HTTPResponse& response);
    void didReceiveData(std::span<const std::uint8_t> block);
    void openPartialFile(int status, const platform::net::HTTPResponse& response);
    void closeHandle();

    std::filesystem::path destination_;
    std::int64_t resumeOffset_;
    std::string path_;
    StallWatchdog watchdog_;
    ByteProgressCallback onProgress_;
    ResponseCallback onResponse_;
    State state_;
};

}  // namespace vocalith

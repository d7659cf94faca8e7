/*
 * Streams one HTTP body into a partial file and turns whatever ended the transfer into a single
 * result. run() gives the session callbacks that work on state_: the head opens the file and fixes
 * the totals, each block is written and counted, and a tick checks for a stall. A callback that
 * must stop the transfer records the reason in state_ and throws EndTransfer; run() reads the
 * reason back once the stream call is over. Nothing resets state_, so an object serves one run().
 */
#include "Vocalith/Shared/Download/StreamingDownloadDelegate.hpp"

#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/net/URLError.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {

namespace fs = std::filesystem;
using platform::net::HTTPResponse;

namespace {

// Thrown from a transfer callback to end the transfer; the delegate's state says why.
struct EndTransfer {};

// The whole text must be one number of 0 or more that fits 64 bits: "200" gives 200, while an
// empty text, "*", "-3" and "20x" give nothing.
std::optional<std::int64_t> parseCount(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// "bytes <first>-<last>/<total>": the last "/"-separated piece, when it is a number.
std::optional<std::int64_t> contentRangeTotal(const std::string& header) {
    // For "bytes 100-199/200" the pieces are "bytes 100-199" and "200", so the total is 200; a
    // total of "*" gives nothing.
    std::string_view rest = header;
    std::string_view last;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) last = piece;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parseCount(last);
}

std::optional<std::int64_t> contentRangeStart(const std::string& header) {
    std::string_view text = header;
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parseCount(text.substr(0, dash));
}

fs::filesystem_error fileError(const char* what, const fs::path& path, int error) {
    return fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

const AppLogger& StreamingDownloadDelegate::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// resumeOffset is only compared with the answer; the request given to run() must itself ask for
// the bytes from there.
StreamingDownloadDelegate::StreamingDownloadDelegate(fs::path destination, std::int64_t resumeOffset, std::string path,
                                                     std::int64_t minStallBytes, double stallWindow,
                                                     ByteProgressCallback onProgress, ResponseCallback onResponse)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      path_(std::move(path)),
      watchdog_(minStallBytes, stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() { closeHandle(); }

void StreamingDownloadDelegate::closeHandle() {
    if (state_.handle >= 0) {
        ::close(state_.handle);  // the data is in the page cache; a close error changes nothing here
        // Lets run() and the destructor both call this: a second close could hit a descriptor
        // number reused elsewhere in the process.
        state_.handle = -1;
    }
}

HTTPResponse StreamingDownloadDelegate::run(const platform::net::URLSession& session,
                                            const platform::net::URLRequest& request, std::stop_token stop) {
    // Cancelled before the transfer exists: nothing is touched.
    platform::checkCancellation(stop);

    platform::net::StreamHandlers handlers;
    handlers.onResponse = [this](const HTTPResponse& response) { didReceiveResponse(response); };
    handlers.onData = [this](std::span<const std::uint8_t> block) { didReceiveData(block); };
    // The watchdog is armed with the transfer; its first tick compares with 0, so in the first
    // window of a resumed transfer the bytes already on disk count as progress.
    if (watchdog_.enabled()) {
        handlers.onTick = [this] { checkStall(); };
        handlers.tickInterval = watchdog_.interval();
    }

    std::optional<HTTPResponse> response;
    std::exception_ptr transportError;
    try {
        response = session.stream(request, handlers, stop);
    } catch (const EndTransfer&) {
    } catch (...) {
        transportError = std::current_exception();
    }
    closeHandle();

    // The recorded reasons come before the response check, since a transfer ended by EndTransfer
    // leaves response empty and would otherwise be reported as an invalid response.
    if (state_.stalled) throw DownloadError::stalled(path_, watchdog_.stallWindow());
    if (state_.writeError) std::rethrow_exception(state_.writeError);
    if (state_.rangeMismatch) throw RangeMismatch();
    if (state_.unsuccessful) return std::move(*state_.unsuccessful);
    if (transportError) std::rethrow_exception(transportError);
    if (!response || response->statusCode == 0) throw DownloadError::invalidResponse();
    // A body that ends before the total its head announced is a cut connection, not a file: the
    // partial file keeps what arrived, and the next attempt resumes from there.
    if (state_.expectedTotal >= 0 && state_.bytesWritten < state_.expectedTotal)
        throw platform::net::URLError(platform::net::URLError::Code::networkConnectionLost,
                                      "body of " + path_ + " ended at byte " + std::to_string(state_.bytesWritten) +
                                          " of " + std::to_string(state_.expectedTotal));
    return std::move(*response);
}

void StreamingDownloadDelegate::didReceiveResponse(const HTTPResponse& response) {
    if (onResponse_) onResponse_(response);
    const int status = response.statusCode;
    if (status < 200 || status > 299) {
        // Its body is never written; ending here reports the status at once, however slowly
        // the server would send the rest.
        state_.unsuccessful = response;
        throw EndTransfer{};
    }
    openPartialFile(status, response);
}

void StreamingDownloadDelegate::openPartialFile(int status, const HTTPResponse& response) {
    // No O_TRUNC, because a 206 answer needs the bytes already there; the truncation below depends
    // on the status. O_NOFOLLOW makes the open fail when the last path component is a symbolic
    // link.
    const int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        state_.writeError = std::make_exception_ptr(fileError("cannot open partial file", destination_, errno));
        throw EndTransfer{};
    }
    state_.handle = fd;
    std::int64_t base = 0;
    if (status == 206) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) {
            state_.writeError = std::make_exception_ptr(fileError("cannot seek partial file", destination_, errno));
            throw EndTransfer{};
        }
        // Appending is right only when the answer continues exactly where the file ends.
        const auto range = response.value("Content-Range");
        const auto start = range ? contentRangeStart(*range) : std::nullopt;
        // With resumeOffset_ 100, only an answer starting at byte 100 and a file of exactly 100
        // bytes pass. A missing or unreadable range also empties the file, so that the next
        // attempt cannot append to the wrong bytes.
        if (!start || *start != resumeOffset_ || static_cast<std::int64_t>(end) != resumeOffset_) {
            if (::ftruncate(fd, 0) != 0) {
                state_.writeError =
                    std::make_exception_ptr(fileError("cannot truncate partial file", destination_, errno));
            } else {
                state_.rangeMismatch = true;
            }
            throw EndTransfer{};
        }
        base = resumeOffset_;
    } else if (::ftruncate(fd, 0) != 0) {
        // Without the truncation, a body shorter than the old file would leave old bytes after its
        // end.
        state_.writeError = std::make_exception_ptr(fileError("cannot truncate partial file", destination_, errno));
        throw EndTransfer{};
    }

    // -1 means unknown. Content-Range is asked first because it names the whole file, while the
    // content length of a 206 covers only the rest: base 100 and length 100 give 200. A sum past
    // INT64_MAX stays unknown.
    std::int64_t total = -1;
    if (const auto range = response.value("Content-Range"); range) {
        if (const auto value = contentRangeTotal(*range)) total = *value;
    }
    if (total < 0 && response.expectedContentLength >= 0) {
        total = response.expectedContentLength <= INT64_MAX - base ? base + response.expectedContentLength : -1;
    }
    state_.bytesWritten = base;
    state_.expectedTotal = total;
}

void StreamingDownloadDelegate::didReceiveData(std::span<const std::uint8_t> block) {
    if (state_.handle < 0 || state_.writeError) return;
    const std::uint8_t* data = block.data();
    std::size_t left = block.size();
    while (left > 0) {
        // write may take only part of the block, so the loop goes on with the rest; counting per
        // call keeps bytesWritten equal to what reached the file even if a later call fails.
        const ssize_t n = ::write(state_.handle, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            state_.writeError = std::make_exception_ptr(fileError("cannot write partial file", destination_, errno));
            throw EndTransfer{};
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        state_.bytesWritten += n;
    }
    if (onProgress_) onProgress_(state_.bytesWritten, state_.expectedTotal);
}

void StreamingDownloadDelegate::checkStall() {
    // stalledAt moves its window start on each call, so it is asked once a tick. With a minimum of
    // 1000, ticks at 5000 and then 5400 bytes differ by 400, which is a stall.
    if (state_.stalled || !watchdog_.stalledAt(state_.bytesWritten)) return;
    state_.stalled = true;
    logger().warning("Download of " + path_ + " stalled (<" + std::to_string(watchdog_.minStallBytes()) + " bytes in " +
                     std::to_string(static_cast<long long>(std::trunc(std::min(watchdog_.stallWindow(), 1e18)))) +
                     "s); cancelling for retry.");
    throw EndTransfer{};
}

}  // namespace vocalith

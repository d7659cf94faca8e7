/*
 * Downloads one asset and stores it at its destination, or returns a body in memory. ensure()
 * first looks for an existing entry, then takes one of two routes according to the handler held by
 * the transfer mode: the body in memory goes to a writer, or the body streamed to a temporary file
 * goes to a mover. On both routes the status and the first bytes are checked before the handler
 * runs, so a refused answer never reaches the destination. The default handlers finish with a
 * rename, with a copy as the mover's fallback across file systems. fetchData() checks the status
 * only and stores nothing.
 */
#include "Vocalith/Shared/AssetDownloader.hpp"

#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/FileDescriptor.hpp"
#include "platform/host/Folders.hpp"
#include "platform/host/Random.hpp"
#include "platform/net/URLError.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {
namespace {

// Enough of the start of a body to recognise markup.
constexpr size_t kAssetSniffBytes = 1024;
// A file mover copies, across file systems, only what this process streamed into its own temporary
// file: the largest asset is a model's weights, a few GiB.
constexpr std::uintmax_t kMaxMovedAssetBytes = std::uintmax_t{64} << 30;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// A file descriptor closed on every exit.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A new file "<folder>/<prefix><UUID>" opened for writing; the descriptor stays open. Created with
// the mode any new file gets under the process's umask (not mkstemp's 0600), since it is renamed
// into place as the asset itself.
std::filesystem::path makeTemporaryFile(const std::filesystem::path& folder, const std::string& prefix,
                                        FileDescriptor& file) {
    // O_EXCL makes open fail if the name is taken, so an existing file is never reused. Only that
    // failure is retried, with a fresh UUID and at most four attempts in all; any other error,
    // such as a missing folder, throws at once.
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path path = folder / (prefix + platform::uuidString());
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd >= 0) return path;
        if (errno != EEXIST || attempt == 3)
            throw std::filesystem::filesystem_error("cannot create a temporary file", folder,
                                                    std::error_code(errno, std::generic_category()));
    }
}

void writeAll(int fd, const uint8_t* data, size_t size, const std::filesystem::path& path) {
    if (const int error = platform::writeAll(fd, data, size))
        throw std::filesystem::filesystem_error("cannot write", path, std::error_code(error, std::generic_category()));
}

// Refuses a hub error page where an asset was expected.
void rejectMarkup(std::string_view head, const std::string& description) {
    const std::span bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    if (!HFClient::looksLikeHTML(bytes)) return;
    std::string snippet;
    // Keeps at most 200 bytes and turns everything but printable ASCII and newlines into spaces,
    // so the error text stays readable. A two-byte UTF-8 letter becomes two spaces.
    for (char c : head.substr(0, 200)) snippet += (c >= 0x20 && c < 0x7F) || c == '\n' ? c : ' ';
    throw DownloadError::htmlErrorResponse(description, snippet);
}

// Used for cleanup, often while another exception is in flight, so its own failure must not
// replace that one. A file that has already been renamed away is no error either.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::string AssetDownloader::ErrorCases::describe(const Payload& payload) {
    const auto& response = std::get<InvalidResponse>(payload);
    return "Unexpected response (status " + std::to_string(response.statusCode) + ") while downloading " +
           response.description;
}

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter = [](const platform::net::Data& body,
                                                                          const std::filesystem::path& destination) {
    FileDescriptor file;
    // The temporary file lies in the destination's own folder, which keeps the later rename within
    // one file system. A bare name has an empty parent path, so "voices.bin" is prepared as
    // "./.voices.bin.<UUID>".
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    const auto temporary = makeTemporaryFile(folder, "." + destination.filename().string() + ".", file);
    try {
        writeAll(file.fd, body.data(), body.size(), temporary);
        // Flushed before the rename; otherwise a crash could leave the final name pointing at
        // contents that never reached the disk.
        if (::fsync(file.fd) != 0)
            throw std::filesystem::filesystem_error("cannot write", temporary,
                                                    std::error_code(errno, std::generic_category()));
        std::filesystem::rename(temporary, destination);
    } catch (...) {
        removeQuietly(temporary);
        throw;
    }
};

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const std::filesystem::path& temporaryFile,
                                                                        const std::filesystem::path& destination) {
    // symlink_status does not follow links, so a dangling link counts as present, and remove_all
    // deletes the link itself and not what it points to.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination))) std::filesystem::remove_all(destination);
    std::error_code error;
    std::filesystem::rename(temporaryFile, destination, error);
    // A rename cannot cross file systems, which happens when the temporary folder is on another
    // volume than the destination. Only this error falls back to copying and then deleting the
    // source.
    if (error == std::errc::cross_device_link) {
        platform::copyBoundedFile(temporaryFile, destination, kMaxMovedAssetBytes, platform::FinalLink::refuse);
        removeQuietly(temporaryFile);
    } else if (error) {
        throw std::filesystem::filesystem_error("cannot move", temporaryFile, destination, error);
    }
};

std::filesystem::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::net::URLSession& session,
                                              const AppLogger& logger, std::stop_token stop,
                                              std::int64_t maxBodyBytes) {
    const auto& destination = descriptor.destinationURL;
    // Any entry counts, even a directory or a dangling link, and its contents are not examined.
    // Returning here comes before the folder creation and the request, so a hit touches neither
    // disk nor network.
    if (descriptor.skipIfExists && std::filesystem::exists(std::filesystem::symlink_status(destination)))
        return destination;
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    const platform::net::URLRequest request(descriptor.remoteURL);
    if (const auto* writer = std::get_if<DataWriter>(&descriptor.transferMode.handler)) {
        const auto result = session.data(request, stop, maxBodyBytes);
        // The status is tested before the markup, so an HTML page sent with a 404 is reported as
        // status 404 and not as a markup page.
        if (!isSuccess(result.response.statusCode))
            throw Error::invalidResponse(descriptor.description, result.response.statusCode);
        rejectMarkup(std::string_view(reinterpret_cast<const char*>(result.body.data()),
                                      std::min(result.body.size(), kAssetSniffBytes)),
                     descriptor.description);
        (*writer)(result.body, destination);
    } else {
        const auto& mover = std::get<FileMover>(descriptor.transferMode.handler);
        FileDescriptor file;
        // Streaming keeps large bodies out of memory; only the head and the current block are
        // held.
        const auto temporary = makeTemporaryFile(platform::temporaryDirectory(), "vocalith-asset-", file);
        try {
            std::string head;
            std::uint64_t received = 0;
            platform::net::StreamHandlers handlers;
            handlers.onData = [&](std::span<const uint8_t> block) {
                received += block.size();
                // Counted before writing, so the block that crosses the limit is not stored. With
                // a limit of 10, blocks of 6 and 5 bytes fail at the second, while exactly 10
                // bytes pass. A negative limit switches the test off.
                if (maxBodyBytes >= 0 && received > std::uint64_t(maxBodyBytes))
                    throw platform::net::URLError(platform::net::URLError::Code::dataLengthExceedsMaximum);
                // Collects the start of the body across block borders: with blocks of 700 bytes,
                // the first gives 700 and the second only the 324 still needed to reach 1024.
                if (head.size() < kAssetSniffBytes)
                    head.append(reinterpret_cast<const char*>(block.data()),
                                std::min(block.size(), kAssetSniffBytes - head.size()));
                writeAll(file.fd, block.data(), block.size(), temporary);
            };
            const auto response = session.stream(request, handlers, stop);
            // Known only once the stream has ended, so the body of an error answer has also gone
            // into the temporary file, which the catch block deletes.
            if (!isSuccess(response.statusCode))
                throw Error::invalidResponse(descriptor.description, response.statusCode);
            rejectMarkup(head, descriptor.description);
            ::close(file.fd);
            // The file is closed before the mover gets it. Resetting the number stops the
            // destructor from closing it a second time, when it might already belong to another
            // file.
            file.fd = -1;
            mover(temporary, destination);
        } catch (...) {
            removeQuietly(temporary);
            throw;
        }
        // A mover may copy instead of rename and leave the source behind; after a rename this does
        // nothing.
        removeQuietly(temporary);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

// Does not look for markup, so an HTML page sent with a 2xx status is returned like any other
// body.
platform::net::Data AssetDownloader::fetchData(const platform::net::URL& url, const std::string& description,
                                               const platform::net::URLSession& session, const AppLogger& logger,
                                               std::stop_token stop, std::int64_t maxBodyBytes) {
    logger.debug("Fetching " + description + " from " + url.absoluteString());
    auto result = session.data(platform::net::URLRequest(url), stop, maxBodyBytes);
    if (!isSuccess(result.response.statusCode)) throw Error::invalidResponse(description, result.response.statusCode);
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // body would be copied.
    return std::move(result.body);
}

}  // namespace vocalith

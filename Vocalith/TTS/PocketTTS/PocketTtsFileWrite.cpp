/*
 * Replaces a file through a temporary sibling. Once that sibling exists, the first error number is
 * kept in `failure` and control still reaches the close, so the descriptor is released and a
 * single block cleans up and throws.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsFileWrite.hpp"

#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vocalith::PocketTtsFileWrite {
namespace {

std::filesystem::filesystem_error pocketFileWriteError(const std::string& what, const std::filesystem::path& path,
                                                       int code) {
    return std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

void replaceFile(const std::filesystem::path& destination, const std::vector<std::uint8_t>& bytes) {
    // A bare name such as "out.wav" has no parent path.
    const auto folder = destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
    // The sibling shares the destination's folder because rename can't cross filesystems.
    std::string pattern = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw pocketFileWriteError("Cannot create a temporary file beside", destination, errno);
    const std::filesystem::path temporary(pattern);
    int failure = 0;
    // A failure that left errno at zero must still count as one, hence EIO.
    if (platform::writeAll(fd, bytes.data(), bytes.size()) != 0 || ::fsync(fd) != 0) failure = errno ? errno : EIO;
    // mkstemp creates the file readable by its owner only.
    if (::fchmod(fd, 0644) != 0 && !failure) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    if (!failure && ::rename(temporary.c_str(), destination.c_str()) != 0) failure = errno;
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw pocketFileWriteError("Cannot write", destination, failure);
    }
}

}  // namespace vocalith::PocketTtsFileWrite

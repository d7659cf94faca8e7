/*
 * Reads regular files up to a size limit fixed when the file is opened. The constructor checks the
 * type and size and records the size; read() then moves forward through that many bytes, while
 * readAt() reads at an offset without moving that position. readBoundedFile() opens a reader and
 * loops over read() to collect the whole content.
 */
#include "Vocalith/Shared/BoundedFile.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, std::errc code) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

}  // namespace

BoundedFileReader::BoundedFileReader(const fs::path& path, std::uintmax_t maxBytes) : path_(path) {
    // The type first: opening a pipe for reading waits for a writer.
    std::error_code error;
    // The error-code form does not throw; a status that cannot be obtained counts as not existing
    // and is reported as a missing file.
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) fail("no file to read", path, std::errc::no_such_file_or_directory);
    if (fs::is_directory(status)) fail("cannot read a folder", path, std::errc::is_a_directory);
    if (!fs::is_regular_file(status)) fail("not a regular file", path, std::errc::not_supported);
    // Without waiting, in case a pipe took the file's place since.
    do descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0)
        throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
    struct stat opened {};
    // Checks the opened file itself, since the path may lead elsewhere by now. The destructor does
    // not run when a constructor throws, so each failure from here on closes the descriptor by
    // hand.
    if (::fstat(descriptor_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(descriptor_);
        fail("not a regular file", path, std::errc::not_supported);
    }
    size_ = static_cast<std::uintmax_t>(opened.st_size);
    if (size_ > maxBytes) {
        ::close(descriptor_);
        fail("file too large to read", path, std::errc::file_too_large);
    }
}

BoundedFileReader::~BoundedFileReader() { ::close(descriptor_); }

std::size_t BoundedFileReader::read(std::span<char> buffer) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), size_ - consumed_));
    // An empty buffer must return here, or the 0 from the system call would be taken for the end
    // of the file below.
    if (wanted == 0) return 0;
    ssize_t got = 0;
    do got = ::read(descriptor_, buffer.data(), wanted);
    while (got < 0 && errno == EINTR);
    if (got < 0) fail("cannot read file", path_, std::errc::io_error);
    consumed_ += static_cast<std::uintmax_t>(got);
    // A file that shrank meanwhile ends where it ends now.
    if (got == 0) size_ = consumed_;
    return static_cast<std::size_t>(got);
}

std::size_t BoundedFileReader::readAt(std::uintmax_t offset, std::span<char> buffer) const {
    // Tested before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= size_) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), size_ - offset));
    ssize_t got = 0;
    // pread leaves the file position alone, so these calls can be mixed with read(). It may return
    // fewer bytes than asked for.
    do got = ::pread(descriptor_, buffer.data(), wanted, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    if (got < 0) fail("cannot read file", path_, std::errc::io_error);
    return static_cast<std::size_t>(got);
}

std::string readBoundedFile(const fs::path& path, std::uintmax_t maxBytes) {
    BoundedFileReader reader(path, maxBytes);
    std::string bytes(static_cast<std::size_t>(reader.size()), '\0');
    std::size_t filled = 0;
    // A single read may return less than asked for, so the loop goes on until the recorded size is
    // reached or the file ends early; the resize then cuts off the unfilled zeros.
    while (filled < bytes.size()) {
        const std::size_t got = reader.read(std::span<char>(bytes).subspan(filled));
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace vocalith

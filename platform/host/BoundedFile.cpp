/*
 * Opens a path in two steps, checking the type by name and then again on the open descriptor, and
 * hands out the bytes through a cursor, by offset or into a new file. The size taken at opening
 * bounds each read, and the cursor is shared by read and copyTo, so a copy made after some reads
 * holds just the rest. The free functions build a reader for a single call. The folder copy
 * recurses, sends each entry that is not a folder through the file copy, and refuses links on the
 * way.
 */
#include "platform/host/BoundedFile.hpp"

#include "platform/host/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void failReading(const char* what, const fs::path& path, std::errc code) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

[[noreturn]] void failWithErrno(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// What one read or write of a copy moves at most: large enough that the calls cost nothing beside
// the disk, small enough to hold on any stack of threads.
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

}  // namespace

BoundedFileReader::BoundedFileReader(const fs::path& path, std::uintmax_t maxBytes, FinalLink finalLink) : path_(path) {
    // The type first: opening a pipe for reading waits for a writer.
    std::error_code error;
    // The overloads with an error code return a status instead of throwing, so the checks below
    // choose which error the caller sees.
    const fs::file_status status =
        finalLink == FinalLink::follow ? fs::status(path, error) : fs::symlink_status(path, error);
    if (!fs::exists(status)) failReading("no file to read", path, std::errc::no_such_file_or_directory);
    if (fs::is_directory(status)) failReading("cannot read a folder", path, std::errc::is_a_directory);
    if (!fs::is_regular_file(status)) failReading("not a regular file", path, std::errc::not_supported);
    // Without waiting, in case a pipe took the file's place since, nor following a link that did.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
    do descriptor_ = ::open(path.c_str(), flags);
    while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) {
        // A socket cannot be opened at all, a link refused meets ELOOP: each took the file's place.
        if (errno == ENXIO || (errno == ELOOP && finalLink == FinalLink::refuse))
            failReading("not a regular file", path, std::errc::not_supported);
        failWithErrno("cannot open file", path, errno);
    }
    // The path may name something else by now, so type, size and permissions are taken from the
    // descriptor itself.
    struct stat opened {};
    // A constructor that throws never gets its destructor run, so each refusal from here on closes
    // the descriptor by hand.
    if (::fstat(descriptor_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(descriptor_);
        failReading("not a regular file", path, std::errc::not_supported);
    }
    size_ = static_cast<std::uintmax_t>(opened.st_size);
    // Drops the set-user-ID, set-group-ID and sticky bits, so that copyTo does not pass them on:
    // 0104755 becomes 0755.
    permissions_ = opened.st_mode & 0777;
    if (size_ > maxBytes) {
        ::close(descriptor_);
        failReading("file too large to read", path, std::errc::file_too_large);
    }
}

BoundedFileReader::~BoundedFileReader() { ::close(descriptor_); }

std::size_t BoundedFileReader::read(std::span<char> buffer) {
    // With size_ 10, consumed_ 8 and room for 4 this asks for 2. The kernel returns no more than
    // was asked, so consumed_ never passes size_ and the subtraction cannot wrap.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), size_ - consumed_));
    if (wanted == 0) return 0;
    ssize_t got = 0;
    do got = ::read(descriptor_, buffer.data(), wanted);
    while (got < 0 && errno == EINTR);
    if (got < 0) failReading("cannot read file", path_, std::errc::io_error);
    consumed_ += static_cast<std::uintmax_t>(got);
    // A file that shrank meanwhile ends where it ends now.
    if (got == 0) size_ = consumed_;
    return static_cast<std::size_t>(got);
}

std::size_t BoundedFileReader::readAt(std::uintmax_t offset, std::span<char> buffer) const {
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= size_) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(buffer.size(), size_ - offset));
    ssize_t got = 0;
    do got = ::pread(descriptor_, buffer.data(), wanted, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    if (got < 0) failReading("cannot read file", path_, std::errc::io_error);
    return static_cast<std::size_t>(got);
}

std::uintmax_t BoundedFileReader::copyTo(const fs::path& to) {
    int out = -1;
    // O_EXCL makes the open fail if the name is taken, so the unlink calls below remove a file
    // this call made. The process's umask can still narrow the permissions.
    do out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, permissions_);
    while (out < 0 && errno == EINTR);
    if (out < 0) failWithErrno("cannot make the copy", to, errno);
    std::uintmax_t copied = 0;
    int failure = 0;
    // Allocating the buffer and reading can both throw, and nothing else owns `out`.
    try {
        // Sized to the rest when that is under a chunk. With nothing left the buffer is empty, the
        // loop is skipped and an empty file is still made.
        std::vector<char> buffer(
            static_cast<std::size_t>(std::min<std::uintmax_t>(kCopyChunkBytes, size_ - consumed_)));
        while (!buffer.empty() && failure == 0) {
            const std::size_t got = read(buffer);
            if (got == 0) break;
            failure = writeAll(out, buffer.data(), got);
            copied += got;
        }
    } catch (...) {
        ::close(out);
        ::unlink(to.c_str());
        throw;
    }
    // Closing can report a write error that was held back until now; an earlier failure is kept in
    // preference to it.
    if (::close(out) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        ::unlink(to.c_str());
        failWithErrno("cannot write the copy", to, failure);
    }
    return copied;
}

std::string readBoundedFile(const fs::path& path, std::uintmax_t maxBytes) {
    BoundedFileReader reader(path, maxBytes);
    std::string bytes(static_cast<std::size_t>(reader.size()), '\0');
    std::size_t filled = 0;
    // A read may return less than was asked, so this goes on until the size is reached or the file
    // ends early; the resize then cuts the unfilled zeros.
    while (filled < bytes.size()) {
        const std::size_t got = reader.read(std::span<char>(bytes).subspan(filled));
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

std::uintmax_t copyBoundedFile(const fs::path& from, const fs::path& to, std::uintmax_t maxBytes, FinalLink finalLink) {
    BoundedFileReader reader(from, maxBytes, finalLink);
    return reader.copyTo(to);
}

void copyBoundedFolder(const fs::path& from, const fs::path& to, std::uintmax_t maxFileBytes) {
    const fs::file_status status = fs::symlink_status(from);
    if (!fs::exists(status)) failReading("no folder to copy", from, std::errc::no_such_file_or_directory);
    if (!fs::is_directory(status)) failReading("not a folder", from, std::errc::not_supported);
    // create_directory returns false for a folder that is already there; going on would mix the
    // copy with its contents.
    if (!fs::create_directory(to)) failReading("cannot make the copy", to, std::errc::file_exists);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        const fs::path copy = to / entry.path().filename();
        // Judged without following links: a link to a folder goes to the file copy, which refuses
        // it, so the recursion cannot loop.
        if (entry.symlink_status().type() == fs::file_type::directory)
            copyBoundedFolder(entry.path(), copy, maxFileBytes);
        else
            copyBoundedFile(entry.path(), copy, maxFileBytes, FinalLink::refuse);
    }
}

}  // namespace platform

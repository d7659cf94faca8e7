#pragma once
// Reading or copying a whole file that a model hub, a model folder or a user placed there. The
// file's type and size come from its status before anything is allocated, and it is opened without
// waiting, so a huge file, a pipe or a device under the expected name fails at once instead of
// exhausting memory or blocking; no more than the size it had when opened is read, even if it grows
// meanwhile.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

namespace platform {

// Whether the last part of a path may be a symbolic link: followed (a hub cache's snapshot names
// link to its blobs), or refused when the caller has resolved the links itself or takes none, so
// that a link put there since cannot lead the open anywhere else.
enum class FinalLink { follow, refuse };

// An open regular file of at most maxBytes, read in pieces. Throws std::filesystem::filesystem_error:
// no_such_file_or_directory when nothing is there, is_a_directory for a folder, not_supported for a
// pipe, device or socket (also when one replaces the file between the checks) and for a link that is
// refused, file_too_large beyond maxBytes, the system's error when it cannot be opened.
class BoundedFileReader {
public:
    BoundedFileReader(const std::filesystem::path& path, std::uintmax_t maxBytes,
                      FinalLink finalLink = FinalLink::follow);
    ~BoundedFileReader();
    BoundedFileReader(const BoundedFileReader&) = delete;
    BoundedFileReader& operator=(const BoundedFileReader&) = delete;

    // The size the file had when opened; reading stops there.
    std::uintmax_t size() const { return size_; }
    // Up to buffer.size() bytes, none at the end. Throws filesystem_error io_error when reading fails.
    std::size_t read(std::span<char> buffer);
    // Up to buffer.size() bytes from `offset`, none at or past the size it had when opened, without
    // moving where `read` goes on. Throws as read does.
    std::size_t readAt(std::uintmax_t offset, std::span<char> buffer) const;
    // Writes what is left to read to `to`, a new file (file_exists when anything is there already,
    // a link included) with the permissions this file had, through a fixed buffer, none of it held.
    // The bytes written; a file cut meanwhile is copied as far as it goes. Throws filesystem_error:
    // io_error when reading fails, the system's error when `to` cannot be made or written, and then
    // removes what it made.
    std::uintmax_t copyTo(const std::filesystem::path& to);

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    std::uintmax_t size_ = 0;
    std::uintmax_t consumed_ = 0;
    mode_t permissions_ = 0;
};

// The file's bytes. Throws std::filesystem::filesystem_error as BoundedFileReader does.
std::string readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

// Copies the regular file at `from` (at most maxBytes) to the new file `to`. The bytes copied.
// Throws std::filesystem::filesystem_error as BoundedFileReader and its copyTo do.
std::uintmax_t copyBoundedFile(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::uintmax_t maxBytes, FinalLink finalLink = FinalLink::follow);

// Copies the folder `from` into the new folder `to`: its folders, and its regular files of at most
// maxFileBytes each. A link or anything else found there is refused (not_supported), so that the
// copy never leaves the folder, never loops and never waits. Throws std::filesystem::filesystem_error
// as copyBoundedFile does (file_exists when `to` is there already); what it made stays for the
// caller to remove.
void copyBoundedFolder(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t maxFileBytes);

}  // namespace platform

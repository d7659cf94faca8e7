#pragma once
// Reading a whole file that a model hub, a model folder or a user placed there. The file's type and
// size come from its status before anything is allocated, and it is opened without waiting, so a
// huge file, a pipe or a device under the expected name fails at once instead of exhausting memory
// or blocking; no more than the size it had when opened is read, even if it grows meanwhile.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace vocalith {

// An open regular file of at most maxBytes, read in pieces. Throws std::filesystem::filesystem_error:
// no_such_file_or_directory when nothing is there, is_a_directory for a folder, not_supported for a
// pipe, device or socket (also when one replaces the file between the checks), file_too_large
// beyond maxBytes, the system's error when it cannot be opened.
class BoundedFileReader {
public:
    BoundedFileReader(const std::filesystem::path& path, std::uintmax_t maxBytes);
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

private:
    std::filesystem::path path_;
    int descriptor_ = -1;
    std::uintmax_t size_ = 0;
    std::uintmax_t consumed_ = 0;
};

// The file's bytes. Throws std::filesystem::filesystem_error as BoundedFileReader does.
std::string readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

}  // namespace vocalith

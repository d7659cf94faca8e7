#pragma once
// A regular file's bytes, mapped read-only for the life of the object. Only regular files are
// mapped: a folder, FIFO, socket or device fails at once (a FIFO never blocks the open), since none
// has a fixed length to map. The length is the file's at opening; a file that another process
// shrinks while it is mapped makes reads past its new end fault, as with any mapping. Each user names
// the cap of its kind of file, far above the real ones, so that a wrong or hostile file under the
// expected name is refused before it is mapped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace platform {

class MappedFile {
public:
    // Throws std::system_error: the open's or the mapping's errno, EISDIR for a folder, ENODEV for
    // anything else that is not a regular file, EFBIG for a file of more than maxBytes. An empty file
    // maps to an empty view.
    MappedFile(const std::filesystem::path& path, std::uintmax_t maxBytes);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    void release() noexcept;

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform

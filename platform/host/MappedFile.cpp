/*
 * Opens a file, checks what was opened and maps it; the descriptor is closed when the constructor
 * ends, since a mapping outlives it. Null data with size 0 stands for an empty file and for a
 * moved-from object alike, and release() returns to that state.
 */
#include "platform/host/MappedFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

[[noreturn]] void failMapping(int error, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), "cannot map " + path.string());
}

// Closes the descriptor however the constructor is left, by return or by throw.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, std::uintmax_t maxBytes) {
    // Non-blocking, so that opening a FIFO returns at once and the type check below refuses it.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) failMapping(errno, path);
    const OpenFile file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) failMapping(errno, path);
    if (S_ISDIR(status.st_mode)) failMapping(EISDIR, path);
    if (!S_ISREG(status.st_mode)) failMapping(ENODEV, path);
    // mmap refuses a length of 0, so an empty file keeps the null view.
    if (status.st_size <= 0) return;
    // The second test matters where size_t is narrower than the file size: the cast below would
    // cut the length.
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes ||
        static_cast<std::uintmax_t>(status.st_size) > std::numeric_limits<std::size_t>::max())
        failMapping(EFBIG, path);
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) failMapping(errno, path);
    data_ = static_cast<const std::byte*>(mapped);
    size_ = size;
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Lets go of the old mapping before its address is overwritten; the test above keeps
        // self-assignment from unmapping the view it should keep.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform

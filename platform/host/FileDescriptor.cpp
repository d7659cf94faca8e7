/*
 * Feeds a buffer to write(2) until nothing is left, stepping past what each call took.
 */
#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace platform {

int writeAll(int fd, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Otherwise a descriptor that takes nothing would keep the loop running forever.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace platform

#pragma once
// Writing to file descriptors.
#include <cstddef>

namespace platform {

// Writes every byte to `fd`, retrying short writes and interrupted calls. Returns 0, or the errno
// of the write that failed (a write that makes no progress counts as EIO).
int writeAll(int fd, const void* data, std::size_t size) noexcept;

}  // namespace platform

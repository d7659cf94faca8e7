/*
 * Drives `platform::writeAll` over real pipes, first with far more data than a pipe holds, then
 * with closed descriptors. The result is 0 or the errno of the write that failed.
 */
#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(PlatformWriteAll, WritesEveryByteThroughAFullPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string bytes(1 << 20, 'x');  // larger than a pipe holds: short writes happen
    std::string received;
    // Must run alongside the write: with nobody draining the pipe, the 1 MiB write would block for
    // good.
    std::thread reader([&] {
        char block[4096];
        ssize_t n;
        while ((n = ::read(fds[0], block, sizeof block)) > 0) received.append(block, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(platform::writeAll(fds[1], bytes.data(), bytes.size()), 0);
    ::close(fds[1]);
    // Closing the write end gives the reader its end of file; `received` may be read only after
    // the join.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, bytes);
}

TEST(PlatformWriteAll, ReportsTheFailedWritesErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(platform::writeAll(fds[1], "x", 1), EBADF);
    EXPECT_EQ(platform::writeAll(fds[1], "", 0), 0);  // nothing to write: no call
}

}  // namespace

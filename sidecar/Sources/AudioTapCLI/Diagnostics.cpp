#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"

#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tandu {

void writeDiagnostic(std::string_view line) {
    static std::mutex lock;
    std::string text(line);
    text += '\n';
    std::lock_guard guard(lock);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        written += static_cast<size_t>(n);
    }
}

void writeOutputLine(std::string_view line) {
    static std::mutex lock;
    std::string text(line);
    text += '\n';
    std::lock_guard guard(lock);
    platform::writeAll(STDOUT_FILENO, text.data(), text.size());
}

void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace tandu

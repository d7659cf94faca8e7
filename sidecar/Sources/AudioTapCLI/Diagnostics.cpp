#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"

#include "platform/host/FileDescriptor.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tandu {

namespace {

// The line and its newline in one write under the stream's own lock, so that lines from several
// threads never interleave; a failure is ignored.
void writeLine(int fd, std::mutex& lock, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard guard(lock);
    platform::writeAll(fd, text.data(), text.size());
}

}  // namespace

void writeDiagnostic(std::string_view line) {
    static std::mutex lock;
    writeLine(STDERR_FILENO, lock, line);
}

void writeOutputLine(std::string_view line) {
    static std::mutex lock;
    writeLine(STDOUT_FILENO, lock, line);
}

void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace tandu

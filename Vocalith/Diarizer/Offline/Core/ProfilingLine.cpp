/*
 * Joins prefix, text and newline into one string before the writeAll call, and a nonzero result
 * becomes a logged warning through std::system_category instead of an exception.
 */
#include "Vocalith/Diarizer/Offline/Core/ProfilingLine.hpp"

#include "platform/host/FileDescriptor.hpp"

#include <system_error>
#include <unistd.h>

namespace vocalith {

void writeProfilingLine(const std::string& line, const AppLogger& failureLogger) {
    const std::string text = "[Profiling] " + line + "\n";
    if (const int error = platform::writeAll(STDERR_FILENO, text.data(), text.size()); error != 0)
        failureLogger.warning("Failed to write profiling log: " + std::system_category().message(error));
}

}  // namespace vocalith

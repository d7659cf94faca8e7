#pragma once
// Tuning of file transfers.
#include <cstdint>

namespace vocalith {

struct DownloadConfig {
    // Idle time-out of every file request, seconds.
    double timeout;
    // Fewest bytes a transfer must add within each stall window; 0 or less disables the watchdog.
    std::int64_t minStallBytes;
    // Period of the stall watchdog, seconds; 0 or less disables it.
    double stallWindow;
    // Most files a sub-folder download transfers at once.
    int maxConcurrentFiles;

    static DownloadConfig defaults() { return {1800.0, 1048576, 120.0, 4}; }

    friend bool operator==(const DownloadConfig&, const DownloadConfig&) = default;
};

}  // namespace vocalith

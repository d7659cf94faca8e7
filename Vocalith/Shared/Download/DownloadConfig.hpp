#pragma once
// Tuning of file transfers.
#include <cstdint>

namespace vocalith {

// Idle time-out of every hub request (files, listings, single fetches), seconds.
inline constexpr double hubRequestTimeout = 1800.0;

struct DownloadConfig {
    // Idle time-out of every file request, seconds.
    double timeout = hubRequestTimeout;
    // Fewest bytes a transfer must add within each stall window; 0 or less disables the watchdog.
    std::int64_t minStallBytes = 1'048'576;
    // Period of the stall watchdog, seconds; 0 or less disables it.
    double stallWindow = 120.0;
    // Most files a sub-folder download transfers at once.
    int maxConcurrentFiles = 4;

    static DownloadConfig defaults() { return {}; }

    friend bool operator==(const DownloadConfig&, const DownloadConfig&) = default;
};

}  // namespace vocalith

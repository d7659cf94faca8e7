#pragma once
// The stall rule of every hub transfer (files and listing pages): a transfer that adds fewer than
// minStallBytes within one stall window has stalled. Ticked by the transfer every window.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace vocalith {

class StallWatchdog {
public:
    StallWatchdog(std::int64_t minStallBytes, double stallWindow)
        : minStallBytes_(minStallBytes), stallWindow_(stallWindow) {}

    // 0 or less for either value disables the watchdog.
    bool enabled() const { return minStallBytes_ >= 1 && stallWindow_ > 0 && std::isfinite(stallWindow_); }

    // The tick period: the window, at most a year, at least a nanosecond.
    std::chrono::nanoseconds interval() const {
        const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::min(stallWindow_, 86400.0 * 365)));
        return std::max(period, std::chrono::nanoseconds(1));
    }

    // One tick with the bytes transferred so far: whether fewer than minStallBytes arrived since the
    // last tick. The first tick compares with 0, so bytes already on disk count as progress.
    bool stalledAt(std::int64_t bytes) {
        const std::int64_t delta = bytes - bytesAtWindowStart_;
        bytesAtWindowStart_ = bytes;
        return delta < minStallBytes_;
    }

    std::int64_t minStallBytes() const { return minStallBytes_; }
    double stallWindow() const { return stallWindow_; }

private:
    std::int64_t minStallBytes_;
    double stallWindow_;
    std::int64_t bytesAtWindowStart_ = 0;
};

}  // namespace vocalith

#pragma once
// The time stamp a capture device attaches to a buffer: the host time of its first frame, when
// the device knows it. Host time counts nanoseconds of the monotonic clock.
#include <chrono>
#include <cstdint>

namespace platform {

struct AudioTimeStamp {
    bool hostTimeValid = false;
    std::uint64_t hostTime = 0;
};

inline double secondsForHostTime(std::uint64_t hostTime) { return static_cast<double>(hostTime) * 1e-9; }

inline std::uint64_t hostTimeNow() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace platform

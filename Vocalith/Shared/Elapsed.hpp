#pragma once
// Seconds on the steady clock since a start: the one way engines time their steps for results,
// profiles and log lines, so that every reported duration means the same.
#include <chrono>

namespace vocalith {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vocalith

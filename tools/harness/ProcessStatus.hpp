#pragma once
// What a benchmark reads of its own memory: the figures of /proc/self/status and
// /proc/self/smaps_rollup, which state them in kB, and the reset of the peak, so that a step's peak
// growth can be reported.
#include <cstdlib>
#include <fstream>
#include <string>

namespace benchstatus {

// A /proc/self/status figure ("VmRSS", "VmHWM") in kB, as the file states it; 0 when the file has
// no such line.
inline double statusKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr);
    return 0;
}
// A /proc/self/smaps_rollup figure ("Pss", "Rss") in kB; 0 when the file (Linux 4.14 on) or the
// line is missing. Pss shares each page among the processes that map it, so a read-only weight
// file mapped twice in one process counts once, where VmHWM counts every mapping's pages.
inline double rollupKilobytes(const char* key) {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(rollup, line))
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr);
    return 0;
}

// The same in MiB and in bytes.
inline double statusMegabytes(const char* key) { return statusKilobytes(key) / 1024.0; }
inline double statusBytes(const char* key) { return statusKilobytes(key) * 1024.0; }

// Starts the peak (VmHWM) again from the present resident size.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace benchstatus

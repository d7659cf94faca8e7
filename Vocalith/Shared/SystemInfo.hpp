#pragma once
// A description of the host for diagnostics, logged once per process, and the process's memory
// figures.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/host/HostInfo.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vocalith {

struct SystemInfo {
    // This build does not run on a Mac: neither flag holds.
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    // "Linux 6.1.0-18-amd64, arch=x86_64, chip=<processor>, cores=8/8, mem=31.25 GB, rosetta=false"
    static std::string summary();
    static std::string summary(const platform::HostDescription& host);

    // Logs "Host environment: " + summary at info level, the first time in the process only.
    static void logOnce(const AppLogger& logger);

    static std::optional<uint64_t> currentResidentMemoryBytes();
    static std::optional<uint64_t> currentPhysicalFootprintBytes();
    static std::optional<uint64_t> peakResidentMemoryBytes();
    // The kernel keeps no footprint peak; the resident peak bounds it from above.
    static std::optional<uint64_t> peakPhysicalFootprintBytes();
};

class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logIfNeeded(const AppLogger& logger);

private:
    std::mutex lock_;
    bool didLog_ = false;
};

// A byte count in 1024-based units as the platform's byte-count formatter writes it:
// "Zero KB", "1 byte", "512 bytes", "3 KB", "1.5 MB", "31.25 GB".
std::string formatBinaryByteCount(uint64_t bytes);

}  // namespace vocalith

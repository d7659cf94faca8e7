#pragma once
// Host and process figures, read from uname(2), sysconf(3), /proc and /sys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HostDescription {
    std::string operatingSystemName;           // uname -s, e.g. "Linux"
    std::string operatingSystemRelease;        // uname -r
    std::string architecture;                  // uname -m, e.g. "x86_64", "aarch64"
    std::optional<std::string> processorName;  // the CPU's brand string, when the kernel names it
    std::optional<std::string> hardwareModel;  // the machine's model (device tree or DMI)
    int64_t activeProcessorCount = 0;
    int64_t processorCount = 0;
    uint64_t physicalMemoryBytes = 0;
};

HostDescription hostDescription();

// The machine's physical memory as callers that size their work by it see it: hostDescription()'s
// figure unless a test has set another (none restores the machine's).
uint64_t physicalMemoryBytes();
void setPhysicalMemoryBytes(std::optional<uint64_t> bytes);

// Figures of the calling process; none when the kernel does not report them.
std::optional<uint64_t> residentMemoryBytes();      // VmRSS
std::optional<uint64_t> peakResidentMemoryBytes();  // VmHWM
// Private anonymous memory, resident or swapped out: the closest counterpart of a process's
// physical footprint (RssAnon + VmSwap).
std::optional<uint64_t> physicalFootprintBytes();

// Parsers behind the readers, on the files' text.
std::optional<std::string> parseCpuinfoProcessorName(std::string_view cpuinfo);
// A "Key:   123 kB" line of /proc/<pid>/status, in bytes.
std::optional<uint64_t> parseStatusBytes(std::string_view status, std::string_view key);

}  // namespace platform

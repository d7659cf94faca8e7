/*
 * Gathers figures from system calls and from small kernel text files, which are read whole and
 * passed to parsers that work on plain text. A source that is absent leaves its field empty or
 * zero, so describing the host does not fail for lack of one. Nothing is cached except the memory
 * override, an atomic that physicalMemoryBytes() consults before asking the system.
 */
#include "platform/host/HostInfo.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {
namespace {

// Reads to the end of the stream instead of asking for a size first, since files in /proc report a
// size of 0.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The result is a view into the argument's memory, so that text must outlive it.
std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The text of a /sys file up to its first NUL or line end, when not empty.
std::optional<std::string> readName(const char* path) {
    const auto text = readFile(path);
    if (!text) return std::nullopt;
    std::string_view name = *text;
    // Device tree strings end in a NUL that is part of the file. When find meets none it gives
    // npos, and substr keeps the whole text.
    name = name.substr(0, name.find('\0'));
    name = trim(name.substr(0, name.find('\n')));
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::optional<std::string> parseCpuinfoProcessorName(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        const size_t end = cpuinfo.find('\n');
        std::string_view line = cpuinfo.substr(0, end);
        // Moves on before any `continue`. The npos case needs its own branch: npos + 1 is 0, which
        // would start the same text over without end.
        cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) != "model name") continue;
        const auto value = trim(line.substr(colon + 1));
        // The first value that is not empty wins; an empty one lets the search go on to the next
        // processor's lines.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<uint64_t> parseStatusBytes(std::string_view status, std::string_view key) {
    while (!status.empty()) {
        const size_t end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
        // The colon must follow the key directly, so "Rss" does not match "RssAnon:". The length
        // test guards the index.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::string_view value = trim(line.substr(key.size() + 1));
        uint64_t kilobytes = 0;
        // from_chars skips no spaces, hence the trim above. "1234 kB" gives 1234 and leaves " kB",
        // and the result is 1263616 bytes; a missing number or another unit gives none.
        const auto parsed = std::from_chars(value.data(), value.data() + value.size(), kilobytes);
        if (parsed.ec != std::errc() ||
            trim(std::string_view(parsed.ptr, value.data() + value.size() - parsed.ptr)) != "kB")
            return std::nullopt;
        uint64_t bytes = 0;
        if (__builtin_mul_overflow(kilobytes, uint64_t{1024}, &bytes)) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

HostDescription hostDescription() {
    HostDescription host;
    utsname names{};
    if (uname(&names) == 0) {
        host.operatingSystemName = names.sysname;
        host.operatingSystemRelease = names.release;
        host.architecture = names.machine;
    }
    if (const auto cpuinfo = readFile("/proc/cpuinfo")) host.processorName = parseCpuinfoProcessorName(*cpuinfo);
    host.hardwareModel = readName("/sys/firmware/devicetree/base/model");
    if (!host.hardwareModel) host.hardwareModel = readName("/sys/devices/virtual/dmi/id/product_name");
    // sysconf returns -1 on failure, which becomes 0 here.
    host.activeProcessorCount = std::max<long>(0, sysconf(_SC_NPROCESSORS_ONLN));
    host.processorCount = std::max<long>(0, sysconf(_SC_NPROCESSORS_CONF));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        host.physicalMemoryBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return host;
}

namespace {
std::atomic<uint64_t> physicalMemoryOverride{0};  // 0: none
}  // namespace

uint64_t physicalMemoryBytes() {
    // Loaded once, so the value tested is the value returned even if another thread changes it in
    // between.
    const uint64_t set = physicalMemoryOverride.load();
    return set != 0 ? set : hostDescription().physicalMemoryBytes;
}

void setPhysicalMemoryBytes(std::optional<uint64_t> bytes) { physicalMemoryOverride.store(bytes.value_or(0)); }

std::optional<uint64_t> residentMemoryBytes() {
    const auto status = readFile("/proc/self/status");
    return status ? parseStatusBytes(*status, "VmRSS") : std::nullopt;
}

std::optional<uint64_t> peakResidentMemoryBytes() {
    const auto status = readFile("/proc/self/status");
    return status ? parseStatusBytes(*status, "VmHWM") : std::nullopt;
}

std::optional<uint64_t> physicalFootprintBytes() {
    const auto status = readFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto anonymous = parseStatusBytes(*status, "RssAnon");
    if (!anonymous) return std::nullopt;
    // Swap that is not reported counts as 0, while a missing RssAnon gives no figure at all.
    return *anonymous + parseStatusBytes(*status, "VmSwap").value_or(0);
}

}  // namespace platform

#include "platform/coreml/runtime/MemoryLimit.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace coreml::runtime {
namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
// v1 reports "no limit" as the largest page-aligned count; anything this high limits nothing.
constexpr int64_t kNoLimitAbove = int64_t{1} << 62;
constexpr auto kRefreshInterval = std::chrono::milliseconds(100);

// One memory cgroup the process is in (or an ancestor of it): the files of its limit, of what it
// holds, and of its statistics, with the key of its reclaimable file pages there.
struct CgroupFiles {
    std::string limit;
    std::string usage;
    std::string stat;
    std::string_view inactiveKey;
};

struct Sources {
    std::vector<CgroupFiles> cgroups;
    std::string meminfo;
};

// The file's first bytes into `buffer` (at most its size), or nothing when it cannot be read. No
// file read here is longer than a page that matters: /proc/meminfo's line sits near its top, and a
// statistic cut off at the end is only missed.
std::optional<std::string_view> readStart(const char* path, std::span<char> buffer) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    size_t length = 0;
    while (length < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + length, buffer.size() - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    return std::string_view(buffer.data(), length);
}

std::optional<int64_t> leadingNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || value < 0) return std::nullopt;
    return value;
}

// The number a file holds; none for "max", an unreadable file or one without a number.
std::optional<int64_t> fileNumber(const std::string& path) {
    char buffer[64];
    const auto text = readStart(path.c_str(), buffer);
    if (!text) return std::nullopt;
    return leadingNumber(*text);
}

// The value of the line "`key` value…" of a file of such lines.
std::optional<int64_t> keyedNumber(const std::string& path, std::string_view key) {
    // v1's memory.stat, its totals last, takes about 1.2 KB; v2's about 2.5 KB.
    char buffer[8192];
    const auto text = readStart(path.c_str(), buffer);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        if (line.size() > key.size() && line.starts_with(key) &&
            (line[key.size()] == ' ' || line[key.size()] == '\t' || line[key.size()] == ':'))
            return leadingNumber(line.substr(key.size() + (line[key.size()] == ':' ? 1 : 0)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return std::nullopt;
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// The cgroup `path` (as /proc/self/cgroup names it) and each of its ancestors, found under `base`:
// in a container the mounted hierarchy may begin at the container's own cgroup, which the root
// ("/") then stands for.
void addCgroups(Sources& sources, const std::string& base, std::string path, const std::string& limitName,
                const std::string& usageName, std::string_view inactiveKey) {
    while (true) {
        const std::string folder = base + (path == "/" ? "" : path);
        if (readable(folder + "/" + limitName))
            sources.cgroups.push_back(
                {folder + "/" + limitName, folder + "/" + usageName, folder + "/memory.stat", inactiveKey});
        if (path.empty() || path == "/") return;
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

// The cgroups `text` (a /proc/self/cgroup) names, their files found under `root`.
Sources resolveSources(const std::string& root, std::string_view text) {
    Sources sources;
    sources.meminfo = root + "/proc/meminfo";
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // "hierarchy:controllers:path"
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (path.empty() || path.front() != '/') continue;
        if (line.substr(0, first) == "0" && controllers.empty()) {
            // v2: the unified hierarchy, mounted alone or beside v1 ones.
            for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                addCgroups(sources, root + base, path, "memory.max", "memory.current", "inactive_file");
            continue;
        }
        std::string_view names = controllers;
        bool memory = false;
        while (!names.empty()) {
            const size_t comma = std::min(names.find(','), names.size());
            memory |= names.substr(0, comma) == "memory";
            names.remove_prefix(std::min(comma + 1, names.size()));
        }
        if (memory)
            addCgroups(sources, root + "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes",
                       "total_inactive_file");
    }
    return sources;
}

int64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0 || pages > kUnlimited / pageSize) return kUnlimited;
    return static_cast<int64_t>(pages) * pageSize;
}

// /proc/self/cgroup is short: a line per hierarchy.
constexpr size_t kCgroupListBytes = 4096;

int64_t readUsable(const Sources& sources) {
    int64_t room = kUnlimited;
    for (const CgroupFiles& cgroup : sources.cgroups) {
        const auto limit = fileNumber(cgroup.limit);
        if (!limit || *limit >= kNoLimitAbove) continue;
        const int64_t used = fileNumber(cgroup.usage).value_or(0);
        const int64_t reclaimable = std::min(keyedNumber(cgroup.stat, cgroup.inactiveKey).value_or(0), used);
        room = std::min(room, std::max<int64_t>(*limit - (used - reclaimable) - cgroupReserveBytes(*limit), 0));
    }
    // The floor holds for the machine's reading only: a cgroup's limit is where the kernel ends the
    // process.
    int64_t machine = physicalMemory();
    if (const auto available = keyedNumber(sources.meminfo, "MemAvailable");
        available && *available < kUnlimited / 1024)
        machine = *available * 1024;
    return std::min(room, std::max(machine, kMinUsableMemoryBytes));
}

struct Reading {
    std::mutex mutex;
    bool resolved = false;
    std::string cgroupList;  // /proc/self/cgroup as the sources were found from it
    Sources sources;
    std::function<int64_t()> installed;
    std::atomic<int64_t> usable{0};
    std::atomic<int64_t> freshUntil{std::numeric_limits<int64_t>::min()};  // steady-clock nanoseconds
};

Reading& reading() {
    static Reading state;
    return state;
}

}  // namespace

int64_t readUsableMemoryBytes(const std::filesystem::path& root) {
    const std::string base = root.string();
    char buffer[kCgroupListBytes];
    const auto text = readStart((base + "/proc/self/cgroup").c_str(), buffer);
    return readUsable(resolveSources(base, text.value_or(std::string_view())));
}

int64_t usableMemoryBytes() {
    Reading& state = reading();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (now < state.freshUntil.load(std::memory_order_acquire)) return state.usable.load(std::memory_order_relaxed);
    std::lock_guard lock(state.mutex);
    // Another thread may have read meanwhile.
    if (now < state.freshUntil.load(std::memory_order_relaxed)) return state.usable.load(std::memory_order_relaxed);
    int64_t usable = 0;
    if (state.installed) {
        usable = state.installed();
    } else {
        // The process may have been moved into another cgroup since: its list is read with the other
        // files, and the cgroups are found again when it changed.
        char buffer[kCgroupListBytes];
        const std::string_view list = readStart("/proc/self/cgroup", buffer).value_or(std::string_view());
        if (!state.resolved || list != state.cgroupList) {
            state.sources = resolveSources("", list);
            state.cgroupList.assign(list);
            state.resolved = true;
        }
        usable = readUsable(state.sources);
    }
    state.usable.store(usable, std::memory_order_relaxed);
    state.freshUntil.store(now + std::chrono::nanoseconds(kRefreshInterval).count(), std::memory_order_release);
    return usable;
}

void installMemoryReading(std::function<int64_t()> source) {
    Reading& state = reading();
    std::lock_guard lock(state.mutex);
    state.installed = std::move(source);
    // The next call reads again, from what is installed now.
    state.freshUntil.store(std::numeric_limits<int64_t>::min(), std::memory_order_release);
}

}  // namespace coreml::runtime

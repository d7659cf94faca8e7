#include "platform/coreml/runtime/MemoryLimit.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace coreml::runtime {
namespace {

constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
// v1 reports "no limit" as the largest page-aligned count; anything this high limits nothing.
constexpr int64_t kNoLimitAbove = int64_t{1} << 62;

// A file a reading reads: kept open between readings and read again from its start (each read of a
// cgroup's or /proc's file at offset 0 shows it as it is now), so that a reading costs a read rather
// than a path walk. It is opened again in a child after fork (/proc/self named the parent when it was
// opened) and when its descriptor no longer names the file opened (a host closed it, and perhaps
// opened another under its number, which is then left alone).
class KeptFile {
public:
    explicit KeptFile(std::string path) : path_(std::move(path)) {}
    KeptFile(KeptFile&& other) noexcept
        : path_(std::move(other.path_)),
          fd_(std::exchange(other.fd_, -1)),
          pid_(other.pid_),
          device_(other.device_),
          inode_(other.inode_) {}
    KeptFile& operator=(KeptFile&& other) noexcept {
        if (this != &other) {
            forget();
            path_ = std::move(other.path_);
            fd_ = std::exchange(other.fd_, -1);
            pid_ = other.pid_;
            device_ = other.device_;
            inode_ = other.inode_;
        }
        return *this;
    }
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    ~KeptFile() { forget(); }

    const std::string& path() const { return path_; }

    // The file's first bytes into `buffer` (at most its size), or nothing when it cannot be read.
    std::optional<std::string_view> read(std::span<char> buffer) {
        if (fd_ >= 0 && (pid_ != ::getpid() || !ours())) forget();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !open()) return std::nullopt;
            size_t length = 0;
            ssize_t got = 0;
            while (length < buffer.size()) {
                got = ::pread(fd_, buffer.data() + length, buffer.size() - length, static_cast<off_t>(length));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                length += static_cast<size_t>(got);
            }
            if (got >= 0) return std::string_view(buffer.data(), length);
            // The descriptor went bad under it (a process of /proc that ended, a host's close): once more.
            forget();
        }
        return std::nullopt;
    }

private:
    bool open() {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat status {};
        if (::fstat(fd_, &status) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        pid_ = ::getpid();
        device_ = status.st_dev;
        inode_ = status.st_ino;
        return true;
    }
    // Whether the descriptor still names the file it was opened for.
    bool ours() const {
        struct stat status {};
        return ::fstat(fd_, &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
    }
    // Closes the descriptor when it is still this file's; another's number is only let go.
    void forget() {
        if (fd_ >= 0 && ours()) ::close(fd_);
        fd_ = -1;
    }

    std::string path_;
    int fd_ = -1;
    pid_t pid_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// One memory cgroup the process is in (or an ancestor of it): the files of its limit, of what it
// holds, and of its statistics, with the key of its reclaimable file pages there.
struct CgroupFiles {
    KeptFile limit;
    KeptFile usage;
    KeptFile stat;
    std::string_view inactiveKey;
};

struct Sources {
    std::vector<CgroupFiles> cgroups;
    KeptFile meminfo{""};
};

std::optional<int64_t> leadingNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || value < 0) return std::nullopt;
    return value;
}

// The number a file holds; none for "max", an unreadable file or one without a number.
std::optional<int64_t> fileNumber(KeptFile& file) {
    char buffer[64];
    const auto text = file.read(buffer);
    if (!text) return std::nullopt;
    return leadingNumber(*text);
}

// The value of the line "`key` value…" of a file of such lines. No file read here is longer than a
// page that matters: /proc/meminfo's line sits near its top, and a statistic cut off at the end is
// only missed.
std::optional<int64_t> keyedNumber(KeptFile& file, std::string_view key) {
    // v1's memory.stat, its totals last, takes about 1.2 KB; v2's about 2.5 KB.
    char buffer[8192];
    const auto text = file.read(buffer);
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
            sources.cgroups.push_back({KeptFile(folder + "/" + limitName), KeptFile(folder + "/" + usageName),
                                       KeptFile(folder + "/memory.stat"), inactiveKey});
        if (path.empty() || path == "/") return;
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

// The cgroups `text` (a /proc/self/cgroup) names, their files found under `root`.
Sources resolveSources(const std::string& root, std::string_view text) {
    Sources sources;
    sources.meminfo = KeptFile(root + "/proc/meminfo");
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

int64_t readUsable(Sources& sources) {
    int64_t room = kUnlimited;
    for (CgroupFiles& cgroup : sources.cgroups) {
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
    KeptFile cgroupFile{"/proc/self/cgroup"};
    std::string cgroupList;  // /proc/self/cgroup as the sources were found from it
    Sources sources;
    std::function<int64_t()> installed;
};

Reading& reading() {
    static Reading state;
    return state;
}

}  // namespace

int64_t readUsableMemoryBytes(const std::filesystem::path& root) {
    const std::string base = root.string();
    char buffer[kCgroupListBytes];
    KeptFile list(base + "/proc/self/cgroup");
    const auto text = list.read(buffer);
    Sources sources = resolveSources(base, text.value_or(std::string_view()));
    return readUsable(sources);
}

int64_t usableMemoryBytes() {
    Reading& state = reading();
    const std::lock_guard lock(state.mutex);
    if (state.installed) return state.installed();
    // The process may have been moved into another cgroup since: its list is read with the other
    // files, and the cgroups are found again when it changed.
    char buffer[kCgroupListBytes];
    const std::string_view list = state.cgroupFile.read(buffer).value_or(std::string_view());
    if (!state.resolved || list != state.cgroupList) {
        state.sources = resolveSources("", list);
        state.cgroupList.assign(list);
        state.resolved = true;
    }
    return readUsable(state.sources);
}

void installMemoryReading(std::function<int64_t()> source) {
    Reading& state = reading();
    const std::lock_guard lock(state.mutex);
    state.installed = std::move(source);
}

int64_t residentBytesOf(const void* data, int64_t bytes) {
    if (data == nullptr || bytes <= 0) return 0;
    static const int64_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<int64_t>(size) : int64_t{4096};
    }();
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = start / static_cast<uintptr_t>(page) * static_cast<uintptr_t>(page);
    const uintptr_t end = start + static_cast<uintptr_t>(bytes);
    // A batch of pages at a time into a buffer on the stack: a call allocates nothing.
    unsigned char resident[4096];
    int64_t pages = 0;
    for (uintptr_t at = first; at < end;) {
        const uintptr_t span = std::min<uintptr_t>(end - at, sizeof resident * static_cast<uintptr_t>(page));
        if (::mincore(reinterpret_cast<void*>(at), span, resident) != 0) return 0;
        const uintptr_t count = (span + static_cast<uintptr_t>(page) - 1) / static_cast<uintptr_t>(page);
        for (uintptr_t p = 0; p < count; ++p) pages += resident[p] & 1;
        at += count * static_cast<uintptr_t>(page);
    }
    return std::min(pages * page, bytes);
}

}  // namespace coreml::runtime

/*
 * Finds a cgroup folder of the current process under which a child folder can be made, makes one,
 * then limits, measures and removes it through the kernel's control files. The two cgroup versions
 * name those files differently, so the methods look for the v2 name first and then the v1 name
 * instead of storing which version was found. A caller makes the cgroup, lets a child process
 * enter it, reads the figures, and destroys the object last, because its destructor removes the
 * folder.
 */
#include "tests/support/MemoryCgroup.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testsupport {
namespace {

// A file that is missing or cannot be opened gives an empty string, not an error; the callers take
// the empty text as "not here" and try the next place.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` in one write, as a cgroup file wants it; false with errno's reason in `why`.
bool writeText(const std::filesystem::path& file, const std::string& text, std::string& why) {
    FILE* out = std::fopen(file.c_str(), "we");
    if (!out) {
        why = file.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // The short text waits in the stream's buffer until fclose hands it to the kernel, so a
    // refused limit shows up here and not at fwrite; both results have to count.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) why = file.string() + ": " + std::strerror(errno);
    return written && closed;
}

// Compares whole words, so a longer controller name that merely contains `word` is no match.
bool hasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    std::string each;
    while (words >> each)
        if (each == word) return true;
    return false;
}

// The cgroup folders this process is in that could hold a memory cgroup: v2 first, then v1.
std::vector<std::filesystem::path> candidates() {
    std::vector<std::filesystem::path> v2, v1;
    std::istringstream lines(readText("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        // A line reads "id:controllers:path". "0::/a" is the v2 form and gives no controllers and
        // the path "/a"; "5:cpu,memory:/b" is a v1 form and ends as "/sys/fs/cgroup/memory/b".
        // Only the first two colons split, so a path may hold more of them.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            for (const char* base : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                if (hasWord(readText(std::string(base) + path + "/cgroup.controllers"), "memory"))
                    v2.emplace_back(std::string(base) + path);
            continue;
        }
        std::string names = controllers;
        for (char& c : names)
            if (c == ',') c = ' ';
        if (hasWord(names, "memory")) v1.emplace_back("/sys/fs/cgroup/memory" + path);
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
}

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::make(std::int64_t bytes, std::string& why) {
    static std::atomic<int> made{0};
    why = "this process is in no memory cgroup";
    for (const auto& parent : candidates()) {
        // The process id keeps parallel test processes apart, the counter keeps the cgroups of one
        // process apart.
        const auto folder =
            parent / ("vocalith-test-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1)));
        if (::mkdir(folder.c_str(), 0755) != 0) {
            why = folder.string() + ": " + std::strerror(errno);
            continue;
        }
        // The object owns the folder from here on, so every later failure in this round removes it
        // again. The 0 stands for "no limit written yet".
        std::unique_ptr<MemoryCgroup> cgroup(new MemoryCgroup(folder, 0));
        if (!std::filesystem::exists(folder / "memory.max") &&
            !std::filesystem::exists(folder / "memory.limit_in_bytes")) {
            why = folder.string() + " has no memory limit";
            continue;
        }
        if (cgroup->setLimit(bytes, why)) return cgroup;
    }
    return nullptr;
}

bool MemoryCgroup::setLimit(std::int64_t bytes) {
    std::string why;
    return setLimit(bytes, why);
}

bool MemoryCgroup::setLimit(std::int64_t bytes, std::string& why) {
    const std::string limit = std::to_string(bytes);
    bool limited = false;
    if (std::filesystem::exists(folder_ / "memory.max")) {
        // v2: a parent that delegates memory gives the new cgroup its files.
        limited = writeText(folder_ / "memory.max", limit, why);
        if (limited && std::filesystem::exists(folder_ / "memory.swap.max"))
            limited = writeText(folder_ / "memory.swap.max", "0", why);
    } else {
        // Memory and swap together no more than the memory: nothing goes to swap. The memory's limit
        // may never pass the sum's: a lower one is written first, a higher one second.
        const auto swap = folder_ / "memory.memsw.limit_in_bytes";
        const bool hasSwap = std::filesystem::exists(swap);
        // A new cgroup has no limit, so its first one counts as lowering. Going from 100 to 200
        // writes the sum first, then the memory; going from 200 to 100 writes the memory first,
        // then the sum.
        const bool lower = bytes_ == 0 || bytes < bytes_;
        limited = (lower || !hasSwap || writeText(swap, limit, why)) &&
                  writeText(folder_ / "memory.limit_in_bytes", limit, why) &&
                  (!lower || !hasSwap || writeText(swap, limit, why));
    }
    // Keeps the old value after a failed write; the next call chooses its order of writes by it.
    if (limited) bytes_ = bytes;
    return limited;
}

std::int64_t MemoryCgroup::usageBytes() const {
    for (const char* name : {"memory.current", "memory.usage_in_bytes"})
        if (const std::string text = readText(folder_ / name); !text.empty()) return std::atoll(text.c_str());
    return 0;
}

std::int64_t MemoryCgroup::peakBytes() const {
    for (const char* name : {"memory.peak", "memory.max_usage_in_bytes"})
        if (const std::string text = readText(folder_ / name); !text.empty()) return std::atoll(text.c_str());
    return 0;
}

// A cgroup folder goes with a plain rmdir although it shows control files, but the kernel refuses
// while a process is still inside.
MemoryCgroup::~MemoryCgroup() { ::rmdir(folder_.c_str()); }

bool MemoryCgroup::enter() const {
    std::string why;
    return writeText(folder_ / "cgroup.procs", std::to_string(::getpid()), why);
}

std::string MemoryCgroup::describe() const {
    std::string text;
    for (const char* name : {"memory.peak", "memory.max_usage_in_bytes", "memory.failcnt", "memory.events"}) {
        std::ifstream file(folder_ / name);
        std::string line;
        // Text files hold no NUL, so this reads the whole file at once; a missing or empty one is
        // left out.
        if (file && std::getline(file, line, '\0'))
            text += std::string(name) + ": " + line + (line.ends_with('\n') ? "" : "\n");
    }
    std::ifstream stat(folder_ / "memory.stat");
    // The first lines say where the memory went (anonymous, file, kernel); the rest is detail.
    std::string line;
    for (int lines = 0; lines < 12 && std::getline(stat, line); ++lines) text += line + "\n";
    return text;
}

}  // namespace testsupport

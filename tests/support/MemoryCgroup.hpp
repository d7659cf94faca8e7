#pragma once
// A memory cgroup of its own for a forked child (ChildProcess.hpp), so that a row sees what a
// container user sees: past its limit the kernel ends the process. Made under the cgroup this
// process is in, v2 where that one delegates the memory controller, else v1; only root (or a user
// the cgroup was delegated to) can make one, and the rows that need one are skipped where none can
// be made.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

class MemoryCgroup {
public:
    // A new cgroup limited to `bytes` (without swap), or null with the reason in `why`.
    static std::unique_ptr<MemoryCgroup> make(std::int64_t bytes, std::string& why);
    // Removes the cgroup; every process that entered it must have ended.
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    // Moves the calling process into the cgroup (a child, before its work); what it holds already
    // stays charged where it was. False when the kernel refuses.
    bool enter() const;
    // Writes a new limit (without swap), as a container's manager may while its processes run; false
    // when the kernel refuses it (below what the cgroup holds).
    bool setLimit(std::int64_t bytes);
    // What the cgroup holds now, and the most it held (0 when the file cannot be read).
    std::int64_t usageBytes() const;
    std::int64_t peakBytes() const;
    // The cgroup's peak, its refusals and where its memory went: what a row prints when a child of it
    // was ended for memory.
    std::string describe() const;
    const std::filesystem::path& folder() const { return folder_; }
    std::int64_t limitBytes() const { return bytes_; }

private:
    bool setLimit(std::int64_t bytes, std::string& why);
    MemoryCgroup(std::filesystem::path folder, std::int64_t bytes) : folder_(std::move(folder)), bytes_(bytes) {}
    std::filesystem::path folder_;
    std::int64_t bytes_;
};

}  // namespace testsupport

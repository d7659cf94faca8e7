#pragma once
// What the values of one prediction may hold in this process as it starts: physical memory says
// nothing of a container's limit or of what other processes took, and a prediction the kernel ends
// for memory ends the whole process instead of failing.
#include <cstdint>
#include <filesystem>

namespace coreml::runtime {

// Below this a prediction is allowed to hold as much whatever the machine reports: an engine whose
// process is that short of memory could run nothing at all, and the readings can be stale.
constexpr int64_t kMinUsableMemoryBytes = int64_t{128} << 20;

// The smaller of what the process's memory cgroups leave it (each one's limit, v2 `memory.max` or v1
// `memory.limit_in_bytes`, less what the cgroup holds beyond reclaimable file pages, the ancestors'
// too) and the kernel's `MemAvailable`; never below kMinUsableMemoryBytes. Without any reading:
// physical memory. The files are re-read at most every 100 ms; after the first call nothing is
// allocated, and any thread may call it.
int64_t usableMemoryBytes();

// For tests: read stand-in copies under `root` (`root`/proc/self/cgroup, `root`/proc/meminfo,
// `root`/sys/fs/cgroup/…) on every call; an empty path goes back to the machine's own files, the
// cgroups found again (a child that entered a cgroup of its own reads that one).
void readMemoryFilesUnderForTests(const std::filesystem::path& root);

}  // namespace coreml::runtime

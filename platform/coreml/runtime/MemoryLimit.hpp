#pragma once
// What the predictions of this process may hold, read as they start and again as they grow: physical
// memory says nothing of a container's limit or of what other processes took, and a prediction the
// kernel ends for memory ends the whole process instead of failing.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace coreml::runtime {

// Below this a prediction is allowed to hold as much whatever the machine as a whole reports (its
// available memory): an engine whose process is that short of memory could run nothing at all, and
// that reading can be stale. A cgroup's limit is no reading but a hard bound: the kernel ends a process
// beyond it, so what a cgroup leaves is taken as it is, down to nothing.
constexpr int64_t kMinUsableMemoryBytes = int64_t{128} << 20;

// What a cgroup's room keeps back from predictions: a sixteenth of its limit, at most 64 MiB. A prediction
// charges its own memory only, while the process goes on taking some beside it between a reading and the
// charges made under it (the allocator's records, other threads, pages copied on write); the kernel ends
// the process at the limit itself.
constexpr int64_t cgroupReserveBytes(int64_t limit) {
    return limit / 16 < (int64_t{64} << 20) ? limit / 16 : int64_t{64} << 20;
}

// The smaller of what the process's memory cgroups leave it (each one's limit, v2 `memory.max` or v1
// `memory.limit_in_bytes`, less what the cgroup holds beyond reclaimable file pages and less its
// reserve, the ancestors' too) and the kernel's `MemAvailable` (never below kMinUsableMemoryBytes).
// Without any reading: physical memory. Read now, at every call: `/proc/self/cgroup` among the files
// (a process moved into another cgroup reads that one's from then on), each kept open between calls
// and read again from its start, so that a reading is a few small reads rather than path walks; a
// child after fork, or a host that closed a descriptor and opened another under its number, opens
// them again. After the first call a reading allocates nothing unless the process's cgroups changed;
// any thread may call it.
//
// The pages the process holds count as used, its predictions' values among them: the predictions'
// budget (Budget.hpp) adds back what their accounts hold resident, so that a value is counted once.
int64_t usableMemoryBytes();

// The same reading from the files under `root` (`root`/proc/self/cgroup, `root`/proc/meminfo,
// `root`/sys/fs/cgroup/…; empty: this machine's), opened for this call: a host that sees a sandbox's
// files elsewhere.
int64_t readUsableMemoryBytes(const std::filesystem::path& root);

// Where usableMemoryBytes() takes its reading from, for a host that knows the memory it may use
// better than these files tell (a sandbox that shows no cgroup files): `source` is called in place
// of reading the files, at every reading; it must not throw, nor call usableMemoryBytes(), and what
// it returns counts the process's own pages as used, as the files do. An empty one goes back to the
// files. Process-wide: install it before the first model loads.
void installMemoryReading(std::function<int64_t()> source);

// The bytes of the pages of [data, data + bytes) the process holds now (mincore), at most `bytes`; 0
// when the kernel cannot tell.
int64_t residentBytesOf(const void* data, int64_t bytes);

}  // namespace coreml::runtime

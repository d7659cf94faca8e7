#pragma once
// What the values of one prediction may hold in this process as it starts: physical memory says
// nothing of a container's limit or of what other processes took, and a prediction the kernel ends
// for memory ends the whole process instead of failing.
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
// Without any reading: physical memory. The files are re-read at most every 100 ms,
// `/proc/self/cgroup` among them (a process moved into another cgroup reads that one's from then on);
// after the first call a reading allocates nothing unless the process's cgroups changed, and any
// thread may call it.
//
// Within those 100 ms the reading does not see what the process took since: a caller that goes on
// holding a large result of one prediction (its outputs, charged while it ran, are the caller's after
// it) and starts the next within 100 ms of the reading that prediction began with gets the same
// reading, so the next prediction may hold as much again beside that result; inside a memory cgroup
// the two together can then pass the limit and the kernel ends the process. A caller that keeps large
// results between predictions lowers what predictions may hold by their size itself (a model's
// configuration, MLModelConfiguration::maximumPredictionBytes), or lets 100 ms pass. An arena page
// taken over by a prediction is counted once only when the reading came after it was touched; an
// earlier one's counts it twice for those 100 ms.
int64_t usableMemoryBytes();

// The same reading from the files under `root` (`root`/proc/self/cgroup, `root`/proc/meminfo,
// `root`/sys/fs/cgroup/…; empty: this machine's), read now: a host that sees a sandbox's files
// elsewhere, and what usableMemoryBytes() reads every 100 ms.
int64_t readUsableMemoryBytes(const std::filesystem::path& root);

// Where usableMemoryBytes() takes its reading from, for a host that knows the memory it may use
// better than these files tell (a sandbox that shows no cgroup files): `source` is called in place
// of reading the files (at most every 100 ms likewise; it must not throw, nor call
// usableMemoryBytes()); an empty one goes back to the files. The next call reads anew.
// Process-wide: install it before the first model loads.
void installMemoryReading(std::function<int64_t()> source);

}  // namespace coreml::runtime

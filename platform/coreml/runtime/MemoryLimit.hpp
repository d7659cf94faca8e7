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
//
// Within those 100 ms the reading does not see what the process took since: a caller that goes on
// holding a large result of one prediction (its outputs are copies, outside the runtime's account)
// and starts the next within 100 ms of the reading that prediction began with gets the same reading,
// so the next prediction may hold as much again beside that result; inside a memory cgroup the two
// together can then pass the limit and the kernel ends the process. A caller that keeps large results
// between predictions lowers what predictions may hold by their size itself (a model's
// configuration), or lets 100 ms pass. An arena page taken over by a prediction is counted once only
// when the reading came after it was touched; an earlier one's counts it twice for those 100 ms.
int64_t usableMemoryBytes();

// For tests: read stand-in copies under `root` (`root`/proc/self/cgroup, `root`/proc/meminfo,
// `root`/sys/fs/cgroup/…) on every call; an empty path goes back to the machine's own files, the
// cgroups found again (a child that entered a cgroup of its own reads that one).
void readMemoryFilesUnderForTests(const std::filesystem::path& root);

}  // namespace coreml::runtime

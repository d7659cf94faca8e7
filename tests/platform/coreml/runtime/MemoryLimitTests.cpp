// What a prediction may hold, read from stand-in copies of the files a process in a container sees:
// its cgroups (v2 and v1, their ancestors), what they hold, and the kernel's available memory.
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/MemoryLimit.hpp"
#include "tests/platform/coreml/runtime/CgroupRows.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/MemoryCgroup.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>

namespace coreml::runtime {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;

std::string meminfo(int64_t availableBytes) {
    return "MemTotal:       24682132 kB\nMemFree:        16109268 kB\nMemAvailable:   " +
           std::to_string(availableBytes / 1024) + " kB\nBuffers:          90000 kB\n";
}

TEST(MemoryLimitTest, TheCgroupsLimitAndAvailableMemoryTheSmallerWins) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;  // relative path → contents
        // What the cgroups leave beside their reserves (cgroupReserveBytes), or the machine's reading; 0:
        // physical memory; -1: nothing.
        int64_t expected;
    };
    const std::string plenty = meminfo(16 * 1024 * MiB);
    const std::vector<Case> cases = {
        {"a v2 cgroup of 1.5 GiB holding 512 MiB, half of it reclaimable file pages",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "1610612736\n"},
          {"sys/fs/cgroup/app/memory.current", "536870912\n"},
          {"sys/fs/cgroup/app/memory.stat", "anon 268435456\nfile 268435456\ninactive_file 268435456\n"},
          {"proc/meminfo", plenty}},
         1536 * MiB - 256 * MiB - 64 * MiB},
        {"a v2 cgroup without limit inside one of 1 GiB",
         {{"proc/self/cgroup", "0::/outer/inner\n"},
          {"sys/fs/cgroup/outer/inner/memory.max", "max\n"},
          {"sys/fs/cgroup/outer/inner/memory.current", "0\n"},
          {"sys/fs/cgroup/outer/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/outer/memory.current", "104857600\n"},
          {"proc/meminfo", plenty}},
         1024 * MiB - 100 * MiB - 64 * MiB},
        {"a container whose own cgroup is the mounted root",
         {{"proc/self/cgroup", "0::/\n"},
          {"sys/fs/cgroup/memory.max", "805306368\n"},
          {"sys/fs/cgroup/memory.current", "0\n"},
          {"proc/meminfo", plenty}},
         768 * MiB - 48 * MiB},
        {"the unified hierarchy mounted beside v1 ones",
         {{"proc/self/cgroup", "1:cpu:/\n0::/job\n"},
          {"sys/fs/cgroup/unified/job/memory.max", "536870912\n"},
          {"sys/fs/cgroup/unified/job/memory.current", "0\n"},
          {"proc/meminfo", plenty}},
         512 * MiB - 32 * MiB},
        {"a v1 memory controller mounted with another",
         {{"proc/self/cgroup", "7:blkio:/\n4:cpuacct,memory:/process/a1\n"},
          {"sys/fs/cgroup/memory/process/a1/memory.limit_in_bytes", "1610612736\n"},
          {"sys/fs/cgroup/memory/process/a1/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/process/a1/memory.stat", "cache 0\ninactive_file 5\ntotal_inactive_file 536870912\n"},
          {"proc/meminfo", plenty}},
         1024 * MiB - 64 * MiB},
        {"v1's no limit, and less memory available",
         {{"proc/self/cgroup", "4:memory:/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1073741824\n"},
          {"proc/meminfo", meminfo(3 * 1024 * MiB)}},
         3 * 1024 * MiB},
        {"available memory below the cgroup's room",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/app/memory.current", "0\n"},
          {"proc/meminfo", meminfo(700 * MiB)}},
         700 * MiB},
        {"a cgroup all but full, within its reserve: nothing, not the floor of the machine's reading",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "1610612736\n"},
          {"sys/fs/cgroup/app/memory.current", "1610000000\n"},
          {"proc/meminfo", plenty}},
         -1},
        {"a container of 256 MiB holding 180 MiB: 60 MiB beside its reserve of 16, not the floor",
         {{"proc/self/cgroup", "4:memory:/job\n"},
          {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "188743680\n"},
          {"proc/meminfo", plenty}},
         60 * MiB},
        {"a cgroup beyond its limit: nothing",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/app/memory.current", "2147483648\n"},
          {"proc/meminfo", plenty}},
         -1},
        {"the machine's available memory below the floor: the floor",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/app/memory.current", "0\n"},
          {"proc/meminfo", meminfo(20 * MiB)}},
         kMinUsableMemoryBytes},
        {"a cgroup's room below the machine's floor: the room",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "104857600\n"},
          {"sys/fs/cgroup/app/memory.current", "0\n"},
          {"proc/meminfo", meminfo(20 * MiB)}},
         100 * MiB - 100 * MiB / 16},
        {"unreadable numbers limit nothing",
         {{"proc/self/cgroup", "0::/app\n"},
          {"sys/fs/cgroup/app/memory.max", "lots\n"},
          {"proc/meminfo", "MemAvailable: many kB\n"}},
         0},
        {"nothing to read", {}, 0},
    };
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const int64_t physical = static_cast<int64_t>(pages) * ::sysconf(_SC_PAGESIZE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const harness::TempFolder root("memory-limit");
        for (const auto& [path, contents] : c.files) root.write(path, contents);
        EXPECT_EQ(readUsableMemoryBytes(root.path()), c.expected == 0 ? physical : std::max<int64_t>(c.expected, 0));
    }
}

// A host that knows its memory better than the files tell installs its own reading; the predictions
// read it from then on, and an empty reading gives the files back. In a child: the reading is the
// process's.
TEST(MemoryLimitTest, AnInstalledReadingReplacesTheFiles) {
    const auto outcome = testsupport::runInChild([] {
        const int64_t machine = usableMemoryBytes();
        installMemoryReading([] { return int64_t{300} << 20; });
        if (usableMemoryBytes() != int64_t{300} << 20) return 1;
        if (predictionLiveBytes(int64_t{20} << 20) != int64_t{320} << 20) return 2;
        installMemoryReading({});
        // The files again, read now: within a few MiB of the first reading (other processes run).
        return std::llabs(usableMemoryBytes() - machine) < (int64_t{256} << 20) ? 0 : 3;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A process moved into a limited cgroup after it read what it may use reads that cgroup's limit from
// then on, within the 100 ms a reading is kept: its cgroups are found again with the other files. In a
// real memory cgroup of 300 MiB, entered by a child after its first reading.
TEST(MemoryLimitTest, AProcessMovedIntoACgroupReadsItsLimit) {
    std::string why;
    const auto cgroup = testsupport::MemoryCgroup::make(int64_t{300} << 20, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    const auto outcome = testsupport::runInChild([&] {
        if (usableMemoryBytes() <= cgroup->limitBytes()) return 1;  // the machine's reading first
        return coreml::testing::enterCgroupAndSeeIt(*cgroup) ? 0 : 2;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
}  // namespace coreml::runtime

// What a prediction may hold, read from stand-in copies of the files a process in a container sees:
// its cgroups (v2 and v1, their ancestors), what they hold, and the kernel's available memory.
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/MemoryLimit.hpp"
#include "tests/platform/coreml/runtime/CgroupRows.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/MemoryCgroup.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
        // A prediction started alone may hold what the reading leaves.
        const auto budget = std::make_shared<PredictionBudget>();
        budget->start(kMaxLiveBytes, kMaxElementOperations);
        const int64_t limit = budget->liveLimit();
        budget->endRun();
        if (limit != int64_t{300} << 20) return 2;
        installMemoryReading({});
        // The files again, read now: within a few MiB of the first reading (other processes run).
        return std::llabs(usableMemoryBytes() - machine) < (int64_t{256} << 20) ? 0 : 3;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A process moved into a limited cgroup after it read what it may use reads that cgroup's limit at its
// next reading: its cgroups are found again with the other files. In a real memory cgroup of 300 MiB,
// entered by a child after its first reading, the parent having read before it forked (a file it kept
// open names the parent's cgroups, not the child's).
TEST(MemoryLimitTest, AProcessMovedIntoACgroupReadsItsLimit) {
    std::string why;
    const auto cgroup = testsupport::MemoryCgroup::make(int64_t{300} << 20, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    ASSERT_GT(usableMemoryBytes(), cgroup->limitBytes());
    const auto outcome = testsupport::runInChild([&] {
        if (usableMemoryBytes() <= cgroup->limitBytes()) return 1;  // the machine's reading first
        return coreml::testing::enterCgroupAndSeeIt(*cgroup) ? 0 : 2;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// The seed of a sweep: VOCALITH_MEMORY_ROOM_SEED, else the clock's.
uint64_t memorySweepSeed() {
    const char* text = std::getenv("VOCALITH_MEMORY_ROOM_SEED");
    return text ? std::strtoull(text, nullptr, 10)
                : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// Memory the process takes is seen by the very next reading, however soon it comes: in a real memory
// cgroup (its limit drawn from 200 to 600 MiB), a child takes drawn amounts of its own pages one after
// another and reads at once after each; every reading is less than the last by what was taken (its
// pages, give or take the kernel's own records of them and the pages it counts ahead on each CPU), as
// the cgroup's room is its limit less what it holds and its reserve.
TEST(MemoryLimitTest, AReadingSeesTheMemoryTakenJustBefore) {
    const uint64_t seed = memorySweepSeed();
    std::mt19937_64 random(seed);
    const int64_t limit = std::uniform_int_distribution<int64_t>(200 * MiB, 600 * MiB)(random);
    std::string why;
    const auto cgroup = testsupport::MemoryCgroup::make(limit, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    const auto outcome = testsupport::runInChild([&] {
        if (!coreml::testing::enterCgroupAndSeeIt(*cgroup)) return 1;
        int64_t last = usableMemoryBytes();
        int64_t taken = 0;
        for (int step = 0; step < 12; ++step) {
            const int64_t bytes = std::uniform_int_distribution<int64_t>(1, limit / 24)(random);
            void* pages =
                ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED) return 2;
            std::memset(pages, 1, static_cast<size_t>(bytes));
            taken += bytes;
            const int64_t now = usableMemoryBytes();
            const int64_t pageBytes = (bytes + 4095) / 4096 * 4096;
            const int64_t seen = last - now;
            // The kernel counts a cgroup's pages a batch of 64 at a time on each CPU.
            const int64_t batches = 2 * 64 * 4096 * ::sysconf(_SC_NPROCESSORS_ONLN);
            if (seen < pageBytes - batches || seen > pageBytes + batches + pageBytes / 256) {
                std::fprintf(stderr, "seed %llu: %lld bytes taken after %lld, the reading fell by %lld\n",
                             static_cast<unsigned long long>(seed), static_cast<long long>(bytes),
                             static_cast<long long>(taken - bytes), static_cast<long long>(seen));
                return 3;
            }
            last = now;
        }
        return 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe() << ", seed " << seed;
}

// The files a reading keeps open are the runtime's own: a host that closes their descriptors (and opens
// other files under the same numbers) neither has its own files read nor closed, and the next reading
// reads the cgroup's again. In a real memory cgroup of 300 MiB.
TEST(MemoryLimitTest, AReadingOpensItsFilesAgainWhenAHostClosedTheirDescriptors) {
    std::string why;
    const auto cgroup = testsupport::MemoryCgroup::make(300 * MiB, why);
    if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "their numbers taken by other files" : "closed");
        const auto outcome = testsupport::runInChild([&] {
            if (!coreml::testing::enterCgroupAndSeeIt(*cgroup)) return 1;
            const int64_t before = usableMemoryBytes();
            // The reading's files, as the host sees them among its descriptors.
            std::vector<int> kept;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
                if (target.starts_with("/sys/fs/cgroup") || target == "/proc/meminfo" ||
                    (target.starts_with("/proc/") && target.ends_with("/cgroup")))
                    kept.push_back(std::stoi(entry.path().filename().string()));
            }
            if (kept.size() < 3) return 2;
            for (const int fd : kept) ::close(fd);
            std::vector<int> others;
            if (reused)
                for (size_t i = 0; i < kept.size(); ++i) others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            const int64_t after = usableMemoryBytes();
            if (after > cgroup->limitBytes() || std::llabs(after - before) > 4 * MiB) return 3;
            for (const int fd : others) {
                std::error_code error;
                if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error) != "/dev/null")
                    return 4;
            }
            return 0;
        });
        EXPECT_TRUE(outcome.passed()) << outcome.describe();
    }
}

// Predictions at once share one room, read as each starts and again as they grow. Two budgets charge,
// settle (an op begins: what was charged is written, and the stand-in kernel sees those pages as used)
// and give back drawn amounts in a drawn order, under an installed reading that leaves a drawn room less
// what the process's accounts hold written. Held to the rule: a prediction may hold what the room left
// beside the others' values as it started; together they hold no more than the room, what they hold
// counted once; the room is read as each starts, when the charges since the last reading reach a quarter
// of the room it left (at least kRoomStepBytes), and before a charge it has no room for is refused.
TEST(MemoryRoomTest, PredictionsAtOnceShareOneRoomReadAsTheyGrow) {
    const uint64_t seed = memorySweepSeed();
    const auto outcome = testsupport::runInChild([&] {
        std::mt19937_64 random(seed);
        for (int sweep = 0; sweep < 40; ++sweep) {
            const int64_t room = std::uniform_int_distribution<int64_t>(2 * MiB, 2048 * MiB)(random);
            const int64_t others = PredictionBudget::heldInProcess();
            // Per budget: written (settled) and charged since its op began.
            int64_t written[2] = {0, 0}, unwritten[2] = {0, 0};
            int readings = 0;
            installMemoryReading([&] {
                ++readings;
                return room - others - written[0] - written[1];
            });
            std::shared_ptr<PredictionBudget> budgets[2] = {std::make_shared<PredictionBudget>(),
                                                            std::make_shared<PredictionBudget>()};
            int64_t limits[2] = {0, 0};
            int expectedReadings = 0;
            int64_t step = 0, since = 0;
            const auto read = [&](int64_t pending) {
                ++expectedReadings;
                step = std::max((room - others - written[0] - written[1]) / 4, kRoomStepBytes);
                since = pending;
            };
            const auto held = [&](int b) { return written[b] + unwritten[b]; };
            for (int b = 0; b < 2; ++b) {
                budgets[b]->start(kMaxLiveBytes, kMaxElementOperations);
                read(0);
                limits[b] = room - others - held(1 - b);
                if (budgets[b]->liveLimit() != limits[b] || readings != expectedReadings) {
                    std::fprintf(stderr, "seed %llu, sweep %d: budget %d starts with %lld of %lld\n",
                                 static_cast<unsigned long long>(seed), sweep, b,
                                 static_cast<long long>(budgets[b]->liveLimit()), static_cast<long long>(limits[b]));
                    return 1;
                }
            }
            for (int action = 0; action < 60; ++action) {
                const int b = std::uniform_int_distribution<int>(0, 1)(random);
                const int kind = std::uniform_int_distribution<int>(0, 3)(random);
                if (kind == 0) {
                    budgets[b]->chargeOp(0);
                    written[b] += std::exchange(unwritten[b], 0);
                } else if (kind == 1) {
                    const int64_t bytes = std::uniform_int_distribution<int64_t>(0, written[b])(random);
                    budgets[b]->releaseBytes(bytes);
                    written[b] -= bytes;
                } else {
                    const int64_t bytes = std::uniform_int_distribution<int64_t>(1, room / 3)(random);
                    bool fits = held(b) + bytes <= limits[b];
                    if (fits) {
                        since += bytes;
                        const bool roomFits = others + held(0) + held(1) + bytes <= room;
                        if (since >= step || !roomFits) read(bytes);
                        fits = roomFits;
                    }
                    const PredictionBudget::Open open(budgets[b]);
                    const bool charged = budgets[b]->tryChargeBytes(bytes);
                    if (charged) unwritten[b] += bytes;
                    if (charged != fits || readings != expectedReadings ||
                        PredictionBudget::heldInProcess() - others != held(0) + held(1)) {
                        std::fprintf(stderr,
                                     "seed %llu, sweep %d, action %d: %lld bytes for budget %d, charged %d of %d, "
                                     "%d readings of %d\n",
                                     static_cast<unsigned long long>(seed), sweep, action,
                                     static_cast<long long>(bytes), b, charged, fits, readings, expectedReadings);
                        return 2;
                    }
                }
            }
            for (auto& budget : budgets) {
                budget->releaseBytes(budget->liveBytes());
                budget->endRun();
            }
            installMemoryReading({});
        }
        return 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe() << ", seed " << seed;
}

}  // namespace
}  // namespace coreml::runtime

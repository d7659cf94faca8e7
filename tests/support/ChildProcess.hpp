#pragma once
// Runs a body that might crash, exhaust memory or never return in a forked child under limits, so
// that the fault fails one test instead of ending the test run, and tells how far the child's
// resident set grew: loaders that must refuse hostile input before it costs memory are held to it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace testsupport {

struct ChildLimits {
    std::size_t stackBytes = std::size_t{8} << 20;  // the stack of the thread that runs the body
    // The parent kills a child whose resident set grows past the one at the fork by more than this
    // (0: no limit). An address-space limit cannot serve: the sanitizers reserve terabytes.
    std::int64_t residentGrowthBytes = 0;
    std::chrono::seconds timeout{120};  // then the child is killed: a hang becomes a failure
};

struct ChildOutcome {
    enum class End { exited, overMemory, overTime, crashed } end = End::exited;
    int status = 0;               // the body's result when exited, the signal when crashed
    std::int64_t peakGrowth = 0;  // bytes the resident set grew by at its peak, when exited
    bool passed() const { return end == End::exited && status == 0; }
    std::string describe() const;
};

// The sanitizer's allocator is not locked across fork(): a child forked while another thread of the
// parent is inside malloc or free starts with that lock held and hangs at its first allocation.
// Threads that serve a test in the background (the loopback hub's) hold this gate shared while they
// work; every fork here waits for it whole (for at most a minute: a connection a test holds open
// across a fork is served as before).
std::shared_timed_mutex& forkGate();

// The body's result (0-99) is the child's exit status; an exception escaping it gives 101.
ChildOutcome runInChild(const std::function<int()>& body, const ChildLimits& limits = {});

// Runs one test of this test binary again in a process of its own, started afresh (nothing of this one's
// state, threads or pools in it): `filter` names the test, `variables` ("NAME=value") are set in its
// environment, and the variables named in `dropped` are left out of it. Its exit status; -1 when it could
// not be started or did not exit.
int runThisTestAgain(const std::string& filter, const std::vector<std::string>& variables,
                     const std::vector<std::string>& dropped = {});

// Runs the body in `count` children at once, each under the limits and given its index, so that
// they race: none starts before all are forked. Their outcomes, by index.
std::vector<ChildOutcome> runInChildrenTogether(int count, const std::function<int(int index)>& body,
                                                const ChildLimits& limits = {});

}  // namespace testsupport

#pragma once
// What the runtime's rows inside a real memory cgroup share (MemoryCgroup.hpp): a child entering its
// cgroup and waiting until the runtime's reading of what the process may use has seen the move, and
// what such a child prints when it fails.
#include "platform/coreml/runtime/MemoryLimit.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"
#include "tests/support/MemoryCgroup.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace coreml::testing {

// Moves the calling child into `cgroup` and waits until usableMemoryBytes() reads no more than its
// limit: the runtime reads its cgroups again within 100 ms of a move, on its own. False when the
// kernel refuses the move or the reading has not come within 10 s.
inline bool enterCgroupAndSeeIt(const testsupport::MemoryCgroup& cgroup) {
    if (!cgroup.enter()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runtime::usableMemoryBytes() > cgroup.limitBytes()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The places the runtime's pools refused (their values went to the heap), and this process's resident
// set as the kernel states it: what a child inside a cgroup leaves behind for its row to print should it
// fail (after each of its steps: a child the kernel ends prints nothing more).
inline std::string childMemoryText() {
    std::string text = "pool refusals: " + std::to_string(runtime::ValuePool::closedPeaks().refusals) + "\n";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS", 0) == 0 || line.rfind("VmHWM", 0) == 0) text += line + "\n";
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::stringstream rolled;
    rolled << rollup.rdbuf();
    return text + "smaps_rollup:\n" + rolled.str();
}

inline void printChildMemory() { std::fprintf(stderr, "%s", childMemoryText().c_str()); }

}  // namespace coreml::testing

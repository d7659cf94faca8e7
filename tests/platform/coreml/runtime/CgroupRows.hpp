#pragma once
// What the runtime's rows inside a real memory cgroup share (MemoryCgroup.hpp): a child entering its
// cgroup and seeing the runtime's reading of what the process may use follow it, and what such a child
// prints when it fails.
#include "platform/coreml/runtime/MemoryLimit.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"
#include "tests/support/MemoryCgroup.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace coreml::testing {

// Moves the calling child into `cgroup` and sees that usableMemoryBytes() reads no more than its limit
// at once: the runtime reads its cgroups anew at every reading. False when the kernel refuses the move
// or the reading has not seen it.
inline bool enterCgroupAndSeeIt(const testsupport::MemoryCgroup& cgroup) {
    return cgroup.enter() && runtime::usableMemoryBytes() <= cgroup.limitBytes();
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

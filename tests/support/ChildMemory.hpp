#pragma once
// Runs a piece of work in a forked child under a memory limit, for loaders that must refuse hostile
// input before it costs memory: the child reports how far its resident set grew while the work ran,
// and a child that grows past the limit is killed before it can take the machine's memory.
#include <chrono>
#include <cstdint>
#include <functional>

namespace testsupport {

struct ChildMemoryOutcome {
    enum class End { exited, overMemory, overTime, crashed } end = End::exited;
    int exitCode = 0;             // body's result when exited
    std::int64_t peakGrowth = 0;  // bytes the resident set grew by at its peak, when exited
};

// `body` runs in the child; its result (0-99) is the child's exit code, an exception gives 101.
// The parent kills the child once its resident set exceeds the one at the fork by `limitBytes`,
// or after `timeout`.
ChildMemoryOutcome runWithMemoryLimit(const std::function<int()>& body, std::int64_t limitBytes,
                                      std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace testsupport

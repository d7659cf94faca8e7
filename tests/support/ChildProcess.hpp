#pragma once
// Runs a body that might crash, exhaust memory or never return in a child process under limits, so
// that the fault fails one test instead of ending the test run.
#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

struct ChildLimits {
    std::size_t stackBytes = std::size_t{256} << 10;  // the stack of the thread that runs the body
    std::size_t addressSpaceBytes = 0;                // 0: unlimited (sanitizer builds reserve terabytes)
    unsigned seconds = 60;                            // then the child is killed: a hang becomes a failure
};

struct ChildOutcome {
    bool exited = false;  // returned normally (else killed by a signal or the deadline)
    int status = 0;       // the exit status, or the signal number
    bool passed() const { return exited && status == 0; }
    std::string describe() const;
};

// The body's verdict (true: exit status 0, false: 1) in a forked child on a thread with the given
// stack; an exception escaping the body is status 2.
ChildOutcome runInChild(const std::function<bool()>& body, const ChildLimits& limits = {});

}  // namespace testsupport

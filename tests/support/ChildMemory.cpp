/*
 * Runs a body in a forked child while the parent polls it, sleeping a millisecond between looks,
 * until it ends or passes a limit. The body's result comes back as the exit status, and the
 * child's growth comes back through a pipe. Both sides read resident sizes from /proc, so growth
 * is a difference between two such readings.
 */
#include "tests/support/ChildMemory.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
std::int64_t statusBytes(const std::string& pid, const char* field) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    // A line such as "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152: stoll skips the blanks and
    // stops at the unit.
    while (std::getline(status, line))
        if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size())) * 1024;
    return 0;
}

}  // namespace

ChildMemoryOutcome runWithMemoryLimit(const std::function<int()>& body, std::int64_t limitBytes,
                                      std::chrono::seconds timeout) {
    int report[2];
    if (::pipe(report) != 0) return {ChildMemoryOutcome::End::crashed, 0, 0};
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const std::int64_t atFork = statusBytes("self", "VmRSS");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const std::int64_t start = statusBytes("self", "VmRSS");
        // An exception leaves this value in place, since the assignment from the body never
        // happens.
        int code = 101;
        try {
            code = body();
        } catch (...) {}
        // The high-water mark started at the fork with the parent's resident set.
        const std::int64_t growth = statusBytes("self", "VmHWM") - start;
        (void)!::write(report[1], &growth, sizeof growth);
        ::_exit(code);
    }
    ::close(report[1]);
    ChildMemoryOutcome outcome;
    const auto begin = std::chrono::steady_clock::now();
    const std::string child = std::to_string(pid);
    while (true) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) {
                outcome.exitCode = WEXITSTATUS(status);
                // The parent has closed its write end, so a child that exited without reporting
                // gives end of file here instead of blocking.
                if (::read(report[0], &outcome.peakGrowth, sizeof outcome.peakGrowth) != sizeof outcome.peakGrowth)
                    outcome.peakGrowth = 0;
            } else {
                outcome.end = ChildMemoryOutcome::End::crashed;
                outcome.exitCode = WTERMSIG(status);
            }
            break;
        }
        // Here "exited" means that neither limit is passed. The deadline is tested last, so it
        // wins when both are.
        ChildMemoryOutcome::End over = ChildMemoryOutcome::End::exited;
        if (statusBytes(child, "VmRSS") - atFork > limitBytes) over = ChildMemoryOutcome::End::overMemory;
        if (std::chrono::steady_clock::now() - begin > timeout) over = ChildMemoryOutcome::End::overTime;
        if (over != ChildMemoryOutcome::End::exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            outcome.end = over;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(report[0]);
    return outcome;
}

}  // namespace testsupport

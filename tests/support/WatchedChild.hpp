#pragma once
// Runs a body in a forked child process watched from outside: killed when its resident memory
// passes a limit or when it runs past a deadline. For faults that would be exhaustion (memory,
// the stack, a wait for ever), which must fail the test instead of the machine.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

enum class End { exited, crashed, overMemory, overTime };

struct ChildResult {
    End end = End::crashed;
    int code = 0;  // the exit status, or the signal
};

// The resident memory of a process, in bytes (0 once it is gone).
inline std::int64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Runs `body` in a forked child whose exit status is body's result (100 when it returns nothing
// usable, 101 when it throws). `peak`, when given, receives the highest resident memory seen.
inline ChildResult runWatched(const std::function<int()>& body, std::int64_t memoryLimit, std::chrono::seconds timeout,
                              std::int64_t* peak = nullptr) {
    using namespace std::chrono_literals;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            code = 101;
        }
        _exit(code);
    }
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? ChildResult{End::exited, WEXITSTATUS(status)}
                                     : ChildResult{End::crashed, WTERMSIG(status)};
        End end = End::exited;
        const std::int64_t resident = residentBytes(pid);
        if (peak != nullptr && resident > *peak) *peak = resident;
        if (resident > memoryLimit) end = End::overMemory;
        if (std::chrono::steady_clock::now() - start > timeout) end = End::overTime;
        if (end != End::exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {end, 0};
        }
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace testsupport

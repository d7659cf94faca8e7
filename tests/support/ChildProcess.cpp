#include "tests/support/ChildProcess.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
std::int64_t procStatusBytes(const std::string& pid, const char* field) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size())) * 1024;
    return 0;
}

struct ChildBody {
    const std::function<int()>* body;
    int status = 101;
};

void* runChildBody(void* raw) {
    auto* child = static_cast<ChildBody*>(raw);
    try {
        child->status = (*child->body)();
    } catch (...) {
        child->status = 101;
    }
    return nullptr;
}

}  // namespace

std::string ChildOutcome::describe() const {
    switch (end) {
    case End::exited:
        return "exited with status " + std::to_string(status) + " after growing by " + std::to_string(peakGrowth) +
               " bytes";
    case End::overMemory:
        return "killed for growing past its memory limit";
    case End::overTime:
        return "killed at its deadline";
    case End::crashed:
        return "ended by signal " + std::to_string(status);
    }
    return {};
}

ChildOutcome runInChild(const std::function<int()>& body, const ChildLimits& limits) {
    int report[2];
    if (::pipe(report) != 0) return {ChildOutcome::End::crashed, -1, 0};
    std::fflush(nullptr);
    const std::int64_t atFork = procStatusBytes("self", "VmRSS");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const std::int64_t start = procStatusBytes("self", "VmRSS");
        ChildBody child{&body};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, limits.stackBytes);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, runChildBody, &child) != 0) ::_exit(102);
        pthread_join(thread, nullptr);
        // The high-water mark started at the fork with the parent's resident set.
        const std::int64_t growth = procStatusBytes("self", "VmHWM") - start;
        (void)!::write(report[1], &growth, sizeof growth);
        ::_exit(child.status);
    }
    ::close(report[1]);
    ChildOutcome outcome;
    if (pid < 0) {
        ::close(report[0]);
        return {ChildOutcome::End::crashed, -1, 0};
    }
    const auto begin = std::chrono::steady_clock::now();
    const std::string child = std::to_string(pid);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) {
                outcome.status = WEXITSTATUS(status);
                if (::read(report[0], &outcome.peakGrowth, sizeof outcome.peakGrowth) != sizeof outcome.peakGrowth)
                    outcome.peakGrowth = 0;
            } else {
                outcome.end = ChildOutcome::End::crashed;
                outcome.status = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            break;
        }
        auto over = ChildOutcome::End::exited;
        if (limits.residentGrowthBytes > 0 && procStatusBytes(child, "VmRSS") - atFork > limits.residentGrowthBytes)
            over = ChildOutcome::End::overMemory;
        if (std::chrono::steady_clock::now() - begin > limits.timeout) over = ChildOutcome::End::overTime;
        if (over != ChildOutcome::End::exited) {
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

#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

std::shared_timed_mutex& forkGate() {
    static std::shared_timed_mutex gate;
    return gate;
}

std::string ChildOutcome::describe() const {
    switch (end) {
        case End::exited:
            return "exited with status " + std::to_string(status) + " after growing by " + std::to_string(peakGrowth) +
                   " bytes";
        case End::overMemory: return "killed for growing past its memory limit";
        case End::overTime: return "killed at its deadline";
        case End::crashed: return "ended by signal " + std::to_string(status);
    }
    return {};
}

namespace {

struct StartedChild {
    pid_t pid = -1;
    int report = -1;  // the read end of the pipe the child's growth comes through
    std::int64_t atFork = 0;
};

// A descriptor that becomes readable when the child ends, so that the parent sleeps until then
// instead of waking each millisecond: the fork-heavy tests spent a tenth of their time polling.
// -1 where the kernel has none; the parent then wakes at each interval.
int exitDescriptor(pid_t pid) { return pid < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sleeps until one of the children ends or the interval passes.
void awaitAnExit(const std::vector<int>& exits, std::chrono::milliseconds interval) {
    std::vector<pollfd> watched;
    for (const int fd : exits)
        if (fd >= 0) watched.push_back({fd, POLLIN, 0});
    ::poll(watched.data(), watched.size(), static_cast<int>(interval.count()));
}

// Forks a child that runs the body on a thread with the limits' stack and reports how far its
// resident set grew. A failed fork gives pid -1.
StartedChild startChild(const std::function<int()>& body, const ChildLimits& limits) {
    int report[2];
    if (::pipe(report) != 0) return {};
    std::fflush(nullptr);
    const std::int64_t atFork = procStatusBytes("self", "VmRSS");
    std::unique_lock gate(forkGate(), std::chrono::minutes(1));
    const pid_t pid = ::fork();
    if (gate) gate.unlock();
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
    if (pid < 0) {
        ::close(report[0]);
        return {};
    }
    return {pid, report[0], atFork};
}

// Waits for every started child, killing each that passes a limit; their outcomes, in order.
std::vector<ChildOutcome> superviseChildren(const std::vector<StartedChild>& children, const ChildLimits& limits) {
    std::vector<ChildOutcome> outcomes(children.size());
    std::vector<bool> done(children.size(), false);
    std::size_t pending = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i].pid >= 0) {
            ++pending;
            continue;
        }
        outcomes[i] = {ChildOutcome::End::crashed, -1, 0};
        done[i] = true;
    }
    std::vector<int> exits(children.size(), -1);
    for (std::size_t i = 0; i < children.size(); ++i)
        if (!done[i]) exits[i] = exitDescriptor(children[i].pid);
    // A limit on growth is checked every few milliseconds; otherwise only the deadline is watched.
    const auto interval = std::chrono::milliseconds(limits.residentGrowthBytes > 0 ? 2 : 50);
    const auto begin = std::chrono::steady_clock::now();
    while (pending > 0) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (done[i]) continue;
            const StartedChild& started = children[i];
            ChildOutcome& outcome = outcomes[i];
            int status = 0;
            if (::waitpid(started.pid, &status, WNOHANG) == started.pid) {
                if (WIFEXITED(status)) {
                    outcome.status = WEXITSTATUS(status);
                    if (::read(started.report, &outcome.peakGrowth, sizeof outcome.peakGrowth) !=
                        sizeof outcome.peakGrowth)
                        outcome.peakGrowth = 0;
                } else {
                    outcome.end = ChildOutcome::End::crashed;
                    outcome.status = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
                }
            } else {
                auto over = ChildOutcome::End::exited;
                if (limits.residentGrowthBytes > 0 &&
                    procStatusBytes(std::to_string(started.pid), "VmRSS") - started.atFork > limits.residentGrowthBytes)
                    over = ChildOutcome::End::overMemory;
                if (std::chrono::steady_clock::now() - begin > limits.timeout) over = ChildOutcome::End::overTime;
                if (over == ChildOutcome::End::exited) continue;
                ::kill(started.pid, SIGKILL);
                ::waitpid(started.pid, &status, 0);
                outcome.end = over;
            }
            ::close(started.report);
            if (exits[i] >= 0) ::close(exits[i]);
            exits[i] = -1;
            done[i] = true;
            --pending;
        }
        if (pending > 0) awaitAnExit(exits, interval);
    }
    return outcomes;
}

}  // namespace

ChildOutcome runInChild(const std::function<int()>& body, const ChildLimits& limits) {
    return superviseChildren({startChild(body, limits)}, limits).front();
}

std::vector<ChildOutcome> runInChildrenTogether(int count, const std::function<int(int index)>& body,
                                                const ChildLimits& limits) {
    // The children are forked one after another from this thread (a fork while another thread of
    // the parent allocates may copy a held allocator lock into the child), each waiting for the
    // gate to close; the parent closes its end once all are forked, each child its own copy.
    int gate[2];
    if (::pipe(gate) != 0)
        return std::vector<ChildOutcome>(static_cast<std::size_t>(count), {ChildOutcome::End::crashed, -1, 0});
    std::vector<StartedChild> children;
    for (int i = 0; i < count; ++i)
        children.push_back(startChild(
            [&, i] {
                ::close(gate[1]);
                char ignored;
                while (::read(gate[0], &ignored, 1) < 0 && errno == EINTR) {}
                ::close(gate[0]);
                return body(i);
            },
            limits));
    ::close(gate[1]);
    ::close(gate[0]);
    return superviseChildren(children, limits);
}

int runThisTestAgain(const std::string& filter, const std::vector<std::string>& variables,
                     const std::vector<std::string>& dropped) {
    std::vector<std::string> environment = variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const auto named = [&](const std::string& variable) {
            return variable == name || std::string_view(variable).substr(0, variable.find('=')) == name;
        };
        if (std::none_of(dropped.begin(), dropped.end(), named) &&
            std::none_of(variables.begin(), variables.end(), named))
            environment.emplace_back(text);
    }
    std::vector<char*> pointers;
    for (auto& variable : environment) pointers.push_back(variable.data());
    pointers.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe");
    std::string filterArgument = "--gtest_filter=" + filter;
    char* arguments[] = {program.data(), filterArgument.data(), nullptr};
    std::fflush(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, pointers.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport

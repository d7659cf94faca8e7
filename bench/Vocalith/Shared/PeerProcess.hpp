#pragma once
// A command-line peer timed as a whole process: started and awaited once per iteration, so that
// each iteration's manual time is the peer's own, start-up included. Or a peer that measures
// itself: run once, on as many CPUs as the other side, and its printed figures read back.
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace benchpeer {

// Runs `args` (the program, found on PATH, then its arguments) each iteration as the manual time;
// stops the benchmark with `notInstalled` when the program cannot start, and when it fails.
inline void timePeerProcess(benchmark::State& state, std::vector<std::string> args, const char* notInstalled) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string failed = args.front() + " failed";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError(notInstalled);
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(failed.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// What `args` (a program by its absolute path, then its arguments) prints on its standard output,
// run with the process's environment and `settings` ("NAME=value", replacing a variable of that
// name) on the first `cpus` CPUs this process may run on (all of them for 0 or more than it has):
// thread pools that size themselves by the CPUs they see then see those. Its standard error
// passes through. None when it cannot start, or does not exit with 0.
inline std::optional<std::string> peerOutput(const std::vector<std::string>& args,
                                             const std::vector<std::string>& settings, int cpus = 0) {
    std::vector<std::string> environment = settings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& s : settings) replaced = replaced || s.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
    if (cpus > 0) {
        cpu_set_t first;
        CPU_ZERO(&first);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &first);
                ++taken;
            }
        allowed = first;
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // Only calls that are safe between fork and exec in a process with threads.
        if (::dup2(pipeEnds[1], STDOUT_FILENO) < 0 || ::sched_setaffinity(0, sizeof allowed, &allowed) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace benchpeer

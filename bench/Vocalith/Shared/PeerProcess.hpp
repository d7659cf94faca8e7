#pragma once
// A command-line peer timed as a whole process: started and awaited once per iteration, so that
// each iteration's manual time is the peer's own, start-up included.
#include <benchmark/benchmark.h>
#include <chrono>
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

}  // namespace benchpeer

#pragma once
// What the runtime's benchmarks share around their figures: the machine they run on (the CPUs of
// the affinity mask, the load average) and a run over a temporary folder of written programs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace benchrun {

// The CPUs this process may run on (1 when the mask cannot be read).
inline int affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// The 1, 5 and 15 minute load averages as /proc/loadavg states them.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Binds this process to the first `cpus` CPUs of its mask (all of them for 0 or more than it has), before
// the runtime's pool starts: the pool sizes itself by the mask when first used, whatever the compute units.
inline bool bindToFirstCpus(int cpus) {
    cpu_set_t allowed, first;
    CPU_ZERO(&allowed);
    CPU_ZERO(&first);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && (cpus <= 0 || taken < cpus); ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &first);
            ++taken;
        }
    return sched_setaffinity(0, sizeof first, &first) == 0;
}

// Runs `body` in a forked child bound to the first `cpus` CPUs (bindToFirstCpus), so that the runtime's
// pool there has that many threads. The parent must not have used the pool (it would have threads the
// child lacks). The child reports through files; true when it ended with 0.
inline bool inChildOnCpus(int cpus, const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int status = 1;
        if (bindToFirstCpus(cpus)) {
            try {
                body();
                status = 0;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` over a fresh folder of the temporary directory whose name starts with `stem`, removed
// afterwards unless `keep`: the process status (1 when the folder cannot be made or `body` throws,
// its message printed).
inline int inTemporaryFolder(const std::string& stem, bool keep,
                             const std::function<void(const std::filesystem::path&)>& body) {
    std::string folderText = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!mkdtemp(folderText.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder(folderText);
    int status = 0;
    try {
        body(folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    if (!keep) std::filesystem::remove_all(folder);
    return status;
}

}  // namespace benchrun

#pragma once
// What the runtime's benchmarks share around their figures: the machine they run on (the CPUs of
// the affinity mask, the load average) and a run over a temporary folder of written programs.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <string>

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

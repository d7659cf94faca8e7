#pragma once
// Running the repository's scripts from their tests: a command through the shell, and a path quoted for it.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace scriptstest {

struct Ran {
    int status = -1;
    std::string output;
};

// The command run by the shell, its standard output and error together; status -1 when it did not exit.
inline Ran run(const std::string& command) {
    Ran result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string quoted(const std::filesystem::path& path) {
    return std::string("'").append(path.string()).append("'");
}

}  // namespace scriptstest

#pragma once
// A peer written in Python (SciPy) run in its own process, so that its time and memory are its own:
// the script is written to the temporary folder, run with the arguments, and the numbers it prints
// are read back.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace benchpeer {

// The first `count` numbers the script prints; none when it could not run or printed fewer.
inline std::vector<double> runPythonPeer(const std::string& name, const std::string& script,
                                         const std::string& arguments, std::size_t count) {
    const auto scriptPath = std::filesystem::temp_directory_path() / (name + "-peer.py");
    std::ofstream(scriptPath) << script;
    std::vector<double> numbers;
    const std::string command = "/usr/bin/python3 " + scriptPath.string() + " " + arguments + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double value = 0;
        while (numbers.size() < count && std::fscanf(pipe, "%lf", &value) == 1) numbers.push_back(value);
        pclose(pipe);
    }
    if (numbers.size() < count) numbers.clear();
    return numbers;
}

}  // namespace benchpeer

/*
 * Builds the locale by running localedef as a separate program, then switches the calling process
 * to it. The making step leaves the process's own locale alone; entering changes the environment,
 * the C locale and the C++ global locale in that order. Failures come back as a null pointer or
 * false, with the reason in a string.
 */
#include "tests/support/CommaDecimalLocale.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace testsupport {

std::unique_ptr<CommaDecimalLocale> CommaDecimalLocale::make(const std::filesystem::path& folder, std::string& why) {
    std::vector<std::string> args = {"localedef", "-i", "de_DE", "-f", "UTF-8", (folder / kName).string()};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        why = "localedef cannot be run (the C library's locale tools are not installed)";
        return nullptr;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !std::filesystem::is_directory(folder / kName)) {
        // This is the raw wait status, not the exit code: an exit with 1 shows as 256.
        why = "localedef could not make de_DE.UTF-8 (status " + std::to_string(status) +
              "; the C library's locale sources may be missing)";
        return nullptr;
    }
    return std::unique_ptr<CommaDecimalLocale>(new CommaDecimalLocale(folder));
}

bool CommaDecimalLocale::enter(std::string& why) const {
    // LOCPATH has to be set first, because setlocale looks there for the folder.
    if (::setenv("LOCPATH", folder_.c_str(), 1) != 0 || !std::setlocale(LC_ALL, kName)) {
        why = std::string("setlocale refused ") + kName;
        return false;
    }
    try {
        std::locale::global(std::locale(kName));
    } catch (const std::runtime_error& e) {
        why = std::string("the C++ library refused ") + kName + ": " + e.what();
        return false;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    if (std::string(text) != "1,5") {
        why = std::string("under ") + kName + " 1.5 prints as " + text;
        return false;
    }
    return true;
}

}  // namespace testsupport

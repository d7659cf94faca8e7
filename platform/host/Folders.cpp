/*
 * Takes each folder from an environment variable, else from a fallback; the data and cache
 * fallbacks build on homeDirectory(), so they follow HOME too. Folders are neither created nor
 * checked for existence.
 */
#include "platform/host/Folders.hpp"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// An environment folder counts only when it is an absolute path, as the XDG rules say.
std::optional<std::filesystem::path> absoluteFromEnv(const char* name) {
    const char* value = std::getenv(name);
    // An empty value is refused too, as its first character is the terminating NUL.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = absoluteFromEnv("HOME")) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to give. The entry's strings live in this buffer, so
    // it must outlast the use of pw_dir.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return std::filesystem::path(result->pw_dir);
    }
    return std::filesystem::path("/");
}

std::filesystem::path applicationSupportDirectory() {
    if (auto dir = absoluteFromEnv("XDG_DATA_HOME")) return *dir;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path cachesDirectory() {
    if (auto dir = absoluteFromEnv("XDG_CACHE_HOME")) return *dir;
    return homeDirectory() / ".cache";
}

std::filesystem::path temporaryDirectory() {
    if (auto dir = absoluteFromEnv("TMPDIR")) return *dir;
    return std::filesystem::path("/tmp");
}

}  // namespace platform

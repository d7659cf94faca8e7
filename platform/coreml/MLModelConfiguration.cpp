/*
 * Keeps one process-wide version behind a mutex, so readers on any thread get a whole version,
 * never a half-written one.
 */
#include "platform/coreml/MLModelConfiguration.hpp"

#include <mutex>
#include <tuple>

namespace coreml {
namespace {

std::mutex versionMutex;
OperatingSystemVersion currentVersion{15, 0, 0};

}  // namespace

OperatingSystemVersion platformVersion() {
    std::lock_guard lock(versionMutex);
    return currentVersion;
}

void setPlatformVersion(OperatingSystemVersion version) {
    std::lock_guard lock(versionMutex);
    currentVersion = version;
}

bool isPlatformVersionAtLeast(OperatingSystemVersion version) {
    // One copy serves the whole comparison. Parts compare major first: 15.0.0 is at least 14.9.9,
    // but not 15.0.1.
    const OperatingSystemVersion current = platformVersion();
    return std::tie(current.majorVersion, current.minorVersion, current.patchVersion) >=
           std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

}  // namespace coreml

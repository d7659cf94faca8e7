/*
 * Builds the cache path below the home directory and creates it when the existence check finds
 * nothing there.
 */
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"

#include "platform/host/Folders.hpp"

namespace vocalith {

std::filesystem::path TtsCacheDirectory::ensure() {
    std::filesystem::path folder = platform::homeDirectory() / ".cache" / "vocalith";
    if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace vocalith

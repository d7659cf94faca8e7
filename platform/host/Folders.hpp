#pragma once
// Where the platform's standard folders live on this system. Read at every call so that
// tests (and users) can redirect them through the environment.
#include <filesystem>

namespace platform {

// $HOME, else the password database.
std::filesystem::path homeDirectory();
// Application Support: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path applicationSupportDirectory();
// Caches: $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cachesDirectory();
// Temporary files: $TMPDIR, else /tmp.
std::filesystem::path temporaryDirectory();

}  // namespace platform

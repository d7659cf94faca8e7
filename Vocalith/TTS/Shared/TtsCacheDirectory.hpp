#pragma once
// The one folder under which every synthesis engine keeps its downloaded models (in "Models"
// below it): ~/.cache/vocalith, whatever XDG_CACHE_HOME says, so that every engine finds the
// models the others fetched.
#include <filesystem>

namespace vocalith {

struct TtsCacheDirectory {
    // The folder, made with its missing parents when nothing exists at its path. Anything already
    // there (a file too) is returned untouched. Throws std::filesystem::filesystem_error when the
    // folder has to be made and cannot be.
    static std::filesystem::path ensure();
};

}  // namespace vocalith

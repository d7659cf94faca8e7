#pragma once
// A CUA-S1-FORMS model package made ready for compiling. The compiler takes only folders and
// regular files, so a package holding symbolic links is first copied with every link replaced by a
// copy of its target (under the link's own name) into a temporary folder; links that leave the
// package are followed too (shared blob stores), a folder linking to one of its own ancestors is
// refused.
#include <filesystem>
#include <optional>

namespace vocalith {

struct CuaS1FormsPackage {
    std::filesystem::path url;  // what to compile: the package (links in its path resolved) or its copy
    std::optional<std::filesystem::path> temporaryDirectory;  // holds the copy, when one was made

    // Throws CuaS1FormsError::invalidModel for a link cycle or a link to something that is neither
    // a folder nor a regular file (a FIFO or a device would never finish copying), and
    // std::filesystem::filesystem_error when the tree cannot be read or copied. Leaves no copy
    // behind when it throws.
    static CuaS1FormsPackage prepare(const std::filesystem::path& package);
    // Removes the copy, if any; never fails.
    void cleanup() const;
};

}  // namespace vocalith

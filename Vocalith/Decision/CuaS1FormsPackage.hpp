#pragma once
// A CUA-S1-FORMS model package made ready for compiling. The compiler takes only folders and
// regular files, so a package holding symbolic links is first copied with every link replaced by a
// copy of its target (under the link's own name) into a temporary folder; links that leave the
// package are followed too (shared blob stores). Each resolved file or folder is copied once (a file
// met again is hard-linked to its copy), so links cannot multiply the copy; a folder reached twice,
// a folder linking to one of its own ancestors, a link lying outside the package and a copy past the
// budget are refused.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vocalith {

struct CuaS1FormsPackage {
    std::filesystem::path url;  // what to compile: the package (links in its path resolved) or its copy
    std::optional<std::filesystem::path> temporaryDirectory;  // holds the copy, when one was made

    // A model package holds a handful of files; a copy beyond these is a malformed or hostile tree.
    static constexpr std::uintmax_t copyEntryBudget = 4096;
    static constexpr std::uintmax_t copyByteBudget = std::uintmax_t{4} << 30;

    // Throws CuaS1FormsError::invalidModel, naming the entry, for a link cycle, a folder reached a
    // second time, a link lying outside the package, a copy past the budget, or a link to something
    // that is neither a folder nor a regular file (a FIFO or a device would never finish copying), and
    // std::filesystem::filesystem_error when the tree cannot be read or copied. Leaves no copy
    // behind when it throws.
    static CuaS1FormsPackage prepare(const std::filesystem::path& package);
    // Removes the copy, if any; never fails.
    void cleanup() const;
};

}  // namespace vocalith

#include "Vocalith/Decision/CuaS1FormsPackage.hpp"

#include "Vocalith/Decision/CuaS1FormsError.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/Folders.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// Copies a package tree with every link replaced by its target. Each resolved file or folder is copied once, so
// links that reach one target by several paths (a diamond, repeated at every level) cannot multiply the copy:
// a file met again becomes a hard link to its copy, a folder met again is refused. Only links inside the package
// are followed: an outside folder is copied as it stands, and a link found there (or reached from a package link)
// is refused, so nothing outside the package decides how much is copied. The budget bounds the rest.
class CuaPackageCopier {
public:
    CuaPackageCopier(fs::path root, fs::path destination)
        : root_(std::move(root)), destination_(std::move(destination)) {}

    void copy() { copy(root_, destination_); }

private:
    void copy(const fs::path& from, const fs::path& to) {
        const fs::path source = resolve(from, to);
        const fs::file_status status = fs::status(source);
        if (fs::is_directory(status)) {
            if (ancestors_.contains(source))
                throw CuaS1FormsError::invalidModel("Package contains a symbolic-link cycle");
            if (copies_.contains(source))
                throw CuaS1FormsError::invalidModel("Package reaches the folder " + source.string() +
                                                    " a second time, through " + shown(to).string());
            count(to, 1, 0);
            fs::create_directory(to);
            copies_.emplace(source, to);
            std::vector<fs::path> entries;
            for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path());
            std::sort(entries.begin(), entries.end());
            ancestors_.insert(source);
            for (const auto& entry : entries) copy(entry, to / entry.filename());
            ancestors_.erase(source);
        } else if (fs::is_regular_file(status)) {
            const auto copied = copies_.find(source);
            if (copied != copies_.end()) {
                count(to, 1, 0);
                std::error_code error;
                fs::create_hard_link(copied->second, to, error);
                if (!error) return;
                // A folder that takes no hard links: a second copy, paid for in bytes.
                copyFile(source, to, 0);
                return;
            }
            copyFile(source, to, 1);
            copies_.emplace(source, to);
        } else {
            notAFile(to);
        }
    }

    // Copies through one descriptor, opened without waiting and without following a link (the chain was
    // resolved above), paid for by the size it had then: a FIFO, socket, device or link put in the file's
    // place since its status was read is refused, never waited on or read for ever.
    void copyFile(const fs::path& source, const fs::path& to, std::uintmax_t entries) {
        try {
            platform::BoundedFileReader file(source, CuaS1FormsPackage::copyByteBudget, platform::FinalLink::refuse);
            count(to, entries, file.size());
            file.copyTo(to);
        } catch (const fs::filesystem_error& error) {
            if (error.code() == std::errc::file_too_large) overBytes(to);
            if (error.code() == std::errc::not_supported) notAFile(to);
            throw;
        }
    }

    [[noreturn]] void notAFile(const fs::path& copy) const {
        throw CuaS1FormsError::invalidModel("Package entry is neither a folder nor a regular file: " +
                                            shown(copy).string());
    }

    [[noreturn]] void overBytes(const fs::path& copy) const {
        throw CuaS1FormsError::invalidModel("Package copy stopped at " + shown(copy).string() + ": more than " +
                                            std::to_string(CuaS1FormsPackage::copyByteBudget) +
                                            " bytes, far more than a model package holds");
    }

    // An entry as the package shows it, through its links.
    fs::path shown(const fs::path& copy) const {
        const fs::path relative = copy.lexically_relative(destination_);
        return relative == "." ? root_ : root_ / relative;
    }

    bool inside(const fs::path& path) const {
        return std::mismatch(root_.begin(), root_.end(), path.begin(), path.end()).first == root_.end();
    }

    // Follows the chain of links at an entry one link at a time, so that each link's own place is known; links in
    // the folders above each step are resolved as parts of the path.
    fs::path resolve(const fs::path& entry, const fs::path& copy) const {
        constexpr int longestChain = 40;  // what the system itself follows before it reports a loop
        fs::path current = entry;
        for (int hops = 0; fs::is_symlink(fs::symlink_status(current)); ++hops) {
            if (!inside(current))
                throw CuaS1FormsError::invalidModel(
                    "Package entry " + shown(copy).string() +
                    " leads to a symbolic link outside the package: " + current.string());
            if (hops == longestChain)
                throw CuaS1FormsError::invalidModel("Package entry " + shown(copy).string() +
                                                    " leads through more than " + std::to_string(longestChain) +
                                                    " symbolic links");
            const fs::path target = fs::read_symlink(current);
            fs::path next = target.is_absolute() ? target : current.parent_path() / target;
            if (next.filename().empty()) next = next.parent_path();  // "folder/"
            current = next.filename() == "." || next.filename() == ".."
                          ? fs::weakly_canonical(next)
                          : fs::weakly_canonical(next.parent_path()) / next.filename();
        }
        return fs::canonical(current);
    }

    void count(const fs::path& copy, std::uintmax_t entries, std::uintmax_t bytes) {
        entries_ += entries;
        if (entries_ > CuaS1FormsPackage::copyEntryBudget)
            throw CuaS1FormsError::invalidModel("Package copy stopped at " + shown(copy).string() + ": more than " +
                                                std::to_string(CuaS1FormsPackage::copyEntryBudget) +
                                                " entries, far more than a model package holds");
        if (bytes > CuaS1FormsPackage::copyByteBudget - bytes_) overBytes(copy);
        bytes_ += bytes;
    }

    fs::path root_;
    fs::path destination_;
    std::map<fs::path, fs::path> copies_;  // resolved source → its copy
    std::set<fs::path> ancestors_;
    std::uintmax_t entries_ = 0;
    std::uintmax_t bytes_ = 0;
};

}  // namespace

CuaS1FormsPackage CuaS1FormsPackage::prepare(const fs::path& package) {
    const fs::path resolved = fs::weakly_canonical(package);
    std::error_code error;
    fs::recursive_directory_iterator entries(resolved, fs::directory_options::none, error);
    if (error) return {resolved, std::nullopt};
    bool holdsLink = false;
    for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        if (error) throw fs::filesystem_error("Cannot read the model package", resolved, error);
        if (entries->is_symlink()) {
            holdsLink = true;
            break;
        }
    }
    if (error) throw fs::filesystem_error("Cannot read the model package", resolved, error);
    if (!holdsLink) return {resolved, std::nullopt};

    const fs::path temporary = platform::temporaryDirectory() / platform::uuidString();
    fs::path name = package.filename();
    if (name.empty()) name = package.parent_path().filename();  // "Model.mlpackage/"
    const fs::path destination = temporary / name;
    fs::create_directories(temporary);
    try {
        CuaPackageCopier(resolved, destination).copy();
    } catch (...) {
        fs::remove_all(temporary, error);
        throw;
    }
    return {destination, temporary};
}

void CuaS1FormsPackage::cleanup() const {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    fs::remove_all(*temporaryDirectory, ignored);
}

}  // namespace vocalith

// The cache side of a load recovery: fresh copies are fetched while the cached files stay on disk,
// and the cached files go only once the fresh ones are complete.
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "platform/host/FileDescriptor.hpp"
#include "platform/host/Random.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace vocalith {

namespace fs = std::filesystem;

namespace {

constexpr const char* replacementFolderName = ".vocalith-replacement";
constexpr const char* setAsideFolderName = ".vocalith-set-aside";

bool recoveryEntryExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Removes `from` and then its parents while they are empty folders, never above `top`; nothing
// when `from` does not lie inside `top`.
void pruneEmptyRecoveryFolders(const fs::path& from, const fs::path& top) {
    const fs::path relative = from.lexically_normal().lexically_relative(top.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return;
    fs::path folder = from;
    for (const auto& piece : relative) {
        if (piece != ".") {
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(folder, ec);
            if (fs::exists(status)) {
                if (!fs::is_directory(status) || !fs::is_empty(folder, ec) || ec) return;
                fs::remove(folder, ec);
                if (ec) return;
            }
        }
        folder = folder.parent_path();
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(top, ec)) && fs::is_empty(top, ec) && !ec) fs::remove(top, ec);
}

// A name's entry and the companions of an unfinished transfer of it.
std::vector<std::string> recoveryEntryGroup(const std::string& name) {
    return {name, name + ".partial", name + ".partial.etag"};
}

struct SetAsidePlaces {
    fs::path folder;   // the repository folder
    fs::path holding;  // where its entries wait
    fs::path root;     // the set-aside folder of the models directory

    SetAsidePlaces(const fs::path& directory, const std::string& folderName)
        : folder(directory / folderName),
          holding(directory / setAsideFolderName / folderName),
          root(directory / setAsideFolderName) {}

    // The entry's place in the folder and in the holding folder, or nothing (logged) when the name
    // would lead out of the folder, also through a link planted in it.
    std::optional<std::pair<fs::path, fs::path>> places(const std::string& entry) const {
        const auto inFolder = ModelCache::containedPath(folder, entry);
        const auto inHolding = ModelCache::containedPath(holding, entry);
        if (!inFolder || !inHolding || !ModelCache::isPhysicallyInside(folder, *inFolder)) {
            ModelCache::logger().warning("Leaving " + (folder / entry).string() +
                                         " alone: path leaves the cache folder");
            return std::nullopt;
        }
        return std::make_pair(*inFolder, *inHolding);
    }

    void prune(const std::vector<std::string>& names) const {
        for (const auto& name : names)
            for (const auto& entry : recoveryEntryGroup(name))
                if (const auto held = ModelCache::containedPath(holding, entry))
                    pruneEmptyRecoveryFolders(held->parent_path(), root);
    }
};

// Moves the held entry back to its place, removing what stands there. Logged either way.
void putBackEntry(const fs::path& target, const fs::path& held) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (!ec) fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::rename(held, target, ec);
    if (ec) {
        ModelCache::logger().warning("Failed to put back " + target.string() + " (kept at " + held.string() +
                                     "): " + ec.message());
        return;
    }
    ModelCache::logger().info("Put back " + target.string());
}

void discardHeldEntry(const fs::path& target, const fs::path& held) {
    std::error_code ec;
    fs::remove_all(held, ec);
    if (ec) {
        ModelCache::logger().warning("Failed to delete " + held.string() + ": " + ec.message());
        return;
    }
    ModelCache::logger().info("Deleted corrupted cache entry at " + target.string());
}

// Calls `act(place, held)` for each entry of `names` that is held aside, then drops the folders it
// emptied.
template <typename Act>
void forEachHeld(const SetAsidePlaces& at, const std::vector<std::string>& names, Act act) {
    for (const auto& name : names)
        for (const auto& entry : recoveryEntryGroup(name))
            if (const auto places = at.places(entry); places && recoveryEntryExists(places->second))
                act(places->first, places->second);
    at.prune(names);
}

struct InstalledFolderMoves {
    std::mutex lock;
    std::shared_ptr<const ModelCache::FolderMoves> moves;
};

InstalledFolderMoves& installedFolderMoves() {
    static InstalledFolderMoves installed;
    return installed;
}

std::shared_ptr<const ModelCache::FolderMoves> folderMoves() {
    InstalledFolderMoves& installed = installedFolderMoves();
    std::lock_guard guard(installed.lock);
    return installed.moves;
}

// A folder moved by rename, as the file system (or the moves installed for it) allows.
void moveFolder(const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (const auto moves = folderMoves(); moves && moves->rename) {
        ec = moves->rename(from, to);
        return;
    }
    fs::rename(from, to, ec);
}

// Two folders exchanged in one step: 0, or the error (EINVAL where the file system has no exchange).
int exchangeFolders(const fs::path& a, const fs::path& b) {
    if (const auto moves = folderMoves(); moves && moves->exchange) return moves->exchange(a, b);
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Where the cached folder waits while a swap without exchange puts the replacement in its place.
fs::path steppedAside(const fs::path& replacement) { return replacement.string() + ".old"; }

}  // namespace

fs::path ModelCache::replacementDirectory(const fs::path& directory) { return directory / replacementFolderName; }

void ModelCache::replaceFolder(const fs::path& folder, const fs::path& replacement) {
    if (!recoveryEntryExists(folder)) {
        fs::create_directories(folder.parent_path());
        std::error_code ec;
        moveFolder(replacement, folder, ec);
        if (ec) throw fs::filesystem_error("cannot put folder in place", replacement, folder, ec);
        logger().info("Put the fresh download in place at " + folder.string());
        return;
    }
    if (const int error = exchangeFolders(replacement, folder); error != 0) {
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EXDEV)
            throw fs::filesystem_error("cannot replace folder", folder, replacement,
                                       std::error_code(error, std::generic_category()));
        // A file system that cannot exchange: the old folder steps aside for the moment of the swap.
        // A stop between the two renames leaves no folder: settleReplacement mends that at the next start.
        const fs::path old = steppedAside(replacement);
        std::error_code ec;
        fs::remove_all(old, ec);
        moveFolder(folder, old, ec);
        if (ec) throw fs::filesystem_error("cannot replace folder", folder, old, ec);
        moveFolder(replacement, folder, ec);
        if (ec) {
            std::error_code ignored;
            moveFolder(old, folder, ignored);
            throw fs::filesystem_error("cannot replace folder", folder, replacement, ec);
        }
        fs::remove_all(old, ec);
    } else {
        // The replacement's place now holds the old folder.
        std::error_code ec;
        fs::remove_all(replacement, ec);
    }
    logger().info("Replaced corrupted cache at " + folder.string() + " with the fresh download");
}

std::error_code ModelCache::folderMoveError(const fs::path& folder, const fs::path& replacement) {
    std::error_code ec;
    if (!recoveryEntryExists(folder)) return ec;
    const fs::path old = steppedAside(replacement);
    fs::remove_all(old, ec);
    if (!ec) fs::create_directories(old.parent_path(), ec);
    if (ec) return ec;
    moveFolder(folder, old, ec);
    if (ec) return ec;
    moveFolder(old, folder, ec);
    if (ec)
        logger().warning("Failed to put " + folder.string() + " back in place (kept at " + old.string() +
                         "): " + ec.message());
    return ec;
}

void ModelCache::discardReplacement(const fs::path& directory, const fs::path& replacement) {
    const fs::path top = replacementDirectory(directory);
    for (const fs::path& path : {replacement, steppedAside(replacement)}) {
        const fs::path relative = path.lexically_normal().lexically_relative(top.lexically_normal());
        if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
        std::error_code ec;
        if (!recoveryEntryExists(path)) continue;
        fs::remove_all(path, ec);
        if (ec) logger().warning("Failed to delete " + path.string() + ": " + ec.message());
    }
    pruneEmptyRecoveryFolders(replacement.parent_path(), top);
}

void ModelCache::installFolderMoves(FolderMoves moves) {
    InstalledFolderMoves& installed = installedFolderMoves();
    std::lock_guard guard(installed.lock);
    installed.moves = moves.rename || moves.exchange ? std::make_shared<const FolderMoves>(std::move(moves)) : nullptr;
}

bool ModelCache::settleReplacement(const fs::path& folder, const fs::path& replacement,
                                   const std::function<bool(const fs::path&)>& complete) {
    if (recoveryEntryExists(folder)) return false;
    const fs::path old = steppedAside(replacement);
    bool whole = false;
    try {
        whole = recoveryEntryExists(replacement) && complete(replacement);
    } catch (const std::exception&) {}
    const fs::path& from = whole ? replacement : old;
    if (!recoveryEntryExists(from)) return false;
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (!ec) moveFolder(from, folder, ec);
    if (ec) {
        logger().warning("Failed to put " + from.string() + " at " + folder.string() + ": " + ec.message());
        return false;
    }
    logger().info(std::string(whole ? "Put the fresh download" : "Put the cached folder") + " back in place at " +
                  folder.string() + " after a replacement that did not finish");
    return whole;
}

std::error_code ModelCache::writeError(const fs::path& folder, int fault) {
    // A name of its own, made afresh: nothing planted there (a link, a pipe) is ever opened.
    const fs::path probe = folder / (".vocalith-write-probe-" + platform::uuidString());
    int error = 0;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno;
    } else {
        const char byte = '\n';
        error = fault != 0 ? fault : platform::writeAll(fd, &byte, 1);
        if (::close(fd) != 0 && error == 0) error = errno;
        ::unlink(probe.c_str());
    }
    return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

void ModelCache::setAside(const fs::path& directory, const std::string& folderName,
                          const std::vector<std::string>& names) {
    const SetAsidePlaces at(directory, folderName);
    std::vector<std::pair<fs::path, fs::path>> moved;
    try {
        for (const auto& name : names) {
            for (const auto& entry : recoveryEntryGroup(name)) {
                const auto places = at.places(entry);
                if (!places || !recoveryEntryExists(places->first)) continue;
                const auto& [from, to] = *places;
                // A held copy still here was judged by settleSetAside and could not go; the
                // cache's current entry is the one to keep now.
                fs::remove_all(to);
                fs::create_directories(to.parent_path());
                fs::rename(from, to);
                moved.emplace_back(from, to);
            }
        }
    } catch (...) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) putBackEntry(it->first, it->second);
        at.prune(names);
        throw;
    }
    for (const auto& [from, to] : moved)
        logger().info("Set aside " + from.string() + " until its fresh copy is fetched");
}

void ModelCache::putBack(const fs::path& directory, const std::string& folderName,
                         const std::vector<std::string>& names) {
    forEachHeld(SetAsidePlaces(directory, folderName), names, putBackEntry);
}

void ModelCache::discardSetAside(const fs::path& directory, const std::string& folderName,
                                 const std::vector<std::string>& names) {
    forEachHeld(SetAsidePlaces(directory, folderName), names, discardHeldEntry);
}

void ModelCache::settleSetAside(const fs::path& directory, const std::string& folderName,
                                const std::vector<std::string>& names) {
    const SetAsidePlaces at(directory, folderName);
    if (!recoveryEntryExists(at.holding)) return;
    for (const auto& name : names) {
        bool held = false;
        for (const auto& entry : recoveryEntryGroup(name))
            if (const auto inHolding = containedPath(at.holding, entry)) held = held || recoveryEntryExists(*inHolding);
        if (!held) continue;
        bool complete = false;
        try {
            complete = incompleteFiles(at.folder, {name}).empty();
        } catch (const std::exception&) {}
        logger().info(std::string(complete ? "Dropping" : "Putting back") + " the copy of " + name +
                      " set aside by a recovery that did not finish");
        if (complete)
            discardSetAside(directory, folderName, {name});
        else
            putBack(directory, folderName, {name});
    }
}

}  // namespace vocalith

#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/host/MappedFile.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vocalith {
namespace fs = std::filesystem;

namespace {

// A program's text: a few megabytes, its weights being in files of their own. A larger "model.mil"
// is no current program and is not mapped.
constexpr std::uintmax_t modelProgramBytes = std::uintmax_t{256} << 20;

std::string migrationDescribe(const std::exception& error) { return error.what(); }

bool migrationExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path migrationBackup(const fs::path& folder, const std::string& name) {
    return folder / (name + std::string(KokoroAneModelCompatibility::backupSuffix));
}

std::string migrationJoined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// A bundle, a link or a stray file, removed as it is (a link is not followed).
void migrationRemove(const fs::path& path) { fs::remove_all(path); }

[[noreturn]] void migrationRaise(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// How often a repair waiting for another looks again: a blocking flock could not be cancelled.
constexpr auto kMigrationLockRetry = std::chrono::milliseconds(20);
// Lock files found replaced after locking before the repair gives up; each needs another process
// clearing the folder meanwhile.
constexpr int kMigrationLockAttempts = 8;

}  // namespace

// Holds a pack folder against every other repair or fill-in of it, in this process or another (flock
// locks belong to the open file, so two holders in one process exclude each other too). The lock file
// is opened without following a link and must be a regular file: nothing planted at its name can
// turn the lock, or a file it would create, elsewhere.
class KokoroAneModelCacheMigrationCoordinator::FolderLock {
public:
    // Holds nothing, and makes nothing, when the folder does not exist. A folder this process may not
    // write (a cache made before the lock existed, a pack provisioned read-only) holds nothing
    // either, and keeps the error for when the folder turns out to need a repair.
    FolderLock(const fs::path& folder, const std::stop_token& stop) {
        const fs::path file = folder / KokoroAneModelCompatibility::lockFileName;
        for (int attempt = 1;; ++attempt) {
            const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (directory < 0) {
                if (errno == ENOENT || errno == ENOTDIR) return;
                migrationRaise("cannot open the pack folder", folder, errno);
            }
            const int descriptor = ::openat(directory, std::string(KokoroAneModelCompatibility::lockFileName).c_str(),
                                            O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
            const int openError = errno;
            ::close(directory);
            if (descriptor < 0 && (openError == EACCES || openError == EROFS)) {
                unwritable_ = openError;
                file_ = file;
                return;
            }
            if (descriptor < 0) migrationRaise("cannot open the pack folder lock", file, openError);
            struct stat opened {};
            if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
                ::close(descriptor);
                migrationRaise("the pack folder lock is not a regular file", file, EINVAL);
            }
            try {
                wait(descriptor, file, stop);
            } catch (...) {
                ::close(descriptor);
                throw;
            }
            // A lock file removed or replaced while this one waited (the folder cleared and made
            // again) would exclude nobody.
            struct stat named {};
            if (::lstat(file.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
                descriptor_ = descriptor;
                return;
            }
            ::close(descriptor);
            if (attempt == kMigrationLockAttempts)
                migrationRaise("the pack folder lock keeps being replaced", file, EAGAIN);
        }
    }
    ~FolderLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return descriptor_ >= 0; }
    // Whether the folder exists but its lock could not be made for want of permission.
    bool unwritable() const { return unwritable_ != 0; }
    [[noreturn]] void raiseUnwritable() const {
        migrationRaise("cannot open the pack folder lock", file_, unwritable_);
    }
    // A folder this process may not write that lacks files: what is missing is what its owner must
    // provide, not the lock.
    [[noreturn]] void raiseIncomplete(const std::vector<std::string>& missing) const {
        std::string what = "the pack folder cannot be written and lacks";
        for (std::size_t i = 0; i < missing.size(); ++i) what += (i == 0 ? " " : ", ") + missing[i];
        throw fs::filesystem_error(what, file_.parent_path(), std::error_code(unwritable_, std::generic_category()));
    }

private:
    static void wait(int descriptor, const fs::path& file, const std::stop_token& stop) {
        while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) migrationRaise("cannot lock the pack folder", file, errno);
            platform::sleepFor(kMigrationLockRetry, stop);
        }
    }

    int descriptor_ = -1;
    int unwritable_ = 0;
    fs::path file_;
};

void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
}

namespace KokoroAneModelCompatibility {

std::string_view flexibleShapeAttribute() {
    static const std::string marker = "[FlexibleShapeInformation =";
    return marker;
}

bool isCurrent(const fs::path& bundle) {
    try {
        // A fetch cut short leaves a marked program beside missing or partial files: such a bundle
        // must never pass for the replacement of its backup.
        if (!ModelCache::incompleteFiles(bundle.parent_path(), {bundle.filename().string()}).empty()) return false;
        const platform::MappedFile program(bundle / "model.mil", modelProgramBytes);
        return program.text().find(flexibleShapeAttribute()) != std::string_view::npos;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> existingBundlesRequiringMigration(const fs::path& folder,
                                                           const std::set<std::string>& modelNames) {
    std::vector<std::string> names;
    for (const std::string& name : modelNames)
        if (migrationExists(folder / name) && !isCurrent(folder / name)) names.push_back(name);
    return names;
}

}  // namespace KokoroAneModelCompatibility

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator()
    : logger_("KokoroAneModelCacheMigration") {}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    static KokoroAneModelCacheMigrationCoordinator coordinator;
    return coordinator;
}

void KokoroAneModelCacheMigrationCoordinator::setFetch(Fetch fetch) {
    std::lock_guard guard(lock_);
    fetch_ = std::move(fetch);
}

KokoroAneModelCacheMigrationCoordinator::Fetch KokoroAneModelCacheMigrationCoordinator::fetch() {
    {
        std::lock_guard guard(lock_);
        if (fetch_) return fetch_;
    }
    return [](Repo repo, const fs::path& modelsDirectory, const DownloadProgressHandler& progressHandler,
              std::stop_token stop) {
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                           std::nullopt, stop);
    };
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler,
                                                             std::stop_token stop) {
    const FolderLock folderLock(repoDirectory, stop);
    repairHolding(folderLock, repo, modelsDirectory, repoDirectory, progressHandler, stop);
}

KokoroAneModelCacheMigrationCoordinator::PackOutcome KokoroAneModelCacheMigrationCoordinator::ensurePack(
    Repo repo, const fs::path& modelsDirectory, const fs::path& repoDirectory,
    const std::set<std::string>& requiredFiles, const std::function<void()>& announce,
    const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    std::optional<FolderLock> folderLock;
    folderLock.emplace(repoDirectory, stop);
    if (!folderLock->held() && !folderLock->unwritable()) {
        // A pack never fetched: its folder is made so that the fetch can be held like any other.
        if (ModelHub::offlineMode())
            throw DownloadError::networkDisabled("download(" + std::string(folderName(repo)) + ")");
        fs::create_directories(repoDirectory);
        folderLock.emplace(repoDirectory, stop);
        if (!folderLock->held() && !folderLock->unwritable())
            migrationRaise("the pack folder vanished once made", repoDirectory, ENOENT);
    }
    repairHolding(*folderLock, repo, modelsDirectory, repoDirectory, progressHandler, stop);
    // Judged only now, under the lock: a fill-in that waited for another finds the pack it left.
    const auto missing = ModelCache::incompleteFiles(repoDirectory, requiredFiles);
    if (missing.empty()) return PackOutcome::found;
    if (folderLock->unwritable()) folderLock->raiseIncomplete(missing);
    if (announce) announce();
    fetch()(repo, modelsDirectory, progressHandler, stop);
    return PackOutcome::fetched;
}

void KokoroAneModelCacheMigrationCoordinator::fillHolding(
    const fs::path& folder, const std::function<std::vector<std::string>()>& missing,
    const std::function<void(const std::vector<std::string>&)>& fill, std::stop_token stop) {
    std::optional<FolderLock> folderLock;
    folderLock.emplace(folder, stop);
    if (!folderLock->held() && !folderLock->unwritable()) {
        fs::create_directories(folder);
        folderLock.emplace(folder, stop);
        if (!folderLock->held() && !folderLock->unwritable())
            migrationRaise("the pack folder vanished once made", folder, ENOENT);
    }
    const std::vector<std::string> lacking = missing();
    if (lacking.empty()) return;
    if (folderLock->unwritable()) folderLock->raiseIncomplete(lacking);
    fill(lacking);
}

void KokoroAneModelCacheMigrationCoordinator::repairHolding(const FolderLock& folderLock, Repo repo,
                                                            const fs::path& modelsDirectory,
                                                            const fs::path& repoDirectory,
                                                            const DownloadProgressHandler& progressHandler,
                                                            std::stop_token stop) {
    const std::set<std::string>& names = ModelNames::KokoroAne::requiredCoreMLModels();
    if (folderLock.unwritable()) {
        // Nothing is written where nothing needs repair: the folder is judged as it stands.
        bool backups = false;
        for (const std::string& name : names)
            backups = backups || migrationExists(migrationBackup(repoDirectory, name));
        if (!backups && KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names).empty())
            return;
        folderLock.raiseUnwritable();
    }
    if (!folderLock.held()) return;

    recoverInterruptedMigration(repoDirectory, names);
    const std::vector<std::string> legacy =
        KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names);
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                    migrationJoined(legacy));

    std::vector<std::string> moved;
    try {
        for (const std::string& name : legacy) {
            moveWithoutReplacing(repoDirectory / name, migrationBackup(repoDirectory, name));
            moved.push_back(name);
        }
        fetch()(repo, modelsDirectory, progressHandler, stop);
        std::vector<std::string> stale;
        for (const std::string& name : moved)
            if (!KokoroAneModelCompatibility::isCurrent(repoDirectory / name)) stale.push_back(name);
        if (!stale.empty())
            throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                                 migrationJoined(stale));
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }

    for (const std::string& name : moved) {
        try {
            migrationRemove(migrationBackup(repoDirectory, name));
        } catch (const std::exception& error) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " +
                            migrationBackup(repoDirectory, name).string() + ": " + migrationDescribe(error));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const std::set<std::string>& names) {
    for (const std::string& name : names) {
        const fs::path bundle = folder / name;
        const fs::path backup = migrationBackup(folder, name);
        if (!migrationExists(backup)) continue;
        if (KokoroAneModelCompatibility::isCurrent(bundle)) {
            try {
                migrationRemove(backup);
            } catch (const std::exception& error) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                migrationDescribe(error));
            }
            continue;
        }
        if (migrationExists(bundle)) migrationRemove(bundle);
        moveWithoutReplacing(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved, const fs::path& folder) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const fs::path bundle = folder / *it;
        const fs::path backup = migrationBackup(folder, *it);
        try {
            if (migrationExists(bundle)) migrationRemove(bundle);
        } catch (const std::exception& error) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                          migrationDescribe(error));
            continue;
        }
        try {
            if (migrationExists(backup)) moveWithoutReplacing(backup, bundle);
        } catch (const std::exception& error) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                          migrationDescribe(error));
        }
    }
}

}  // namespace vocalith

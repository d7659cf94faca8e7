#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "platform/host/MappedFile.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

namespace vocalith {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
        const platform::MappedFile program(bundle / "model.mil");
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

std::shared_ptr<std::mutex> KokoroAneModelCacheMigrationCoordinator::folderLock(const fs::path& folder) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(folder, ec);
    if (ec) key = folder.lexically_normal();
    std::lock_guard guard(lock_);
    for (auto it = folderLocks_.begin(); it != folderLocks_.end();)
        it = it->second.expired() ? folderLocks_.erase(it) : std::next(it);
    std::shared_ptr<std::mutex> held = folderLocks_[key].lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        folderLocks_[key] = held;
    }
    return held;
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler,
                                                             std::stop_token stop) {
    const std::shared_ptr<std::mutex> folderMutex = folderLock(repoDirectory);
    std::lock_guard repairGuard(*folderMutex);
    const std::set<std::string>& names = ModelNames::KokoroAne::requiredCoreMLModels();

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
        Fetch fetch;
        {
            std::lock_guard guard(lock_);
            fetch = fetch_;
        }
        if (fetch)
            fetch(repo, modelsDirectory, progressHandler, stop);
        else
            ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaults(), progressHandler,
                               std::nullopt, stop);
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
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " + migrationDescribe(error));
            continue;
        }
        try {
            if (migrationExists(backup)) moveWithoutReplacing(backup, bundle);
        } catch (const std::exception& error) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " + migrationDescribe(error));
        }
    }
}

}  // namespace vocalith

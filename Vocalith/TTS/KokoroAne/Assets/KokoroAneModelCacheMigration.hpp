#pragma once
// Cached legacy stage bundles whose compiled program carries no flexible-shape metadata are
// replaced before a pack is used: each such bundle is moved aside to a backup, the pack is fetched
// again, the new bundles are checked, and only then are the backups deleted. A failure puts the
// old bundles back; a repair cut short by the end of the process is taken up by the next one.
// Repairs and fill-ins of one pack folder take turns across processes (other app instances, tools
// sharing the cache) through an advisory lock on a file in the folder.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

namespace KokoroAneModelCompatibility {

// The 27 bytes "[FlexibleShapeInformation =" that a current "model.mil" holds somewhere.
std::string_view flexibleShapeAttribute();
inline constexpr std::string_view backupSuffix = ".pre-flexible-shape-migration";
// The file in a pack folder whose lock a repair or a fill-in holds; made by the first and left there.
inline constexpr std::string_view lockFileName = ".flexible-shape-migration.lock";

// Whether the bundle is complete as the model cache judges it (its "coremldata.bin" there, no
// ".partial" piece) and its "model.mil" can be read (a regular file, mapped) and holds the marker.
bool isCurrent(const std::filesystem::path& bundle);
// The names, ascending, whose bundle exists in the folder and is not current.
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                           const std::set<std::string>& modelNames);

}  // namespace KokoroAneModelCompatibility

class KokoroAneModelCacheMigrationCoordinator {
public:
    // Fetches the pack's missing files into the models folder; ModelHub::download by default.
    using Fetch = std::function<void(Repo repo, const std::filesystem::path& modelsDirectory,
                                     const DownloadProgressHandler& progressHandler, std::stop_token stop)>;

    static KokoroAneModelCacheMigrationCoordinator& shared();

    // Recovers an interrupted migration, then replaces every bundle of the seven that is not
    // current. Whole repairs and fill-ins of one pack folder (their fetches included) run one at a
    // time, in this process and across processes; other folders go on meanwhile. A missing folder
    // holds nothing to repair and is left missing. On failure the old bundles are back as far as
    // the rollback could put them back, and the error is the move's, the fetch's,
    // KokoroAneError::downloadFailed ("Replacement bundles still lack FlexibleShapeInformation: …"),
    // a filesystem_error when the folder's lock file cannot be opened as a regular file or locked, or
    // CancellationError when `stop` is requested while another repair or fill-in holds the folder. A
    // folder where the lock cannot be made for want of permission (EACCES, EROFS) is judged as it
    // stands, without the lock: nothing to recover or migrate returns with nothing written, anything
    // else fails with that error.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {},
                        std::stop_token stop = {});

    enum class PackOutcome { found, fetched };

    // Makes the pack whole: the repair of repairIfNeeded and then, within the same hold of the
    // folder's lock, the fetch of the pack (after `announce`) unless every one of `requiredFiles` is
    // complete as the model cache judges it. Fill-ins of one folder thus never overlap each other or
    // a repair, in this process or across processes, and one that waited finds what the other left.
    // A missing folder is made first so that it can be held; offline it is refused, with nothing
    // made, as the blocked download of the pack. A folder whose lock cannot be made for want of
    // permission is judged as it stands: a whole pack is found with nothing written, anything else
    // fails as repairIfNeeded does. Errors are those of repairIfNeeded and the fetch's.
    PackOutcome ensurePack(Repo repo, const std::filesystem::path& modelsDirectory,
                           const std::filesystem::path& repoDirectory, const std::set<std::string>& requiredFiles,
                           const std::function<void()>& announce = {},
                           const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Fills a folder that several downloads share (the kokoro folder of the G2P assets) holding its
    // lock as ensurePack does, so that fill-ins of it never overlap, in this process or across
    // processes. `missing` judges under the hold what is still to fetch (one that waited finds what
    // the other left) and `fill` fetches it. A missing folder is made first. A folder whose lock
    // cannot be made for want of permission is judged as it stands: with nothing missing it returns,
    // else it fails naming what is missing.
    void fillHolding(const std::filesystem::path& folder, const std::function<std::vector<std::string>()>& missing,
                     const std::function<void(const std::vector<std::string>&)>& fill, std::stop_token stop = {});

    // For tests (the repair's fetch and the fill-in's alike); an empty function restores
    // ModelHub::download.
    void setFetch(Fetch fetch);

    const AppLogger& logger() const { return logger_; }

private:
    class FolderLock;

    KokoroAneModelCacheMigrationCoordinator();
    Fetch fetch();
    void repairHolding(const FolderLock& folderLock, Repo repo, const std::filesystem::path& modelsDirectory,
                       const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler,
                       std::stop_token stop);
    void recoverInterruptedMigration(const std::filesystem::path& folder, const std::set<std::string>& names);
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder);

    AppLogger logger_;
    std::mutex lock_;  // guards fetch_
    Fetch fetch_;
};

// Moves `from` to `to` without ever replacing what is at `to`. Throws std::filesystem::filesystem_error.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vocalith

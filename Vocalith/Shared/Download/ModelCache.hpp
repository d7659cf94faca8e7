#pragma once
// The model cache on disk: the revision marker that ties a repository folder to the revision it
// was fetched at, presence and completeness tests, the diagnosis of short files, purging, folder
// creation that clears files standing in the way, and the adoption of marker-less folders by
// content digest. Stateless, synchronous file-system work; two downloads into one folder must
// not overlap.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace vocalith {

// A file error of the platform's Cocoa domain, with the path it concerns.
class CocoaFileError : public DomainError {
public:
    static constexpr long noSuchFile = 4;
    static constexpr long fileReadCorruptFile = 259;
    static constexpr long fileReadNoSuchFile = 260;

    CocoaFileError(long code, std::filesystem::path filePath, std::string message);
    const std::filesystem::path& filePath() const { return filePath_; }

private:
    std::filesystem::path filePath_;
};

class ModelCache {
public:
    static constexpr const char* revisionMarkerName = ".vocalith-revision";
    // A marker holds one revision: a branch, tag or 40-digit commit name of a few dozen bytes.
    static constexpr std::uintmax_t maxRevisionMarkerBytes = 1024;

    // What a marker-less folder holds, as folder-relative paths: compiled bundles (not looked
    // into; "" is the folder itself when it is a bundle) and every other regular file except
    // ".partial" and ".partial.etag" files.
    struct LegacyContents {
        std::set<std::string> bundles;
        std::set<std::string> files;
        friend bool operator==(const LegacyContents&, const LegacyContents&) = default;
    };

    // Whether the folder was fetched at this revision: its marker says so, or it has no readable
    // marker and the revision is "main".
    static bool isRevisionCurrent(const std::filesystem::path& folder, const std::string& revision);
    // Keeps a current folder (creating it when absent); empties a stale one and marks it with the
    // revision unless that is "main".
    static void prepareForDownload(const std::filesystem::path& folder, const std::string& revision);

    static std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                                  const std::set<std::string>& models);
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                                    const std::set<std::string>& requiredFiles);
    // DownloadError::modelNotFound with the first missing name in ascending order.
    static void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models);
    // CocoaFileError (noSuchFile or fileReadCorruptFile) unless `bundle` is a folder holding
    // "coremldata.bin".
    static void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);
    // "<path> (<local>/<listed> bytes)" for every listed file shorter on disk than listed, sorted.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& subPath = std::nullopt);
    // Never fail; what cannot be removed is logged.
    static void purgeCorruptedFiles(const std::vector<std::string>& names, const std::filesystem::path& folder);
    static void purgeCorruptedCache(const std::filesystem::path& folder);

    // A recovery lets cached files go only once their fresh copies are on disk, so that a fetch
    // that fails (hub unreachable, connection lost half-way, network switched off) leaves the cache
    // as it found it. A whole repository folder is fetched again beside it, into
    // replacementDirectory(directory), and exchanged for it; single bundles are set aside, fetched
    // into their places, and put back when the fetch fails. Both places lie in the models
    // directory under names no repository folder has.
    static std::filesystem::path replacementDirectory(const std::filesystem::path& directory);
    // Puts `replacement` (a complete fresh copy) where `folder` is, in one step where the file
    // system allows, then removes the old folder. On a failure `folder` is as it was and
    // filesystem_error is raised.
    static void replaceFolder(const std::filesystem::path& folder, const std::filesystem::path& replacement);
    // Removes a replacement that will not be used (a failed fetch, or one a stopped process left
    // behind) and the places that held only it. Never fails.
    static void discardReplacement(const std::filesystem::path& directory, const std::filesystem::path& replacement);
    // What a process stopped in the middle of replaceFolder left, settled before anything is
    // discarded: when `folder` is missing, the replacement takes its place if `complete` says it
    // is whole, else the old folder that stepped aside for the swap goes back. Whether the
    // replacement took `folder`'s place. Never fails.
    static bool settleReplacement(const std::filesystem::path& folder, const std::filesystem::path& replacement,
                                  const std::function<bool(const std::filesystem::path&)>& complete);
    // Whether replaceFolder can move `folder` out of its place: it steps aside to where the swap
    // sets it aside and comes back (a stop in between is settled as one during a swap). The error
    // when it cannot move (EXDEV for a folder on an overlay's lower layer); none when it moved or
    // is not there.
    static std::error_code folderMoveError(const std::filesystem::path& folder,
                                           const std::filesystem::path& replacement);
    // How the recovery moves whole folders: `exchange` swaps two in one step (0, or the error:
    // EINVAL where the file system has none) and `rename` moves one (the error, or none). The file
    // system's own calls unless others are installed, as a host on a file system with rules of its
    // own would (one without an exchange, an overlay's lower layer that refuses every move with
    // EXDEV), or a host that must know of each step (a test stopping its process at one). An empty
    // member keeps the file system's call; installing an empty record restores both.
    struct FolderMoves {
        std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
        std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    };
    static void installFolderMoves(FolderMoves moves);

    // Moves each name's entry of directory/folderName, with its ".partial" and ".partial.etag"
    // companions, to the same relative place in the set-aside folder. On a failure what was moved
    // goes back and filesystem_error is raised. A name that would leave the folder is skipped.
    static void setAside(const std::filesystem::path& directory, const std::string& folderName,
                         const std::vector<std::string>& names);
    // After a failed fetch: whatever the fetch left at a held entry's place is removed and the held
    // entry goes back. Never fails; what cannot go back stays set aside and is logged.
    static void putBack(const std::filesystem::path& directory, const std::string& folderName,
                        const std::vector<std::string>& names);
    // After a successful fetch: the held entries go. Never fails.
    static void discardSetAside(const std::filesystem::path& directory, const std::string& folderName,
                                const std::vector<std::string>& names);
    // Entries a stopped process left set aside: each goes back where the folder's own copy is
    // incomplete and goes where it is complete. Never fails.
    static void settleSetAside(const std::filesystem::path& directory, const std::string& folderName,
                               const std::vector<std::string>& names);

    // The error a new file's first byte meets in the folder (a read-only mount, a full disk, a used-up
    // quota, another owner's folder); none when it takes one. The probe file, a name of its own made
    // afresh, is removed again. `fault`, when not 0, stands for the byte's write error (a host that
    // must show such a folder where it cannot mount one).
    static std::error_code writeError(const std::filesystem::path& folder, int fault = 0);

    // Creates the folder, replacing regular files that stand where one of its folders belongs;
    // only inside the models folder, so nothing outside the cache is ever removed.
    static void createDirectoryRobustly(const std::filesystem::path& folder);
    static bool isMissingFile(const std::exception_ptr& error);

    // Nothing unless the folder exists, has no marker and is asked for at a revision other than
    // "main".
    static std::optional<LegacyContents> legacyCacheContents(const std::filesystem::path& folder,
                                                             const std::string& revision);
    // Keeps every legacy file whose size and digest match the listing, removes the rest (a
    // bundle as a whole) and writes the marker.
    static void adoptLegacyCache(const std::filesystem::path& folder, const std::string& revision,
                                 const std::vector<RemoteFile>& files,
                                 const std::optional<std::string>& subPath = std::nullopt);

    // `relative` joined to `folder`, or nothing when the joined, normalised path would leave the
    // folder (absolute paths, ".." components, empty paths).
    static std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder,
                                                              const std::string& relative);

    // What a forced download clears: `localFolder` (a repository's folder name) inside the models
    // `root`, never the caller's own argument, which may name any folder. A link there is removed as a
    // link. Nothing there is not an error; a failed removal throws std::filesystem::filesystem_error,
    // and a name that would leave the root throws std::invalid_argument.
    static void removeForForcedDownload(const std::filesystem::path& root, const std::string& localFolder);
    // The models root of a repository folder `target`: `target` without the segments of
    // `localFolder` when it ends with them (a two-segment name sits two levels down), else its
    // parent.
    static std::filesystem::path modelsRoot(const std::filesystem::path& target, const std::string& localFolder);

    // Whether `path`, with every link of its parent folders resolved, lies strictly inside `folder`
    // (itself resolved): the physical form of containedPath, for paths that are about to be written.
    static bool isPhysicallyInside(const std::filesystem::path& folder, const std::filesystem::path& path);

    static const AppLogger& logger();
};

}  // namespace vocalith

#pragma once
// The model hub's inner parts, shared by its listing, download and loading rooms, and the
// functions its tests call directly. Not for other callers.
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadProgress.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith::modelhub {

// Where a repository lives in the cache and which revision is wanted.
struct Location {
    std::filesystem::path folder;  // the repository folder
    std::string revision;          // the wanted revision
};
Location locate(Repo repo, const std::filesystem::path& directory);

std::optional<std::string> subPathOf(Repo repo);
// ["a", "b"]: names as the cache log lines show them.
std::string listText(const std::vector<std::string>& names);
// Published size, negative sizes counting as 0.
std::int64_t sizeOrZero(const RemoteFile& file);
void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase);
platform::net::URLSession sessionFor(const ModelHub::SessionConfiguration& configuration);
// folder/relative, or DownloadError.invalidResponse when the listed path would leave the folder,
// DownloadError.invalidArtifact when a link in the cache would lead it out.
std::filesystem::path inside(const std::filesystem::path& folder, const std::string& relative);

// ---- Listing

// The include test of a repository download's listing.
HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                      const std::vector<std::string>& patterns, bool sweepsRootMetadata);

// The files a repository download fetches: the listing under the sub-path (or the root) by the
// include rule, plus plain required files that the sub-path lacks, looked for at the root.
std::vector<RemoteFile> listRepositoryFiles(Repo repo, const std::string& revision,
                                            const std::set<std::string>& required, const HFTreeLister::Fetch& fetch,
                                            std::stop_token stop);

// Refuses (DownloadError.invalidResponse, after a warning naming it) a listing that uses one path
// both as a file and as a folder: writing it would remove a cached file to make room for a folder.
void refuseFileFolderClashes(const std::vector<RemoteFile>& files);

// The files in the order a repository download fetches them: each compiled bundle's "model.mil" and
// then its own "coremldata.bin" after every other file, the rest as listed. A bundle counts as
// complete once its "coremldata.bin" is there, so a download cut short between two files leaves
// no bundle that looks complete and is not.
std::vector<RemoteFile> inCompletionOrder(std::vector<RemoteFile> files);
// Where a file falls in that order: 0 for the files no bundle's completeness waits on, 1 for a
// compiled bundle's "model.mil", 2 for its own "coremldata.bin".
int completionRank(const std::string& path);

// The files of a sub-folder listing that lie inside it; each other one is skipped with a warning.
std::vector<RemoteFile> filesInside(std::vector<RemoteFile> files, const std::string& subdirectory);

// The download's list widened by the listed files a legacy folder holds, so adoption keeps them.
std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& files,
                                               const std::filesystem::path& folder, Repo repo,
                                               const std::string& revision, const std::optional<std::string>& subPath,
                                               bool includeRepoRootFiles, const HFTreeLister::Fetch& fetch,
                                               std::stop_token stop = {});

// ---- Loading

// After a second failed load: compares the cached files with the published sizes and logs
// which of the two conclusions holds. Never fails.
void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles);

}  // namespace vocalith::modelhub

/*
 * Small helpers that turn a repository entry into cache and hub terms, and that guard the calls
 * made by the downloads. They hold no state. The one that matters most for safe changes is the
 * path check, through which the download loops obtain every local file path before writing.
 */
#include "Vocalith/Shared/Download/ModelHubDetail.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"

#include <algorithm>

namespace vocalith::modelhub {

Location locate(Repo repo, const std::filesystem::path& directory) {
    return {directory / std::string(folderName(repo)),
            ModelRegistry::mapRevision(std::string(remotePath(repo)), std::string(revision(repo)))};
}

// Copies the text into an owned string, so the result can be captured by listing rules.
std::optional<std::string> subPathOf(Repo repo) {
    const auto s = subPath(repo);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// No names give "[]"; quotes inside a name are not escaped, so the text is for reading, not
// parsing.
std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

std::int64_t sizeOrZero(const RemoteFile& file) { return std::max<std::int64_t>(file.size, 0); }

void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

platform::net::URLSession sessionFor(const ModelHub::SessionConfiguration& configuration) {
    return configuration ? platform::net::URLSession(*configuration) : HFClient::session();
}

// The first check judges the path as text, the second where it really leads on disk; a
// harmless-looking relative path can pass the first and fail the second.
std::filesystem::path inside(const std::filesystem::path& folder, const std::string& relative) {
    auto path = ModelCache::containedPath(folder, relative);
    if (!path) throw DownloadError::invalidResponse();
    // A link planted in the cache (a bundle folder pointing elsewhere) must not carry files out.
    if (!ModelCache::isPhysicallyInside(folder, *path))
        throw DownloadError::invalidArtifact(relative, "path leaves the repository folder");
    return *path;
}

}  // namespace vocalith::modelhub

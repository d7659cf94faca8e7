/*
 * Decides which remote files a download asks for and in what order. Include rules steer
 * HFTreeLister through the tree, answering for directories as well as files, and the resulting
 * lists are then sorted, checked for clashes, trimmed to a sub-folder or widened for adoption of
 * an older cache. Patterns and listed paths are relative to the repository root, whereas the
 * legacy contents are relative to the local folder, so the adoption code converts before it
 * compares.
 */
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHubDetail.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>

namespace vocalith::modelhub {
namespace {

// True for the bundle itself and for anything beneath it, such as "A.mlpackage/Data/x"; the slash
// in the search keeps "A.mlmodelcs/x" from matching.
bool isBundlePath(const std::string& path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
           path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
}

}  // namespace

HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                      const std::vector<std::string>& patterns, bool sweepsRootMetadata) {
    // Captures copies, because the rule is returned and used after the arguments may be gone.
    return [subPath, patterns, sweepsRootMetadata](const std::string& path, bool isDirectory) {
        auto any = [&](auto test) { return std::any_of(patterns.begin(), patterns.end(), test); };
        const std::string slashed = path + "/";
        if (!subPath) {
            if (patterns.empty()) return true;
            // A directory passes when it lies within a pattern or on the way to one: for
            // "x/A.mlmodelc/", both "x" and "x/A.mlmodelc" must be opened to reach the files.
            if (isDirectory)
                return any([&](const std::string& p) { return path.starts_with(p) || p.starts_with(slashed); });
            // Patterns end in a slash, so a plain required file matches only through the equality:
            // "vocab.json" becomes "vocab.json/", the same as its pattern.
            if (any([&](const std::string& p) { return path.starts_with(p) || p == slashed; })) return true;
            return sweepsRootMetadata && (path.ends_with(".json") || path.ends_with(".txt"));
        }
        const bool underSubPath = path.starts_with(*subPath + "/");
        const bool bundle = isBundlePath(path);
        if (isDirectory) {
            // This must precede the general sub-path test, which would accept every bundle there.
            // With only "v2/A.mlmodelc/" required, "v2/B.mlmodelc" is turned away here.
            if (bundle && !patterns.empty())
                return any([&](const std::string& p) { return slashed.starts_with(p) || p.starts_with(slashed); });
            if (path == *subPath || underSubPath) return true;
            return !patterns.empty() &&
                   any([&](const std::string& p) { return path.starts_with(p) || p.starts_with(slashed); });
        }
        if (!underSubPath) return false;
        if (patterns.empty() || any([&](const std::string& p) { return path.starts_with(p); })) return true;
        // Loose metadata beside the bundles is taken without being required, but a ".bin" inside
        // an unrequired bundle is not.
        return !bundle && (path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin"));
    };
}

std::vector<RemoteFile> listRepositoryFiles(Repo repo, const std::string& revision,
                                            const std::set<std::string>& required, const HFTreeLister::Fetch& fetch,
                                            std::stop_token stop) {
    const std::string remote(remotePath(repo));
    const auto sub = subPathOf(repo);
    std::vector<std::string> patterns;
    // The closing slash makes the prefix test stop at a whole name, so "Enc" does not also pull in
    // "Enc2/weights.bin".
    for (const auto& model : required) patterns.push_back(sub ? *sub + "/" + model + "/" : model + "/");
    // For kokoro, root-level .json and .txt files come only when required. The flag has no effect
    // on a repository with a sub-path.
    const auto include = repoIncludeRule(sub, patterns, repo != Repo::kokoro);
    auto files = HFTreeLister::listTree(remote, revision, sub.value_or(""), include, fetch, stop);
    if (!sub) return files;

    // Plain files the sub-path lacks are looked for at the repository root.
    std::set<std::string> listedNames;
    // Only the last path component is compared, so "v2/vocab.json" satisfies a required
    // "vocab.json" and spares the second listing.
    for (const auto& f : files) listedNames.insert(std::filesystem::path(f.path).filename().string());
    std::set<std::string> wanted;
    for (const auto& model : required)
        if (!model.ends_with(".mlmodelc") && !model.ends_with(".mlpackage") &&
            !listedNames.contains(std::filesystem::path(model).filename().string()))
            wanted.insert(model);
    if (!wanted.empty()) {
        auto root = HFTreeLister::listTree(
            remote, revision, "",
            [&](const std::string& path, bool isDirectory) {
                return !isDirectory && wanted.contains(std::filesystem::path(path).filename().string());
            },
            fetch, stop);
        // No duplicates can arise, as a file is looked for at the root only when its name was
        // absent from the first listing.
        files.insert(files.end(), root.begin(), root.end());
    }
    return files;
}

int completionRank(const std::string& path) {
    const std::filesystem::path file(path);
    // The parent must be the bundle itself: "A.mlmodelc/coremldata.bin" ranks 2, but
    // "A.mlmodelc/part/coremldata.bin" ranks 0, since a nested file of that name does not mark the
    // bundle complete.
    if (file.parent_path().extension() != ".mlmodelc") return 0;
    if (file.filename() == "coremldata.bin") return 2;
    return file.filename() == "model.mil" ? 1 : 0;
}

std::vector<RemoteFile> inCompletionOrder(std::vector<RemoteFile> files) {
    // The sort must be stable to keep listing order within a rank. Callers that batch by rank also
    // rely on equal ranks being adjacent.
    std::stable_sort(files.begin(), files.end(), [](const RemoteFile& a, const RemoteFile& b) {
        return completionRank(a.path) < completionRank(b.path);
    });
    return files;
}

void refuseFileFolderClashes(const std::vector<RemoteFile>& files) {
    std::set<std::string> paths;
    for (const auto& f : files) paths.insert(f.path);
    for (const auto& f : files) {
        // Tests every leading folder: for "a/b/c" it looks up "a" and then "a/b". A path listed
        // twice is no clash.
        for (auto slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
            const std::string folder = f.path.substr(0, slash);
            if (!paths.contains(folder)) continue;
            ModelHub::logger().error("Listing names " + escapedForLog(folder, 200) +
                                     " both as a file and as the folder of " + escapedForLog(f.path, 200) +
                                     "; refusing it.");
            throw DownloadError::invalidResponse();
        }
    }
}

std::vector<RemoteFile> filesInside(std::vector<RemoteFile> files, const std::string& subdirectory) {
    if (subdirectory.empty()) return files;
    // With the slash, "enc2/x" is not taken as lying inside "enc".
    const std::string prefix = subdirectory + "/";
    std::erase_if(files, [&](const RemoteFile& f) {
        if (f.path.starts_with(prefix)) return false;
        ModelHub::logger().warning("Skipping " + escapedForLog(f.path, 200) + ": listed for " +
                                   escapedForLog(subdirectory, 200) + " but outside it.");
        return true;
    });
    return files;
}

std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& files,
                                               const std::filesystem::path& folder, Repo repo,
                                               const std::string& revision, const std::optional<std::string>& subPath,
                                               bool includeRepoRootFiles, const HFTreeLister::Fetch& fetch,
                                               std::stop_token stop) {
    const auto legacy = ModelCache::legacyCacheContents(folder, revision);
    // Without a legacy cache the list goes back unchanged and no further request is made.
    if (!legacy) return files;
    auto relative = [&](const std::string& path) {
        if (subPath && path.starts_with(*subPath + "/")) return path.substr(subPath->size() + 1);
        return path;
    };
    auto inBundle = [&](const std::string& rel) {
        // An empty bundle name stands for the folder itself being the bundle, so every path in it
        // belongs.
        if (legacy->bundles.contains("")) return true;
        for (const auto& b : legacy->bundles)
            if (rel == b || rel.starts_with(b + "/")) return true;
        return false;
    };
    const HFTreeLister::Include include = [&](const std::string& path, bool isDirectory) {
        const std::string rel = relative(path);
        if (!isDirectory) return legacy->files.contains(rel) || inBundle(rel);
        if (inBundle(rel) || legacy->files.contains(rel)) return true;
        // Parents of held items must pass as well: a legacy bundle "x/A.mlmodelc" is reached only
        // if directory "x" is accepted.
        for (const auto& b : legacy->bundles)
            if (b.starts_with(rel + "/")) return true;
        for (const auto& f : legacy->files)
            if (f.starts_with(rel + "/")) return true;
        return false;
    };
    const std::string remote(remotePath(repo));
    auto listed = HFTreeLister::listTree(remote, revision, subPath.value_or(""), include, fetch, stop);

    std::set<std::string> explained;
    for (const auto& f : files) explained.insert(relative(f.path));
    for (const auto& f : listed) explained.insert(relative(f.path));
    std::set<std::string> unexplained;
    // Names containing a slash are left out, as the root search below compares whole paths and
    // accepts no directory.
    for (const auto& f : legacy->files)
        if (f.find('/') == std::string::npos && !explained.contains(f)) unexplained.insert(f);
    if (includeRepoRootFiles && subPath && !unexplained.empty()) {
        auto root = HFTreeLister::listTree(
            remote, revision, "",
            [&](const std::string& path, bool isDirectory) { return !isDirectory && unexplained.contains(path); },
            fetch, stop);
        listed.insert(listed.end(), root.begin(), root.end());
    }

    // The wanted files come first in their given order, and a listed file is added only if its
    // path is new.
    std::vector<RemoteFile> result = files;
    std::set<std::string> paths;
    for (const auto& f : files) paths.insert(f.path);
    for (auto& f : listed)
        if (paths.insert(f.path).second) result.push_back(std::move(f));
    return result;
}

}  // namespace vocalith::modelhub

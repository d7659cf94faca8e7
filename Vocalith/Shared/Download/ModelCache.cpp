/*
 * Keeps a folder of downloaded model files tied to one repository revision and decides what in it
 * may stay. A small marker file names the revision, and its absence stands for "main"; preparing a
 * folder and adopting an older one both rest on that rule. adoptLegacyCache has to run before
 * prepareForDownload, which would otherwise wipe an unmarked folder for a revision other than
 * "main". The remaining functions mainly report missing, partial or too small files and clear away
 * damaged ones.
 */
#include "Vocalith/Shared/Download/ModelCache.hpp"

#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/crypto/Digest.hpp"
#include "platform/host/BoundedFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace vocalith {

namespace fs = std::filesystem;

// Fixes the domain to the Cocoa one and sets no underlying error, so isMissingFile can tell from
// the code alone whether the file was absent.
CocoaFileError::CocoaFileError(long code, fs::path filePath, std::string message)
    : DomainError(cocoaDomain, code, nullptr, std::move(message)), filePath_(std::move(filePath)) {}

namespace {

constexpr const char* mainRevision = "main";

// None when there is no marker. A marker that cannot be read as a small regular file (a pipe, a
// device, a link to one, a huge file) names no revision: an empty one, which matches none, so the
// folder is fetched again instead of the start hanging or reading without end.
std::optional<std::string> readMarker(const fs::path& folder) {
    const fs::path marker = folder / ModelCache::revisionMarkerName;
    try {
        return platform::readBoundedFile(marker, ModelCache::maxRevisionMarkerBytes);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::string();
    }
}

[[noreturn]] void raise(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Written beside the marker and renamed over it, so that a reader sees the old or the new one.
void writeRevisionMarker(const fs::path& folder, const std::string& revision) {
    // Process id and counter keep two writers, in one process or in several, from sharing a
    // temporary file.
    static std::atomic<unsigned> counter{0};
    const fs::path marker = folder / ModelCache::revisionMarkerName;
    const fs::path temporary = folder / (std::string(ModelCache::revisionMarkerName) + ".tmp-" +
                                         std::to_string(::getpid()) + "-" + std::to_string(counter++));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) raise("cannot write revision marker", temporary, errno ? errno : EIO);
        out << revision << '\n';
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            raise("cannot write revision marker", temporary, EIO);
        }
    }
    std::error_code ec;
    // The stream was closed at the end of its scope, so the file is complete before it takes the
    // marker's name.
    fs::rename(temporary, marker, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot write revision marker", marker, ec);
    }
}

// Compares whole components, not characters: "/m/ab" is not within "/m/a". Nothing is resolved
// here, so callers pass paths whose links are already followed. With strictly set, the root itself
// does not count as inside.
bool isWithin(const fs::path& root, const fs::path& path, bool strictly) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    while (p != path.end() && p->empty()) ++p;
    return !strictly || p != path.end();
}

// Where the path really is: its parent with every symbolic link resolved, then its own name, so
// that a link at the end is the link itself (removing it removes only the link).
fs::path physicalPath(const fs::path& path) {
    // If "/m/link" points to "/data", "/m/link/x" becomes "/data/x", while "/m/link" stays as it
    // is.
    const fs::path absolute = fs::absolute(path).lexically_normal();
    if (!absolute.has_relative_path()) return absolute;
    fs::path normal = absolute;
    if (!normal.has_filename()) normal = normal.parent_path();
    return fs::weakly_canonical(normal.parent_path()) / normal.filename();
}

// With the sub-path "int8", "int8/a.bin" becomes "a.bin", while "int80/a.bin" stays whole because
// the slash is part of the prefix.
std::string relativeFromSubPath(const std::string& path, const std::optional<std::string>& subPath) {
    if (subPath && !subPath->empty()) {
        const std::string prefix = *subPath + "/";
        if (path.starts_with(prefix)) return path.substr(prefix.size());
    }
    return path;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Comparing with a generic condition lets system-category codes match the same errno value.
bool isErrno(const std::error_code& ec, int value) {
    return ec == std::error_condition(value, std::generic_category());
}

// Whether the file provably holds the listed content; `root` is the resolved repository folder,
// and a file whose real place lies outside it never matches.
bool hasMatchingContent(const RemoteFile& remote, const fs::path& file, const fs::path& root) {
    // Without a digest nothing can be proved, so the file counts as not matching and
    // adoptLegacyCache discards it.
    if (!remote.contentID) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec) {
        if (isErrno(ec, ENOENT) || isErrno(ec, ENOTDIR)) return false;
        throw fs::filesystem_error("cannot resolve path", file, ec);
    }
    if (!isWithin(root, real, true)) return false;

    const std::string expected = asciiLowercased(remote.contentID->digest);
    const bool sha256 = remote.contentID->kind == RemoteFile::ContentID::Kind::lfsSHA256;
    // SHA-256 has 32 bytes and SHA-1 has 20, hence 64 or 40 hex digits. A digest of another form
    // proves nothing, and the file is not opened for it.
    if (expected.size() != (sha256 ? 64u : 40u)) return false;
    if (!std::all_of(expected.begin(), expected.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    // Its type and size are the opened file's: a check by name could pass on the file and the hash
    // then open a pipe swapped in meanwhile and wait on it for ever.
    std::optional<platform::crypto::FileToHash> local;
    try {
        local.emplace(real);
    } catch (const fs::filesystem_error& error) {
        // Nothing there, or no regular file (a socket or a device without a driver fails the open).
        for (const int unlike : {ENOENT, ENOTDIR, EISDIR, ENOTSUP, ENXIO, ENODEV})
            if (isErrno(error.code(), unlike)) return false;
        // Another failure, such as a refused permission, says nothing about the content; passing
        // it on keeps adoptLegacyCache from deleting a file it could not read.
        throw;
    }
    // Comes before the hash, so that a file of the wrong length is not read through; a negative
    // listed size means unknown and skips the test.
    if (remote.size >= 0 && static_cast<std::uintmax_t>(remote.size) != local->size()) return false;
    return (sha256 ? local->sha256() : local->gitBlobSHA1()) == expected;
}

// The pieces of `relative` up to and including the first that names a compiled bundle.
std::optional<std::string> bundleOf(const std::string& relative) {
    // For "a/b.mlmodelc/weights/w.bin" the result is "a/b.mlmodelc"; for "a/w.bin" the loop runs
    // out and there is none. Empty pieces are dropped, so "a//b.mlmodelc" also gives
    // "a/b.mlmodelc".
    std::string joined;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string_view piece = std::string_view(relative).substr(start, end - start);
        if (!piece.empty()) {
            if (!joined.empty()) joined += '/';
            joined += piece;
            if (endsWith(piece, ".mlmodelc")) return joined;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

const AppLogger& ModelCache::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Normalises by text alone: "a/../b.bin" becomes "b.bin" under the folder, while "../b.bin",
// "a/.." and an absolute path give none. The disk is not consulted, so symbolic links are outside
// its view; adoptLegacyCache checks the real place separately.
std::optional<fs::path> ModelCache::containedPath(const fs::path& folder, const std::string& relative) {
    if (relative.empty()) return std::nullopt;
    const fs::path rel = fs::path(relative).lexically_normal();
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    return folder / rel;
}

// Strips localFolder from the end of target when target ends with it: "/m/Models/org/repo" with
// "org/repo" gives "/m/Models". Otherwise the folder above target is the answer.
fs::path ModelCache::modelsRoot(const fs::path& target, const std::string& localFolder) {
    std::vector<fs::path> wanted;
    for (const auto& part : fs::path(localFolder).lexically_normal())
        if (!part.empty() && part != ".") wanted.push_back(part);
    std::vector<fs::path> have;
    for (const auto& part : target.lexically_normal())
        if (!part.empty()) have.push_back(part);
    fs::path normal = target.lexically_normal();
    if (normal.has_filename() == false) normal = normal.parent_path();  // "a/b/" names "a/b"
    if (!wanted.empty() && have.size() > wanted.size() &&
        std::equal(wanted.begin(), wanted.end(), have.end() - static_cast<std::ptrdiff_t>(wanted.size()))) {
        fs::path root = normal;
        for (std::size_t i = 0; i < wanted.size(); ++i) root = root.parent_path();
        return root;
    }
    return normal.parent_path();
}

void ModelCache::removeForForcedDownload(const fs::path& root, const std::string& localFolder) {
    const auto folder = containedPath(root, localFolder);
    if (!folder) throw std::invalid_argument("Model folder name leaves the models root: " + localFolder);
    std::error_code ec;
    // Looks at the link itself, so that a dangling link is removed as well; remove_all deletes a
    // link without following it. A folder that is not there is no error.
    if (!fs::exists(fs::symlink_status(*folder, ec))) return;
    fs::remove_all(*folder);
}

// The folder is resolved completely, but the path keeps its last component unresolved, so a link
// lying in the folder counts as inside wherever it points. The folder itself, or a path that
// cannot be resolved, gives false.
bool ModelCache::isPhysicallyInside(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) return false;
    try {
        return isWithin(root, physicalPath(path), true);
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

bool ModelCache::isRevisionCurrent(const fs::path& folder, const std::string& revision) {
    const auto marker = readMarker(folder);
    // Folders for "main" carry no marker, so an unmarked folder, even one that does not exist yet,
    // is current for "main" and for nothing else.
    if (!marker) return revision == mainRevision;
    if (!isValidUTF8(*marker)) return false;
    return trimmingASCIIWhitespace(*marker) == revision;
}

// Leaves a folder of the right revision as it is and empties one of another, so that files of two
// revisions do not mix. Unless it throws, the folder exists on return.
void ModelCache::prepareForDownload(const fs::path& folder, const std::string& revision) {
    if (isRevisionCurrent(folder, revision)) {
        if (!fs::exists(folder)) fs::create_directories(folder);
        return;
    }
    if (fs::exists(fs::symlink_status(folder))) fs::remove_all(folder);
    fs::create_directories(folder);
    // Written while the folder is still empty, so that the files of a download that breaks off are
    // already tied to their revision.
    if (revision != mainRevision) writeRevisionMarker(folder, revision);
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) missing.push_back(name);
    }
    return missing;
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& folder,
                                                     const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        const fs::path path = folder / name;
        // A plain file only has to exist, but a bundle is a directory that can exist with parts
        // absent, so it gets the layout test and a search for leftovers instead.
        if (!endsWith(name, ".mlmodelc")) {
            std::error_code ec;
            if (!fs::exists(path, ec)) incomplete.push_back(name);
            continue;
        }
        try {
            validateCompiledModelLayout(path, name);
        } catch (const std::exception&) {
            incomplete.push_back(name);
            continue;
        }
        std::error_code ec;
        fs::recursive_directory_iterator it(path, ec);
        // A ".partial" file at any depth means that a transfer inside the bundle did not finish,
        // even if coremldata.bin is there. The first one settles it, so a name is added once.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".partial") {
                incomplete.push_back(name);
                break;
            }
        }
    }
    return incomplete;
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
    auto missing = missingModels(folder, models);
    if (missing.empty()) return;
    std::sort(missing.begin(), missing.end());
    throw DownloadError::modelNotFound(missing.front());
}

// Only an absent bundle gets noSuchFile, which isMissingFile recognises. A bundle that exists in
// the wrong shape is reported as corrupt, even when the absent thing is its coremldata.bin.
void ModelCache::validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
    std::error_code ec;
    const fs::file_status status = fs::status(bundle, ec);
    if (!fs::exists(status)) throw CocoaFileError(CocoaFileError::noSuchFile, bundle, "Model file not found: " + name);
    if (!fs::is_directory(status))
        throw CocoaFileError(CocoaFileError::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
    const fs::path data = bundle / "coremldata.bin";
    if (!fs::exists(data, ec)) {
        logger().error("Missing coremldata.bin in " + name);
        throw CocoaFileError(CocoaFileError::fileReadCorruptFile, data, "Missing coremldata.bin in model: " + name);
    }
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> descriptions;
    for (const auto& file : remote) {
        if (file.size < 1) continue;
        const std::string relative = relativeFromSubPath(file.path, subPath);
        // Stays 0 for a file that is absent or whose path leaves the folder, so both are reported,
        // for example as "a.bin (0/20 bytes)". A local file larger than listed passes.
        std::int64_t localSize = 0;
        if (const auto path = containedPath(folder, relative)) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(*path, ec);
            if (!ec) localSize = static_cast<std::int64_t>(std::min<std::uintmax_t>(size, INT64_MAX));
        }
        if (localSize >= file.size) continue;
        descriptions.push_back(relative + " (" + std::to_string(localSize) + "/" + std::to_string(file.size) +
                               " bytes)");
    }
    std::sort(descriptions.begin(), descriptions.end());
    return descriptions;
}

// Best effort: a failed removal is logged and the work goes on. The unfinished download and its
// etag go too, so that no later transfer can resume from them.
void ModelCache::purgeCorruptedFiles(const std::vector<std::string>& names, const fs::path& folder) {
    for (const auto& name : names) {
        const auto base = containedPath(folder, name);
        if (!base) {
            logger().warning("Failed to delete " + (folder / name).string() + ": path leaves the cache folder");
            continue;
        }
        for (const fs::path& target :
             {*base, fs::path(base->string() + ".partial"), fs::path(base->string() + ".partial.etag")}) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(target, ec))) continue;
            fs::remove_all(target, ec);
            if (ec) {
                if (isErrno(ec, ENOENT)) continue;
                logger().warning("Failed to delete " + target.string() + ": " +
                                 fs::filesystem_error("", target, ec).code().message());
                continue;
            }
            logger().info("Deleted corrupted cache entry at " + target.string());
        }
    }
}

void ModelCache::purgeCorruptedCache(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    fs::remove_all(folder, ec);
    if (!ec) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
    } else if (!isErrno(ec, ENOENT)) {
        logger().warning("Failed to delete cache: " + ec.message());
        logger().info("Will attempt to overwrite during re-download");
    }
}

// Walks from the root to the first component that is no directory. If it is missing,
// create_directories makes the rest in one go; if a file blocks the way inside the models
// directory, a folder replaces it and the walk goes on.
void ModelCache::createDirectoryRobustly(const fs::path& folder) {
    if (fs::is_directory(folder)) return;
    const fs::path target = fs::absolute(folder).lexically_normal();
    const fs::path modelsRoot = physicalPath(MLModelConfigurationUtils::defaultModelsDirectory());
    fs::path partial = target.root_path();
    for (const auto& component : target.relative_path()) {
        if (component.empty()) continue;
        partial /= component;
        std::error_code ec;
        const fs::file_status status = fs::status(partial, ec);
        if (fs::is_directory(status)) continue;
        if (!fs::exists(status)) {
            fs::create_directories(target);
            return;
        }
        // Only cache files are ever cleared out of the way; elsewhere the blockage is an error.
        if (!isWithin(modelsRoot, physicalPath(partial), true)) raise("cannot create directory", partial, ENOTDIR);
        logger().warning("Removing file blocking directory creation: " + partial.string());
        fs::remove(partial);
        fs::create_directory(partial);
    }
}

// Follows the chain of underlying errors until one is a missing file or the chain ends. A
// system_error decides at once by its own code, and an exception of another type, or a null
// pointer, gives false.
bool ModelCache::isMissingFile(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // The bound ends the walk even if errors refer to each other in a circle.
    for (int depth = 0; current && depth < 64; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const DomainError& e) {
            if (e.domain() == DomainError::cocoaDomain &&
                (e.code() == CocoaFileError::noSuchFile || e.code() == CocoaFileError::fileReadNoSuchFile))
                return true;
            if (e.domain() == "NSPOSIXErrorDomain" && e.code() == ENOENT) return true;
            current = e.underlying();
        } catch (const std::system_error& e) {
            return isErrno(e.code(), ENOENT);
        } catch (...) {
            return false;
        }
    }
    return false;
}

// Lists what an unmarked folder holds; there is no result for "main", for a marked folder or for
// something that is no directory. Paths are relative to the resolved root, and an empty string
// among the bundles means that the root itself is one.
std::optional<ModelCache::LegacyContents> ModelCache::legacyCacheContents(const fs::path& folder,
                                                                          const std::string& revision) {
    if (revision == mainRevision) return std::nullopt;
    if (fs::exists(fs::symlink_status(folder / revisionMarkerName))) return std::nullopt;
    if (!fs::is_directory(folder)) return std::nullopt;

    const fs::path root = fs::canonical(folder);
    LegacyContents contents;
    if (root.extension() == ".mlmodelc") contents.bundles.insert("");

    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) return contents;
    // Length of the root plus its separator: for "/m/r" it is 5, so "/m/r/a.bin" gives "a.bin".
    // The filesystem root already ends in a slash and adds none.
    const std::size_t prefix = root.string().size() + (root.string().ends_with('/') ? 0 : 1);
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code resolveError;
        const fs::path resolved = fs::canonical(it->path(), resolveError);
        // Vanished, dangling, or leading out of the folder: not the cache's to judge.
        if (resolveError || !isWithin(root, resolved, true)) {
            if (it->is_directory(resolveError)) it.disable_recursion_pending();
            continue;
        }
        const std::string relative = resolved.string().substr(prefix);
        if (resolved.extension() == ".mlmodelc") {
            contents.bundles.insert(relative);
            it.disable_recursion_pending();
            continue;
        }
        // Leftovers are not reported as files; adoptLegacyCache removes them by the name of the
        // file they belong to.
        if (endsWith(relative, ".partial") || endsWith(relative, ".partial.etag")) continue;
        std::error_code statusError;
        const fs::file_status status = fs::status(resolved, statusError);
        if (statusError) {
            if (isErrno(statusError, ENOENT)) continue;
            throw fs::filesystem_error("cannot read attributes", resolved, statusError);
        }
        if (fs::is_regular_file(status)) contents.files.insert(relative);
    }
    return contents;
}

// Keeps the files whose content is proven to be that of the revision, removes the rest and then
// marks the folder. The verdicts are all reached before the first removal, so an error while
// hashing leaves the folder untouched. A bundle stays or goes whole: one listed file that is
// absent or differs condemns it.
void ModelCache::adoptLegacyCache(const fs::path& folder, const std::string& revision,
                                  const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath) {
    const auto legacy = legacyCacheContents(folder, revision);
    if (!legacy) return;
    const fs::path root = fs::canonical(folder);
    const bool folderIsBundle = root.extension() == ".mlmodelc";

    struct Adoptable {
        std::string relative;
        std::optional<std::string> bundle;
    };
    std::set<std::string> listedBundles;
    std::set<std::string> listedPaths;
    std::set<std::string> badBundles;
    std::vector<std::string> doomedFiles;
    std::vector<Adoptable> adoptable;

    for (const auto& file : files) {
        const std::string relative = relativeFromSubPath(file.path, subPath);
        const auto local = containedPath(root, relative);
        if (!local) continue;  // a listed path that would leave the folder is never looked at
        // When the folder itself is a bundle, each file belongs to the bundle named "", whose
        // removal takes the whole folder.
        const std::optional<std::string> bundle = folderIsBundle ? std::optional<std::string>("") : bundleOf(relative);
        if (bundle) listedBundles.insert(*bundle);
        listedPaths.insert(relative);
        if (hasMatchingContent(file, *local, root)) {
            adoptable.push_back({relative, bundle});
        } else if (bundle) {
            badBundles.insert(*bundle);
        } else {
            doomedFiles.push_back(relative);
        }
    }
    // What is on disk but not in the listing has no digest to prove it, so it goes as well.
    for (const auto& bundle : legacy->bundles)
        if (!listedBundles.contains(bundle)) badBundles.insert(bundle);
    for (const auto& file : legacy->files)
        if (!listedPaths.contains(file)) doomedFiles.push_back(file);

    std::vector<std::string> removals(badBundles.begin(), badBundles.end());
    removals.insert(removals.end(), doomedFiles.begin(), doomedFiles.end());
    for (const auto& file : doomedFiles) {
        removals.push_back(file + ".partial");
        removals.push_back(file + ".partial.etag");
    }
    // Even a proven file may have an unfinished download beside it, which is removed while the
    // file stays. Files of a condemned bundle need no entry, since they go with it.
    for (const auto& file : adoptable) {
        if (file.bundle && badBundles.contains(*file.bundle)) continue;
        removals.push_back(file.relative + ".partial");
        removals.push_back(file.relative + ".partial.etag");
    }

    for (const auto& relative : removals) {
        const fs::path target = relative.empty() ? root : root / fs::path(relative).lexically_normal();
        if (!relative.empty() && !containedPath(root, relative)) continue;
        // Never through a symbolic link that leads out of the folder.
        if (!relative.empty() && !isWithin(root, physicalPath(target), true)) continue;
        std::error_code ec;
        fs::remove_all(target, ec);
        // An absent target is no failure: listed files that do not exist locally are among the
        // removals too.
        if (ec && !isErrno(ec, ENOENT) && !isErrno(ec, ENOTDIR))
            throw fs::filesystem_error("cannot remove legacy cache entry", target, ec);
    }
    // The folder may just have been removed as a whole bundle, so it is made again. The marker
    // comes last: if a step before it fails, the folder is still unmarked and the next call starts
    // over.
    fs::create_directories(folder);
    writeRevisionMarker(folder, revision);
}

}  // namespace vocalith

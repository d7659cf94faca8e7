/*
 * Walks a remote repository tree depth first and gathers the files that the caller's filter keeps.
 * listTree seeds one Listing with the starting folder; its listFolder reads pages through the
 * Fetch callback and hands the entries to takeEntry, which records a file or calls listFolder
 * again for a subfolder. The visited folders and the page and entry counts are shared by the whole
 * recursion, so those limits hold for the listing rather than for one folder. The other half
 * builds the standard Fetch, which downloads one page into memory with a size cap and stall
 * detection.
 */
#include "Vocalith/Shared/Download/HFTreeLister.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DownloadConfig.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/StallWatchdog.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/net/URLError.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

namespace vocalith {
namespace {

const AppLogger& hfTreeListerLogger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// A listing body that is not JSON (the parser's error).
class JSONParseError : public Error {
public:
    JSONParseError() : Error("The data couldn’t be read because it isn’t in the correct format.") {}
};

// Listed paths are joined under the cache folder later; refuse any that could leave it.
bool isSafeRepositoryPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string_view segment(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
        // An empty segment also covers a doubled or trailing slash: "a//b" and "a/" are refused,
        // while "a/.b" passes because whole segments are compared.
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The cast matters where char is signed: the bytes of UTF-8 names from 0x80 up would be
    // negative there and count as control characters.
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\\') return false;
    }
    return true;
}

// Counted from the repository root, not from the starting folder: "a/b/c" has two slashes and so
// depth 3.
int depthOf(const std::string& path) { return 1 + static_cast<int>(std::count(path.begin(), path.end(), '/')); }

// Gives -1 for a size that is absent, negative, not an integer or above INT64_MAX; ModelCache
// skips its size comparisons for such a file.
std::int64_t listedSize(const nlohmann::json& entry) {
    const auto it = entry.find("size");
    if (it == entry.end()) return -1;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned())
            return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                       ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                       : -1;
        const auto value = it->get<std::int64_t>();
        return value >= 0 ? value : -1;
    }
    return -1;
}

// An "lfs" key decides alone, even when it holds no usable digest: the entry's own "oid" is then
// that of the small Git pointer, not of the real content, so falling back to it would compare the
// wrong thing.
std::optional<RemoteFile::ContentID> contentID(const nlohmann::json& entry) {
    if (const auto lfs = entry.find("lfs"); lfs != entry.end()) {
        if (lfs->is_object())
            if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string())
                return RemoteFile::ContentID::lfsSHA256(oid->get<std::string>());
        return std::nullopt;
    }
    if (const auto oid = entry.find("oid"); oid != entry.end() && oid->is_string())
        return RemoteFile::ContentID::gitBlobSHA1(oid->get<std::string>());
    return std::nullopt;
}

// State of one listTree call. The reference members point at that call's arguments, so a Listing
// must not outlive it.
struct Listing {
    const std::string& repo;
    const std::string& revision;
    const HFTreeLister::Include& include;
    const HFTreeLister::Fetch& fetch;
    const std::stop_token& stop;
    std::set<std::string> visitedFolders;  // one set for the whole listing
    std::vector<RemoteFile> files;
    int pages = 0;
    std::int64_t entries = 0;

    // Descends into a subfolder as soon as its entry turns up, before the rest of the page, which
    // is what puts its files in the place of the entry. The depth check in takeEntry bounds the
    // recursion.
    void listFolder(const std::string& folder) {
        const std::string listingContext = folder.empty() ? "listing files" : "listing files in " + folder;
        auto page = ModelRegistry::apiModels(repo, "tree/" + revision + (folder.empty() ? "" : "/" + folder));
        // Kept per folder, unlike visitedFolders: it catches a cursor that leads back to a page of
        // this same folder. The files gathered so far are kept then, and the listing goes on with
        // the parent.
        std::set<std::string> requested;
        while (true) {
            if (!requested.insert(page.absoluteString()).second) {
                hfTreeListerLogger().warning(
                    "Pagination cursor for " + (folder.empty() ? std::string("repo root") : folder) + " repeats " +
                    page.absoluteString() + "; stopping after " + std::to_string(requested.size()) + " page(s).");
                return;
            }
            platform::checkCancellation(stop);
            // Counted across folders and before the request, so page 10,001 fails without being
            // fetched.
            if (++pages > HFTreeLister::maxPages) {
                hfTreeListerLogger().error("Listing of " + repo + " exceeds " + std::to_string(HFTreeLister::maxPages) +
                                           " pages; refusing it as endless.");
                throw DownloadError::invalidResponse();
            }
            const auto [body, response] = fetch(page, stop);
            // Has to precede the general status check, which would otherwise turn 429 and 503 into
            // unexpectedStatus.
            HFClient::checkRateLimit(response, [&] { return listingContext; });
            // A mirror that lacks the repository or refuses the request says so by its status,
            // whatever its body holds.
            if (response.statusCode != 0 && (response.statusCode < 200 || response.statusCode > 299))
                throw DownloadError::unexpectedStatus(page.host(), response.statusCode, listingContext + " of " + repo);
            HFClient::validateJSONResponse(body, folder);
            if (body.size() > static_cast<std::size_t>(HFTreeLister::maxPageBytes))
                throw DownloadError::invalidResponse();
            // Parsing without exceptions gives a discarded value for bad input. A bare scalar such
            // as 42 is reported as a parse error too, whereas an object, or an array with an
            // element that is no object, is well-formed but no listing and gives invalidResponse.
            nlohmann::json pageEntries = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
            if (pageEntries.is_discarded() || !(pageEntries.is_array() || pageEntries.is_object()))
                throw JSONParseError();
            if (!pageEntries.is_array() ||
                !std::all_of(pageEntries.begin(), pageEntries.end(), [](const auto& e) { return e.is_object(); }))
                throw DownloadError::invalidResponse();
            entries += static_cast<std::int64_t>(pageEntries.size());
            if (entries > HFTreeLister::maxEntries) {
                hfTreeListerLogger().error("Listing of " + repo + " exceeds " +
                                           std::to_string(HFTreeLister::maxEntries) +
                                           " entries; refusing it as endless.");
                throw DownloadError::invalidResponse();
            }
            for (const auto& entry : pageEntries) takeEntry(folder, entry);
            auto next = HFClient::nextPageURL(response);
            if (!next) return;
            page = std::move(*next);
        }
    }

    // Entries of another type or without string fields are skipped silently. An unsafe path, in
    // contrast, ends the whole listing, and it is checked before the filter, so it fails even
    // where the caller would not want the entry.
    void takeEntry(const std::string& folder, const nlohmann::json& entry) {
        const auto path = entry.find("path");
        const auto type = entry.find("type");
        if (path == entry.end() || !path->is_string() || type == entry.end() || !type->is_string()) return;
        const std::string& entryPath = path->get_ref<const std::string&>();
        const std::string& entryType = type->get_ref<const std::string&>();
        if (entryType != "directory" && entryType != "file") return;
        if (!isSafeRepositoryPath(entryPath)) {
            hfTreeListerLogger().error("Refusing listing entry \"" + escapedForLog(entryPath, 200) + "\" of " + repo +
                                       ": it could leave the repository folder.");
            throw DownloadError::invalidResponse();
        }
        if (entryType == "directory") {
            if (!include(entryPath, true)) return;
            // Only folders strictly below this one, each once, so a listing always ends.
            const bool below =
                folder.empty() || (entryPath.size() > folder.size() + 1 &&
                                   entryPath.compare(0, folder.size(), folder) == 0 && entryPath[folder.size()] == '/');
            // For the folder "a/b", "a/b/c" passes, while "a/bc/d" fails on the character after
            // the prefix and "a/b" itself on its length.
            if (!below || visitedFolders.count(entryPath)) {
                hfTreeListerLogger().warning("Skipping folder " + entryPath + " listed in " +
                                             (folder.empty() ? std::string("repo root") : folder) +
                                             ": not below it or already listed.");
                return;
            }
            if (depthOf(entryPath) > HFTreeLister::maxFolderDepth) throw DownloadError::invalidResponse();
            // Recorded so that a later page that repeats the folder does not list its files twice.
            visitedFolders.insert(entryPath);
            listFolder(entryPath);
            return;
        }
        if (!include(entryPath, false)) return;
        files.push_back(RemoteFile{entryPath, listedSize(entry), contentID(entry)});
    }
};

}  // namespace

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const Include& include,
                                               const Fetch& fetch, std::stop_token stop) {
    Listing listing{repoRemotePath, revision, include, fetch, stop, {}, {}};
    listing.visitedFolders.insert(startingAt);
    listing.listFolder(startingAt);
    return std::move(listing.files);
}

HFTreeLister::Fetch HFTreeLister::fetch(platform::net::URLSession session, const DownloadConfig& config) {
    return [session = std::move(session), config](const platform::net::URL& page, std::stop_token stop) {
        // Asked at every page, so going offline during a listing stops it at the next request.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + page.path() + ")");
        platform::net::URLRequest request(page);
        request.timeoutInterval = hubRequestTimeout;
        // Decided per page, because a "next" link may lead to another origin, which gets no token.
        if (const auto authorization = HFClient::authorizationValue(page))
            request.setValue(*authorization, "Authorization");

        // A type local to this request, so that the catch below cannot take another failure for a
        // stall.
        struct Stalled {};
        platform::net::Data body;
        StallWatchdog watchdog(config.minStallBytes, config.stallWindow);
        platform::net::StreamHandlers handlers;
        handlers.onData = [&body](std::span<const std::uint8_t> block) {
            // Checked before appending, so the buffer never grows past the limit.
            if (body.size() + block.size() > static_cast<std::size_t>(maxPageBytes))
                throw platform::net::URLError(platform::net::URLError::Code::dataLengthExceedsMaximum);
            body.insert(body.end(), block.begin(), block.end());
        };
        if (watchdog.enabled()) {
            handlers.tickInterval = watchdog.interval();
            handlers.onTick = [&] {
                if (watchdog.stalledAt(static_cast<std::int64_t>(body.size()))) throw Stalled{};
            };
        }
        try {
            auto response = session.stream(request, handlers, std::move(stop));
            return std::pair{std::move(body), std::move(response)};
        } catch (const Stalled&) {
            hfTreeListerLogger().warning("Listing page " + page.path() + " stalled (<" +
                                         std::to_string(config.minStallBytes) + " bytes in " +
                                         fixedText(config.stallWindow, 0) + "s).");
            throw DownloadError::stalled(page.path(), config.stallWindow);
        }
    };
}

}  // namespace vocalith

#pragma once
// A model hub on 127.0.0.1 and an ephemeral port for tests. It serves the repositories that the
// test describes — files at "/<repo>/resolve/<revision>/<path>" and paged tree listings at
// "/api/models/<repo>/tree/<revision>[/<folder>]" — and lets the test inject faults: any request
// can be answered instead by a canned response (status, headers such as "Retry-After", HTML or
// JSON bodies, slow or dropped bodies). Every request is recorded.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // without "?"
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(const std::string& name) const;
};

struct CannedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/json";
    // The body is sent in pieces of chunkSize bytes (0: one piece) with chunkDelay before each.
    std::size_t chunkSize = 0;
    std::chrono::milliseconds chunkDelay{0};
    // The connection is dropped after this many body bytes (Content-Length still announces all).
    std::optional<std::size_t> dropAfterBytes;
    // A 200 answer to a Range request becomes the server's 206 (or 416) unless this is off.
    bool honourRange = true;

    static CannedResponse json(int status, std::string body) {
        CannedResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static CannedResponse html(int status, std::string body) {
        CannedResponse r = json(status, std::move(body));
        r.contentType = "text/html; charset=utf-8";
        return r;
    }
};

class LoopbackHub {
public:
    LoopbackHub();
    ~LoopbackHub();
    LoopbackHub(const LoopbackHub&) = delete;
    LoopbackHub& operator=(const LoopbackHub&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string baseURL() const;
    int port() const { return port_; }

    // A file of repository `repo` ("owner/name") at `revision`; folders come from the path.
    // An LFS file is listed with an "lfs" object holding the SHA-256 of the content; every file
    // is listed with the git blob SHA-1 as "oid" and served with that SHA-1 as strong ETag.
    void addFile(const std::string& repo, const std::string& revision, const std::string& path, std::string content,
                 bool lfs = false);
    // Every regular file under `folder` at its relative path below `prefix` ("" = the repository's
    // root); weight files (".bin") as LFS files, as the hub stores them. Returns how many it added.
    int addFolder(const std::string& repo, const std::string& revision, const std::filesystem::path& folder,
                  const std::string& prefix = "");
    // Replaces the computed listing of one folder ("" = root) with these exact entries.
    void setListing(const std::string& repo, const std::string& revision, const std::string& folder,
                    nlohmann::json entries);
    // Entries per listing page; 0 (the default) puts everything on one page. Later pages are
    // linked with a "Link" header <url?cursor=N>; rel="next".
    void setPageSize(std::size_t entries);

    // Interceptors run in the order added, before the repositories are consulted; the first that
    // answers serves the request.
    using Interceptor = std::function<std::optional<CannedResponse>(const RecordedRequest&)>;
    void intercept(Interceptor interceptor);
    // The next `times` requests for exactly this path get `response`.
    void respondNext(const std::string& path, CannedResponse response, int times = 1);

    std::vector<RecordedRequest> requests() const;
    // The paths of the requests for files, in order: listings left out.
    std::vector<std::string> fileRequests() const;
    int requestCount(const std::string& path) const;

    static std::string treePath(const std::string& repo, const std::string& revision, const std::string& folder = "");
    static std::string resolvePath(const std::string& repo, const std::string& revision, const std::string& path);
    // Git's object id of a blob with this content.
    static std::string gitBlobSHA1(const std::string& content);
    static std::string sha256(const std::string& content);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace testsupport

/*
 * Runs HFTreeLister::listTree against a local HTTP hub, or against a made-up fetch function where
 * a real server would be too slow, and checks the files returned, the requests made and the errors
 * logged. A listing starts at one folder, reads its pages by following Link headers, and descends
 * into sub-folders as their entries come up. The tests cover what ends such a walk early: failed
 * pages, repeated cursors, refused paths, size and count caps, and stalls. The base URL, the token
 * variables and the log sink are process-wide, so the fixture sets them again before each test.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using testsupport::caught;

using namespace vocalith;
using testsupport::CannedResponse;
using testsupport::LoopbackHub;
using testsupport::RecordedRequest;

const std::string kListedRepo = "owner/models";

// GoogleTest builds a new fixture for each test, so each one starts with its own hub, an empty
// request record and a freshly installed sink.
class HFTreeListerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub_.baseURL());
        sink_ = platform::MemoryLogSink::install();
        // The shared session must not route loopback requests through a proxy of the environment.
        unsetenv("https_proxy");
        unsetenv("http_proxy");
        unsetenv("HUGGING_FACE_HUB_TOKEN");
        unsetenv("HUGGINGFACEHUB_API_TOKEN");
        setenv("HF_TOKEN", "secret", 1);
    }

    // Runs a listing of the test repository through the real shared session. Leaving out the
    // filter accepts every entry; the null default is replaced here before it reaches listTree.
    std::vector<RemoteFile> list(const std::string& folder = "", HFTreeLister::Include include = nullptr) {
        if (!include) include = [](const std::string&, bool) { return true; };
        return HFTreeLister::listTree(kListedRepo, "main", folder, include, HFTreeLister::fetch(HFClient::session()));
    }

    static std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.path);
        return out;
    }

    // The lister's warnings are logged with type error, so that is the type to filter on.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : sink_->records())
            if (r.type == platform::LogType::error) out.push_back(r.message);
        return out;
    }

    // Five files that give a root of four entries: a.json, the folders b and skip, and z.txt. The
    // extra true stores b/c.bin as an LFS file, so it is identified by SHA-256 instead of a git
    // blob hash.
    void addTree() {
        hub_.addFile(kListedRepo, "main", "a.json", "{}");
        hub_.addFile(kListedRepo, "main", "b/c.bin", "ccc", true);
        hub_.addFile(kListedRepo, "main", "b/d/e.txt", "eeee");
        hub_.addFile(kListedRepo, "main", "skip/x.bin", "x");
        hub_.addFile(kListedRepo, "main", "z.txt", "zz");
    }

    LoopbackHub hub_;
    std::shared_ptr<platform::MemoryLogSink> sink_;
};

TEST_F(HFTreeListerTest, NestedFoldersComeInPlaceOfTheirEntryInListingOrder) {
    addTree();
    // The filter sees folders as well as files. Refusing the folder "skip" prunes it before it is
    // requested, which the request count of 0 below confirms.
    auto include = [](const std::string& path, bool isDirectory) {
        return !(isDirectory && path == "skip") && path != "z.txt";
    };
    const auto files = list("", include);
    EXPECT_EQ(paths(files), (std::vector<std::string>{"a.json", "b/c.bin", "b/d/e.txt"}));
    EXPECT_EQ(files[0], (RemoteFile{"a.json", 2, RemoteFile::ContentID::gitBlobSHA1(LoopbackHub::gitBlobSHA1("{}"))}));
    EXPECT_EQ(files[1], (RemoteFile{"b/c.bin", 3, RemoteFile::ContentID::lfsSHA256(LoopbackHub::sha256("ccc"))}));
    EXPECT_EQ(hub_.requestCount(LoopbackHub::treePath(kListedRepo, "main", "skip")), 0);
    // One request each for the root, b and b/d.
    EXPECT_EQ(hub_.requests().size(), 3u);
    EXPECT_EQ(hub_.requests()[0].header("Authorization"), "Bearer secret");

    // Starting in a sub-folder does not shorten the paths; they stay relative to the repository
    // root.
    EXPECT_EQ(paths(list("b")), (std::vector<std::string>{"b/c.bin", "b/d/e.txt"}));
}

TEST_F(HFTreeListerTest, FollowsPagesLinkedByTheHub) {
    addTree();
    hub_.setPageSize(2);
    EXPECT_EQ(paths(list("")), (std::vector<std::string>{"a.json", "b/c.bin", "b/d/e.txt", "skip/x.bin", "z.txt"}));
    EXPECT_EQ(hub_.requestCount(LoopbackHub::treePath(kListedRepo, "main")), 2);  // 4 root entries
    // The order is root, b, b/d, then the second root page: folders on a page are walked before
    // the next page is fetched. This keeps the files in listing order, and the token goes along
    // with followed links too.
    EXPECT_EQ(hub_.requests()[3].query, "cursor=2");
    EXPECT_EQ(hub_.requests()[3].header("Authorization"), "Bearer secret");
}

TEST_F(HFTreeListerTest, AnEmptyFirstPageMakesOneRequest) {
    hub_.setListing(kListedRepo, "main", "", nlohmann::json::array());
    EXPECT_TRUE(list("").empty());
    EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(HFTreeListerTest, ARepeatedNextLinkEndsTheFolderWithAWarning) {
    const std::string root = LoopbackHub::treePath(kListedRepo, "main");
    const std::string url = hub_.baseURL() + root;
    // Answers only for the root; nullopt leaves other paths to the hub's normal handling. The
    // query is written into the file name, so the result shows which pages were read: "p", "p1"
    // and "p2".
    hub_.intercept([&](const RecordedRequest& r) -> std::optional<CannedResponse> {
        if (r.path != root) return std::nullopt;
        auto response = CannedResponse::json(200, R"([{"type":"file","path":"p)" + r.query + R"(","size":1}])");
        // Pages 0 → 1 → 2 → back to 1.
        const std::string next = r.query.empty() ? "?1" : r.query == "1" ? "?2" : "?1";
        response.headers.emplace_back("Link", "<" + url + next + ">; rel=\"next\"");
        return response;
    });
    // The third page links back to ?1, which was already fetched. The folder ends there with a
    // warning, and the files found so far are kept rather than lost to an error.
    EXPECT_EQ(paths(list("")), (std::vector<std::string>{"p", "p1", "p2"}));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "Pagination cursor for repo root repeats " + url + "?1; stopping after 3 page(s).");

    // The shortest loop: the first page links to itself. It is caught after one request, so the
    // starting URL must count as visited as well as the followed links.
    LoopbackHub selfLinking;
    ModelRegistry::setBaseURL(selfLinking.baseURL());
    const std::string folderPath = LoopbackHub::treePath(kListedRepo, "main", "sub");
    selfLinking.respondNext(folderPath, [&] {
        auto r = CannedResponse::json(200, R"([{"type":"file","path":"sub/f","size":1}])");
        r.headers.emplace_back("Link", "<" + selfLinking.baseURL() + folderPath + ">; rel=next");
        return r;
    }());
    // Drops the warning from the first listing, so that the first record below belongs to this
    // one.
    sink_->clear();
    EXPECT_EQ(paths(list("sub")), (std::vector<std::string>{"sub/f"}));
    EXPECT_EQ(selfLinking.requests().size(), 1u);
    EXPECT_EQ(warnings().at(0), "Pagination cursor for sub repeats " + selfLinking.baseURL() + folderPath +
                                    "; stopping after 1 page(s).");
}

TEST_F(HFTreeListerTest, FailedPagesEndTheWholeListing) {
    addTree();
    const std::string root = LoopbackHub::treePath(kListedRepo, "main");
    // The body is markup, yet the error must be a rate limit: the status is judged before the
    // content. The Retry-After header does not change the exception type the caller sees.
    CannedResponse busy = CannedResponse::html(503, "<html>busy</html>");
    busy.headers.emplace_back("Retry-After", "7");
    hub_.respondNext(root, busy);
    try {
        list("");
        FAIL();
    } catch (const DownloadError& e) {
        ASSERT_EQ(e.errorCase(), DownloadError::Case::rateLimited);
        EXPECT_EQ(e.as<DownloadError::RateLimited>()->message, "Rate limited while listing files (HTTP 503)");
    }
    // The canned 503 was used up by one request, so this listing gets past the root and fails in
    // b. That also shows the first listing did not try again, as a second attempt would have
    // succeeded.
    hub_.respondNext(LoopbackHub::treePath(kListedRepo, "main", "b"), CannedResponse::json(429, "[]"));
    try {
        list("");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.as<DownloadError::RateLimited>()->message, "Rate limited while listing files in b (HTTP 429)");
    }

    // A status that is no success names the server and the status, whatever the body holds.
    const std::string host = platform::net::URL::parse(hub_.baseURL())->host();
    // The bodies vary between an error object, a plausible listing, an HTML page, nothing and an
    // empty array. None may alter the outcome; in particular the HTML 404 must not be reported as
    // a markup error, and the empty array must not pass for an empty folder.
    const struct {
        int status;
        CannedResponse response;
    } refusals[] = {
        {404, CannedResponse::json(404, R"({"error":"Repository not found"})")},
        {401, CannedResponse::json(401, R"([{"path":"a","type":"file"}, 3])")},
        {404, CannedResponse::html(404, "\n<!DOCTYPE html><title>404</title>")},
        {403, CannedResponse::json(403, "")},
        {410, CannedResponse::json(410, "[]")},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.status);
        hub_.respondNext(root, refusal.response);
        const auto error = caught<DownloadError>([&] { list(""); });
        ASSERT_TRUE(error);
        ASSERT_EQ(error->errorCase(), DownloadError::Case::unexpectedStatus);
        EXPECT_EQ(error->as<DownloadError::UnexpectedStatus>()->host, host);
        EXPECT_EQ(error->as<DownloadError::UnexpectedStatus>()->statusCode, refusal.status);
        EXPECT_STREQ(error->what(), ("The model server " + host + " answered HTTP " + std::to_string(refusal.status) +
                                     " while listing files of " + kListedRepo + ".")
                                        .c_str());
    }
    // A JSON object with status 200 is readable but is no listing, so it gives invalidResponse.
    // The bodies in the loop below, unparsable or a bare number or string, give the general format
    // error instead.
    hub_.respondNext(root, CannedResponse::json(200, R"({"error":"not a listing"})"));
    EXPECT_EQ(caught<DownloadError>([&] { list(""); }).value().errorCase(), DownloadError::Case::invalidResponse);
    for (const char* body : {"", "5", "\"text\"", "[1,"}) {
        hub_.respondNext(root, CannedResponse::json(200, body));
        try {
            list("");
            // A DownloadError has its own handler ahead of the general one, because here it would
            // be the wrong kind of failure.
            FAIL() << body;
        } catch (const DownloadError& e) {
            FAIL() << body << ": " << e.what();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "The data couldn’t be read because it isn’t in the correct format.");
        }
    }

    // The second page of a sub-folder fails after the root's page was read.
    hub_.setPageSize(1);
    hub_.addFile(kListedRepo, "main", "b/f.txt", "f");
    // With one entry per page, the root's second page is also requested with cursor=1, so the path
    // has to be checked along with the query to fail only folder b.
    hub_.intercept([](const RecordedRequest& r) -> std::optional<CannedResponse> {
        if (r.path.ends_with("/tree/main/b") && r.query == "cursor=1") return CannedResponse::json(500, "{}");
        return std::nullopt;
    });
    const auto failed = caught<DownloadError>([&] { list(""); });
    ASSERT_TRUE(failed);
    ASSERT_EQ(failed->errorCase(), DownloadError::Case::unexpectedStatus);
    EXPECT_EQ(failed->as<DownloadError::UnexpectedStatus>()->statusCode, 500);
    EXPECT_EQ(failed->as<DownloadError::UnexpectedStatus>()->context, "listing files in b of " + kListedRepo);
}

TEST_F(HFTreeListerTest, TransportErrorsPassUnchanged) {
    int closedPort = 0;
    {
        // Starts a hub just to learn a port number and stops it at the end of the block, so that
        // nothing should be listening there when the listing connects.
        LoopbackHub gone;
        closedPort = gone.port();
    }
    ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(closedPort));
    try {
        list("");
        FAIL();
    } catch (const platform::net::URLError& e) {
        // The transport error arrives with its own type and code, not wrapped in a DownloadError,
        // so callers can still tell an unreachable host from a bad answer.
        EXPECT_EQ(e.code(), platform::net::URLError::Code::cannotConnectToHost);
    }
}

TEST_F(HFTreeListerTest, ContentIdentifiersAndSizesFollowTheEntry) {
    // The last four entries lack a type or a path, or have a type that is neither file nor
    // directory. They are skipped without failing the listing.
    hub_.setListing(kListedRepo, "main", "", nlohmann::json::parse(R"([
        {"type":"file","path":"lfs","size":10,"oid":"blob","lfs":{"oid":"sha256","size":10}},
        {"type":"file","path":"lfsNull","size":10,"oid":"blob","lfs":null},
        {"type":"file","path":"lfsNoOid","oid":"blob","lfs":{"size":3}},
        {"type":"file","path":"oidOnly","size":1.5,"oid":"blob"},
        {"type":"file","path":"neither","size":"12"},
        {"type":"file","path":"negative","size":-7},
        {"type":"file","path":"huge","size":18446744073709551615},
        {"path":"noType"},
        {"type":"file"},
        {"type":"symlink","path":"link"},
        {"type":7,"path":"numericType"}
    ])"));
    using ID = RemoteFile::ContentID;
    // Size -1 stands for unknown and replaces a fraction, a string, a negative number and 2^64 -
    // 1, which does not fit a signed 64-bit value. Once an entry has an lfs key, its plain oid is
    // not used, even if lfs is null or has no oid; the size inside lfs is not used as a substitute
    // either.
    const std::vector<RemoteFile> expected = {
        {"lfs", 10, ID::lfsSHA256("sha256")}, {"lfsNull", 10, std::nullopt},
        {"lfsNoOid", -1, std::nullopt},       {"oidOnly", -1, ID::gitBlobSHA1("blob")},
        {"neither", -1, std::nullopt},        {"negative", -1, std::nullopt},
        {"huge", -1, std::nullopt},
    };
    EXPECT_EQ(list(""), expected);
}

TEST_F(HFTreeListerTest, OfflineModeRefusesBeforeAnyRequest) {
    addTree();
    HFClient::setOfflineMode(true);
    try {
        list("");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::networkDisabled);
        EXPECT_STREQ(e.what(), "Vocalith offline mode: listTree(/api/models/owner/models/tree/main) blocked");
    }
    // The switch is process-wide and would block the listings of later tests if it stayed on.
    HFClient::setOfflineMode(false);
    EXPECT_TRUE(hub_.requests().empty());
}

// One bad path fails the whole listing, even after the valid entry "ok". Refused are absolute and
// empty paths, empty, "." and ".." segments, backslashes and control characters including DEL.
// "a/../../b" shows that dots are refused in the middle of a path as well as at its start.
TEST_F(HFTreeListerTest, UnsafeEntryPathsFailTheListing) {
    for (const char* path :
         {"/etc/passwd", "", "a//b", "./a", "a/.", "../a", "a/../../b", "a\\b", "a/\x01", "a\x7f", "a/"}) {
        nlohmann::json entries =
            nlohmann::json::array({{{"type", "file"}, {"path", "ok"}}, {{"type", "file"}, {"path", path}}});
        hub_.setListing(kListedRepo, "main", "", entries);
        EXPECT_EQ(caught<DownloadError>([&] { list(""); }).value().errorCase(), DownloadError::Case::invalidResponse)
            << path;
    }
    // The explicit length of 3 keeps the NUL byte in the string; built from the bare literal, it
    // would end after "a". This entry and the next are directories, so the path rule applies to
    // folders as well as files.
    hub_.setListing(kListedRepo, "main", "",
                    nlohmann::json::array({{{"type", "directory"}, {"path", std::string("a\0b", 3)}}}));
    EXPECT_EQ(caught<DownloadError>([&] { list(""); }).value().errorCase(), DownloadError::Case::invalidResponse);
    hub_.setListing(kListedRepo, "main", "", nlohmann::json::array({{{"type", "directory"}, {"path", ".."}}}));
    EXPECT_EQ(caught<DownloadError>([&] { list(""); }).value().errorCase(), DownloadError::Case::invalidResponse);
}

TEST_F(HFTreeListerTest, OnlyFoldersStrictlyBelowAreEnteredAndEachOnce) {
    // "a" lists itself, its parent, a sibling and the root's other child; "a/b" lists "a" again.
    hub_.setListing(kListedRepo, "main", "", nlohmann::json::parse(R"([
        {"type":"directory","path":"a"}, {"type":"directory","path":"c"}])"));
    hub_.setListing(kListedRepo, "main", "a", nlohmann::json::parse(R"([
        {"type":"directory","path":"a"}, {"type":"directory","path":"c"}, {"type":"directory","path":"ab"},
        {"type":"directory","path":"a/b"}, {"type":"file","path":"a/f","size":1}])"));
    hub_.setListing(kListedRepo, "main", "a/b", nlohmann::json::parse(R"([
        {"type":"directory","path":"a/b"}, {"type":"file","path":"a/b/g","size":1}])"));
    hub_.setListing(kListedRepo, "main", "c", nlohmann::json::parse(R"([
        {"type":"directory","path":"c/d"}, {"type":"file","path":"c/h","size":1}])"));
    hub_.setListing(kListedRepo, "main", "c/d", nlohmann::json::parse(R"([{"type":"directory","path":"a/b"}])"));
    // Five folders are requested: the root, a, a/b, c and c/d. The five warnings are for a, c and
    // ab inside a, for a/b inside itself, and for a/b inside c/d. "ab" shares its first letter
    // with "a" but is not below it, so a plain prefix comparison without the slash would be wrong.
    EXPECT_EQ(paths(list("")), (std::vector<std::string>{"a/b/g", "a/f", "c/h"}));
    EXPECT_EQ(hub_.requests().size(), 5u);
    EXPECT_EQ(warnings().size(), 5u);
}

TEST_F(HFTreeListerTest, TheTokenStaysWithTheHubsOrigin) {
    LoopbackHub elsewhere;
    elsewhere.setListing(kListedRepo, "main", "", nlohmann::json::parse(R"([{"type":"file","path":"far","size":1}])"));
    const std::string root = LoopbackHub::treePath(kListedRepo, "main");
    auto first = CannedResponse::json(200, R"([{"type":"file","path":"near","size":1}])");
    // The next link points at another hub. It is followed and its file "far" is included, but the
    // request must go out without the token, which is decided for each URL and not once per
    // listing.
    first.headers.emplace_back("Link", "<" + elsewhere.baseURL() + root + ">; rel=\"next\"");
    hub_.respondNext(root, first);
    EXPECT_EQ(paths(list("")), (std::vector<std::string>{"near", "far"}));
    EXPECT_EQ(hub_.requests().at(0).header("Authorization"), "Bearer secret");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

TEST_F(HFTreeListerTest, OversizedPagesAreRefused) {
    const std::string root = LoopbackHub::treePath(kListedRepo, "main");
    // The padding makes the body two bytes longer than the limit while it remains a valid empty
    // array, so only its size can cause the failure.
    hub_.respondNext(root, CannedResponse::json(200, "[" + std::string(HFTreeLister::maxPageBytes, ' ') + "]"));
    try {
        list("");
        FAIL();
    } catch (const platform::net::URLError& e) {
        EXPECT_EQ(e.code(), platform::net::URLError::Code::dataLengthExceedsMaximum);
    }
}

// The refused path comes from the server and ends up in the log, so control bytes are written as
// \x01 or \x1B; the raw sequence in the second case would clear a terminal. Long paths are cut
// after 200 characters, here "../" plus 197 x, and closed with an ellipsis.
TEST_F(HFTreeListerTest, ARefusedEntryIsNamedEscapedAndBounded) {
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"../etc/passwd", "../etc/passwd"},
        {"a/\x01\x1b[2Jb", "a/\\x01\\x1B[2Jb"},
        {"../" + std::string(300, 'x'), "../" + std::string(197, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        hub_.setListing(kListedRepo, "main", "", nlohmann::json::array({{{"type", "file"}, {"path", c.path}}}));
        EXPECT_TRUE(caught<DownloadError>([&] { list(""); }));
        EXPECT_EQ(warnings().back(), "Refusing listing entry \"" + c.shown + "\" of " + kListedRepo +
                                         ": it could leave the repository folder.");
    }
}

// A hub whose every page links to a new cursor, answered without a network.
HFTreeLister::Fetch endlessFetch(int entriesPerPage, std::atomic<int>& pages) {
    // The page counter is captured by reference and must outlive the returned function; the caller
    // reads it afterwards to learn how many pages were fetched.
    return [entriesPerPage, &pages](const platform::net::URL& page, std::stop_token) {
        const int n = pages++;
        // Written out directly: a million entries built as a document first cost more than the listing.
        const std::string prefix = R"({"type":"file","path":"f)" + std::to_string(n) + "_";
        std::string body = "[";
        // Ten bytes beyond the prefix are enough for each entry: a comma, up to five digits for
        // indexes below 100,000, and the two closing characters. The final 2 is for the brackets.
        body.reserve(size_t(entriesPerPage) * (prefix.size() + 10) + 2);
        for (int i = 0; i < entriesPerPage; ++i) {
            if (i) body += ',';
            body += prefix;
            body += std::to_string(i);
            body += "\"}";
        }
        body += ']';
        platform::net::HTTPResponse response;
        response.statusCode = 200;
        response.url = page;
        const std::string here = page.absoluteString();
        // Cuts off the old query before adding the new cursor; the first URL has none, and substr
        // then keeps it whole. Each cursor is new, so the check for repeated links cannot end the
        // listing before the caps do.
        response.headers.set(
            "Link", "<" + here.substr(0, here.find('?')) + "?cursor=" + std::to_string(n + 1) + ">; rel=\"next\"");
        return std::pair{platform::net::Data(body.begin(), body.end()), response};
    };
}

// With one entry per page, the page cap applies after 10,000 pages. With 100,000 per page, ten
// pages make exactly 1,000,000, which is still allowed, and the eleventh goes over. The filter
// rejects everything, so the entry cap must count entries as read and not as kept.
TEST_F(HFTreeListerTest, EndlessListingsAreCutAtThePageAndEntryCaps) {
    const struct {
        int entriesPerPage;
        int pagesRead;
        std::string message;
    } cases[] = {
        {1, HFTreeLister::maxPages, "Listing of " + kListedRepo + " exceeds 10000 pages; refusing it as endless."},
        {100'000, 11, "Listing of " + kListedRepo + " exceeds 1000000 entries; refusing it as endless."},
    };
    for (const auto& c : cases) {
        std::atomic<int> pages{0};
        const auto error = caught<DownloadError>([&] {
            HFTreeLister::listTree(
                kListedRepo, "main", "", [](const std::string&, bool) { return false; },
                endlessFetch(c.entriesPerPage, pages));
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), DownloadError::Case::invalidResponse);
        EXPECT_EQ(pages.load(), c.pagesRead);
        EXPECT_EQ(warnings().back(), c.message);
    }
}

TEST_F(HFTreeListerTest, ATricklingPageStallsLikeAFileTransfer) {
    // A byte each 100 ms of a page padded to 6,000 bytes: ten minutes whole, cut for a stall at the
    // first half-second window of fewer than 100 bytes, long before its end.
    CannedResponse slow =
        CannedResponse::json(200, R"([{"type": "file", "path": "a.json", "size": 1}])" + std::string(5950, ' '));
    slow.chunkSize = 1;
    slow.chunkDelay = std::chrono::milliseconds(100);
    hub_.respondNext(LoopbackHub::treePath(kListedRepo, "main"), slow);
    DownloadConfig config;
    // One byte each 100 ms gives about five bytes per half-second window, far below the 100
    // required. The limits are passed to the fetch function, which does the transfer, and not to
    // listTree.
    config.minStallBytes = 100;
    config.stallWindow = 0.5;
    const auto error = caught<DownloadError>([&] {
        HFTreeLister::listTree(
            kListedRepo, "main", "", [](const std::string&, bool) { return true; },
            HFTreeLister::fetch(HFClient::session(), config));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), DownloadError::Case::stalled);
}

}  // namespace

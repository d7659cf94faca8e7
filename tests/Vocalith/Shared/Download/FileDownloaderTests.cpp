/*
 * Runs FileDownloader against HTTP servers on the loopback interface and checks both the requests
 * it sends and the files it leaves. A transfer grows a .partial file with the server's validator
 * beside it in .partial.etag; a later request resumes with Range and If-Range, and a complete file
 * ends up under its final name. Tests enter at several depths: ensure for the whole path, download
 * for the partial file alone, streamDownload for one transfer, fetchData for a body in memory. The
 * base URL and offline mode are process-wide, so the fixture sets them again before each test.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/Vocalith/Shared/Download/CacheTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/RawHTTPResponder.hpp"

#include <csignal>
#include <functional>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace vocalith;
using cachetest::HubCacheFolderTest;
using platform::net::URLError;
using testsupport::CannedResponse;
using testsupport::LoopbackHub;
using testsupport::RawConnection;
using testsupport::RawHTTPResponder;
namespace fs = std::filesystem;

const std::string kRepo = "owner/model";

// The seed makes the bytes repeatable, and their lack of pattern makes a piece that is doubled,
// lost or put at the wrong offset show up in a plain comparison.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Tests that are not about stalls leave both stall settings at 0. Those that are pass a window of
// a fraction of a second, so that they end quickly.
DownloadConfig fastConfig(std::int64_t minStallBytes = 0, double stallWindow = 0) {
    DownloadConfig config = DownloadConfig::defaults();
    config.timeout = 20;
    config.minStallBytes = minStallBytes;
    config.stallWindow = stallWindow;
    return config;
}

// The error beneath the download failure that `body` throws; none when it throws no download failure.
template <class Body>
std::optional<DomainError> underlyingFailure(Body&& body) {
    const std::optional<DownloadError> error = testsupport::caught<DownloadError>(std::forward<Body>(body));
    // The payload access below relies on this check: only a downloadFailed error carries an
    // underlying cause.
    if (!error || error->errorCase() != DownloadError::Case::downloadFailed) return std::nullopt;
    // An exception pointer does not reveal its type; rethrowing it is how the cause becomes a
    // DomainError again.
    return testsupport::caught<DomainError>(
        [&] { std::rethrow_exception(error->as<DownloadError::DownloadFailed>()->underlying); });
}

// Gives each test its own hub and an empty repository folder inside the temporary models folder.
// The base SetUp runs first, so the hub tokens are gone from the environment and retries no longer
// wait before a request is made.
class FileDownloaderHub : public HubCacheFolderTest {
protected:
    void SetUp() override {
        HubCacheFolderTest::SetUp();
        // One test switches offline mode on; setting it here keeps a test that ended early from
        // affecting the next one.
        HFClient::setOfflineMode(false);
        repoFolder_ = models_ / "model";
        useBase(hub_.baseURL());
    }
    void useBase(const std::string& base) { ModelRegistry::setBaseURL(base); }

    // A RemoteFile is written as the path, the listed size and an optional value that stays empty
    // throughout. A size of -1 means the listing gave none.
    FileDownloader::Outcome ensure(const RemoteFile& file, const DownloadConfig& config = fastConfig(),
                                   ByteProgressCallback onBytes = {}, std::stop_token stop = {}) {
        return FileDownloader::ensure(file, kRepo, repoFolder_ / file.path, "main", true, config, std::nullopt,
                                      std::move(onBytes), std::move(stop));
    }
    // The request a resume would make, as download() is called by ensure.
    platform::net::URLRequest fileRequest(const std::string& base, const std::string& path) {
        // The URL has the form base/owner/model/resolve/main/path. The parse result is
        // dereferenced unchecked, so base and path must form a valid URL.
        platform::net::URLRequest request(*platform::net::URL::parse(base + "/" + kRepo + "/resolve/main/" + path));
        request.timeoutInterval = 20;
        return request;
    }

    // The test framework builds a new fixture for each test, so the request log starts empty and
    // can be counted from zero.
    LoopbackHub hub_;
    fs::path repoFolder_;
};

// The first answer breaks off after 100000 of 300000 bytes. The retry inside ensure must ask only
// for the rest and join it to what was kept.
TEST_F(FileDownloaderHub, ResumesAfterADroppedConnectionWithRangeAndIfRange) {
    const std::string content = randomBytes(300000, 1);
    hub_.addFile(kRepo, "main", "weights/w.bin", content);
    const std::string path = LoopbackHub::resolvePath(kRepo, "main", "weights/w.bin");
    // The dropped answer names an ETag derived from the content itself, so that the retry's
    // If-Range can match the file the hub serves next.
    const std::string etag = "\"" + LoopbackHub::gitBlobSHA1(content) + "\"";
    CannedResponse dropped;
    dropped.body = content;
    dropped.contentType = "application/octet-stream";
    dropped.headers = {{"ETag", etag}};
    dropped.chunkSize = 1000;
    dropped.dropAfterBytes = 100000;
    // The canned answer is used once; the second request falls through to the file added above.
    hub_.respondNext(path, dropped);

    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    std::mutex lock;
    const auto outcome =
        ensure({"weights/w.bin", 300000, std::nullopt}, fastConfig(), [&](std::int64_t bytes, std::int64_t total) {
            std::lock_guard guard(lock);
            reports.emplace_back(bytes, total);
        });
    EXPECT_EQ(outcome, FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(repoFolder_ / "weights" / "w.bin"), content);
    // A leftover partial file or validator would be taken for an unfinished download next time.
    EXPECT_FALSE(fs::exists(repoFolder_ / "weights" / "w.bin.partial"));
    EXPECT_FALSE(fs::exists(repoFolder_ / "weights" / "w.bin.partial.etag"));

    const auto requests = hub_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Nothing was on disk yet, so the first request asks for the whole file.
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(requests[1].header("If-Range"), etag);
    // The first attempt ends at the kept bytes; the resumed one reports from above them up to
    // the whole size, never from 0 again.
    const auto lastKept = std::find_if(reports.begin(), reports.end(), [](auto& r) { return r.first == 100000; });
    ASSERT_NE(lastKept, reports.end());
    // The next element is dereferenced below, so it must exist.
    ASSERT_NE(lastKept + 1, reports.end());
    EXPECT_GT((lastKept + 1)->first, 100000);
    EXPECT_EQ((lastKept + 1)->second, 300000);
    // Pairs sort by bytes first, so this also shows that the count never fell between attempts.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back().first, 300000);
    EXPECT_EQ(reports.back().second, 300000);
}

// If-Range asks for the rest only if the file is unchanged; otherwise the server sends all of it
// with status 200. Adding that to the 1000 old bytes would mix two versions, so the partial file
// must be emptied before the new bytes go in.
TEST_F(FileDownloaderHub, AFullAnswerToARangeRequestRestartsTheFile) {
    const std::string content = randomBytes(5000, 2);
    const std::string path = LoopbackHub::resolvePath(kRepo, "main", "a.bin");
    CannedResponse changed;
    changed.body = content;
    changed.contentType = "application/octet-stream";
    changed.honourRange = false;  // a changed file: the whole body with status 200
    changed.headers = {{"ETag", "\"new\""}};
    changed.chunkSize = 500;
    changed.dropAfterBytes = 2000;
    hub_.respondNext(path, changed);
    const fs::path partial = repoFolder_ / "a.bin.partial";
    write(partial, std::string(1000, 'x'));
    // The stored text ends in a newline, yet the header checked below has none: the validator is
    // trimmed before it is sent.
    write(fs::path(partial.string() + ".etag"), "\"old\"\n");

    // A single attempt lets the dropped connection surface as URLError and leaves the partial file
    // as that attempt left it.
    EXPECT_THROW(
        FileDownloader::download(fileRequest(hub_.baseURL(), "a.bin"), "a.bin", 5000, partial, {}, 1, 0, fastConfig()),
        URLError);
    EXPECT_EQ(hub_.requests().at(0).header("Range"), "bytes=1000-");
    EXPECT_EQ(hub_.requests().at(0).header("If-Range"), "\"old\"");
    EXPECT_EQ(read(partial), content.substr(0, 2000));  // truncated first, then refilled
    // The validator must change together with the bytes, or the next resume would pair new content
    // with the old version's tag.
    EXPECT_EQ(read(fs::path(partial.string() + ".etag")), "\"new\"");
}

// Status 416 says the requested range cannot be served. Asking again from the same offset would
// fail the same way, so the partial file and its validator are given up, and the retry carries
// neither Range nor If-Range.
TEST_F(FileDownloaderHub, RejectedRangeStartsAgainFromScratch) {
    const std::string content = randomBytes(4000, 3);
    hub_.addFile(kRepo, "main", "b.bin", content);
    const std::string path = LoopbackHub::resolvePath(kRepo, "main", "b.bin");
    hub_.respondNext(path, CannedResponse::json(416, ""));
    write(repoFolder_ / "b.bin.partial", std::string(100, 'x'));
    write(repoFolder_ / "b.bin.partial.etag", "\"stale\"");

    EXPECT_EQ(ensure({"b.bin", 4000, std::nullopt}), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(repoFolder_ / "b.bin"), content);
    const auto requests = hub_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=100-");
    EXPECT_FALSE(requests[1].header("Range"));
    EXPECT_FALSE(requests[1].header("If-Range"));
}

// Each row plants a partial file of a listed size of 3000 and tells how many requests follow and
// from which byte. Resuming needs both a shorter partial file and a usable validator, as without
// one nothing ties the old bytes to the server's current file.
TEST_F(FileDownloaderHub, PartialFilesFoundAtStart) {
    const std::string content = randomBytes(3000, 4);
    hub_.addFile(kRepo, "main", "c.bin", content);
    const struct {
        std::string partial;
        std::optional<std::string> validator;
        int requests;
        std::optional<std::string> range;
    } cases[] = {
        {content, "\"v\"", 0, std::nullopt},                       // complete: accepted without a request
        {content + "extra", "\"v\"", 1, std::nullopt},             // too long: deleted and fetched from byte 0
        {content.substr(0, 1000), std::nullopt, 1, std::nullopt},  // no validator: never resumed
        {content.substr(0, 1000), " \n", 1, std::nullopt},         // blank validator: never resumed
        {content.substr(0, 1000), "\"v\"", 1, "bytes=1000-"},
    };
    for (const auto& c : cases) {
        fs::remove_all(repoFolder_);
        write(repoFolder_ / "c.bin.partial", c.partial);
        if (c.validator) write(repoFolder_ / "c.bin.partial.etag", *c.validator);
        // The hub's log spans all rows, so each row counts only the requests added since this
        // point.
        const auto before = hub_.requests().size();
        EXPECT_EQ(ensure({"c.bin", 3000, std::nullopt}), FileDownloader::Outcome::downloaded);
        EXPECT_EQ(read(repoFolder_ / "c.bin"), content);
        EXPECT_FALSE(fs::exists(repoFolder_ / "c.bin.partial.etag"));
        const auto requests = hub_.requests();
        ASSERT_EQ(static_cast<int>(requests.size() - before), c.requests) << c.partial.size();
        // The first row makes no request, so the log is still empty there and back() would have
        // nothing to return.
        if (c.requests > 0) {
            EXPECT_EQ(requests.back().header("Range"), c.range);
        }
    }
}

// Reading the validator must not hang or grow without bound. Opening a pipe waits for a writer and
// /dev/zero never ends, so only a regular file of limited size counts. In each case the 1000 bytes
// on disk cannot be resumed and the file is fetched whole.
TEST_F(FileDownloaderHub, AValidatorThatIsNoSmallFileIsNoValidator) {
    const std::string content = randomBytes(3000, 5);
    hub_.addFile(kRepo, "main", "h.bin", content);
    const fs::path validator = repoFolder_ / "h.bin.partial.etag";
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"pipe", [&] { ASSERT_EQ(mkfifo(validator.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", validator); }},
        {"folder", [&] { fs::create_directories(validator); }},
        {"over the cap", [&] { write(validator, std::string("\"").append(8192, 'v').append("\"")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This removes the planted link itself, not the device it points to.
        fs::remove_all(repoFolder_);
        // Written before the plant step, as it also creates the folder in which the pipe or link
        // is made.
        write(repoFolder_ / "h.bin.partial", content.substr(0, 1000));
        c.plant();
        const auto before = hub_.requests().size();
        EXPECT_EQ(ensure({"h.bin", 3000, std::nullopt}), FileDownloader::Outcome::downloaded);
        EXPECT_EQ(read(repoFolder_ / "h.bin"), content);
        const auto requests = hub_.requests();
        ASSERT_EQ(requests.size() - before, 1u);
        EXPECT_EQ(requests.back().header("Range"), std::nullopt);  // never resumed without a validator
    }
}

TEST_F(FileDownloaderHub, PresentEmptyOfflineAndEscapingFiles) {
    write(repoFolder_ / "present.bin", "anything");
    // The file holds 8 bytes and the listing says 999, so a file already in place is accepted by
    // its presence, not its size.
    EXPECT_EQ(ensure({"present.bin", 999, std::nullopt}), FileDownloader::Outcome::alreadyPresent);

    HFClient::setOfflineMode(true);
    // A listed size of 0 needs no transfer: the file and its folder are made locally, even
    // offline.
    EXPECT_EQ(ensure({"dir/empty.txt", 0, std::nullopt}), FileDownloader::Outcome::createdEmpty);
    EXPECT_TRUE(fs::exists(repoFolder_ / "dir" / "empty.txt"));
    try {
        // The first file that does need the network is refused, and the error names the operation
        // and path.
        ensure({"next.bin", 10, std::nullopt});
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
        EXPECT_EQ(error.as<DownloadError::NetworkDisabled>()->operation, "download(next.bin)");
    }
    HFClient::setOfflineMode(false);

    try {
        // The path climbs out of the repository folder, so it is rejected as an invalid artifact.
        ensure({"../../escape.bin", 10, std::nullopt});
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
    }
    EXPECT_FALSE(fs::exists(models_ / "escape.bin"));
    // None of the steps above may have reached the hub, the rejected path included.
    EXPECT_TRUE(hub_.requests().empty());
}

// A write that fails for lack of room would fail again on a retry, so the error must come out at
// once, as the filesystem error it is. The bytes written so far stay, ready for a resume once
// there is room.
TEST_F(FileDownloaderHub, AFullDiskIsNotRetriedAndKeepsThePartialFile) {
    const std::string content = randomBytes(200000, 5);
    hub_.addFile(kRepo, "main", "big.bin", content);
    // Files of this process cannot grow beyond 64 KiB: writes past it fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit is lowered; the hard one is copied unchanged, so the old value can be
    // restored without privileges.
    rlimit limit = previous;
    limit.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The error is held back and examined after the limit is restored, so that the checks and
    // their output do not run under it.
    std::exception_ptr error;
    try {
        ensure({"big.bin", 200000, std::nullopt});
    } catch (...) {
        error = std::current_exception();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_too_large);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << e.what();
    }
    EXPECT_EQ(hub_.requests().size(), 1u);
    // The bytes up to the limit were written and stay with their validator, so a later call could
    // go on from byte 65536.
    EXPECT_EQ(fs::file_size(repoFolder_ / "big.bin.partial"), 65536u);
    EXPECT_TRUE(fs::exists(repoFolder_ / "big.bin.partial.etag"));
    EXPECT_FALSE(fs::exists(repoFolder_ / "big.bin"));
}

// fetchData returns the body in memory, so its checks are the only barrier before a caller parses
// it. An empty body or an HTML page is an invalid artifact even with status 200.
TEST_F(FileDownloaderHub, FetchDataChecksTheBody) {
    hub_.addFile(kRepo, "main", "vocab.json", "{\"a\":1}");
    hub_.addFile(kRepo, "main", "empty.json", "");
    hub_.addFile(kRepo, "main", "page.json", "<!DOCTYPE html><html></html>");
    const auto url = [&](const std::string& name) {
        return *platform::net::URL::parse(hub_.baseURL() + LoopbackHub::resolvePath(kRepo, "main", name));
    };
    // The last two arguments are the number of attempts and the delay between them.
    const auto body = FileDownloader::fetchData(url("vocab.json"), "vocab", 3, 0);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":1}");
    const struct {
        std::string name;
        std::string reason;
    } cases[] = {{"empty.json", "empty file"}, {"page.json", "response body begins with HTML markup"}};
    for (const auto& c : cases) {
        // Counted per path, so requests for the other files do not blur the result.
        const auto before = hub_.requestCount(LoopbackHub::resolvePath(kRepo, "main", c.name));
        try {
            FileDownloader::fetchData(url(c.name), c.name, 2, 0);
            ADD_FAILURE() << c.name;
        } catch (const DownloadError& error) {
            ASSERT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
            EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason, c.reason);
        }
        // Both attempts are spent: a bad body is retried like a failed transfer, since the next
        // answer may be good.
        EXPECT_EQ(hub_.requestCount(LoopbackHub::resolvePath(kRepo, "main", c.name)) - before, 2);  // retried
    }
    // An HTTP status arrives as the cause inside downloadFailed, with the status as its code.
    const auto http = underlyingFailure([&] { FileDownloader::fetchData(url("absent.json"), "absent", 1, 0); });
    ASSERT_TRUE(http);
    EXPECT_EQ(http->domain(), "HTTP");
    EXPECT_EQ(http->code(), 404);
}

// Raw responses: exact control over ranges, timing and validators.
class FileDownloaderRaw : public FileDownloaderHub {};

// Builds a response head including the blank line that ends it, so callers append the body
// directly. It adds no Content-Length; a test that wants one, or wants to leave it out, decides
// that itself.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// The server sends 300 bytes and falls silent. The next 0.3 s window brings fewer than the 100
// bytes required, so the transfer is cancelled, and the retry asks for byte 300 onward.
TEST_F(FileDownloaderRaw, StallIsDetectedRetriedAndResumed) {
    const std::string content = randomBytes(1000, 6);
    RawHTTPResponder server([&](RawConnection& c) {
        if (!c.header("Range")) {
            c.send(head(200, {{"Content-Length", "1000"}, {"ETag", "\"s1\""}}) + content.substr(0, 300));
            // Holding the connection open is what makes this a stall; closing it would look like a
            // dropped connection. The wait ends when the client cancels, with 10 seconds as the
            // upper bound.
            c.waitForPeerClose(std::chrono::seconds(10));  // then nothing more: a stall
            return;
        }
        c.sendResponse(206, {{"Content-Range", "bytes 300-999/1000"}}, content.substr(300));
    });
    useBase(server.baseURL());
    const auto sink = platform::MemoryLogSink::install();
    EXPECT_EQ(ensure({"s.bin", 1000, std::nullopt}, fastConfig(100, 0.3)), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(repoFolder_ / "s.bin"), content);
    const auto heads = server.requestHeads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[1].find("Range: bytes=300-"), std::string::npos);
    EXPECT_NE(heads[1].find("If-Range: \"s1\""), std::string::npos);
    // The message prints the window in whole seconds, so 0.3 reads as 0s.
    bool warned = false;
    for (const auto& r : sink->records())
        warned |= r.message == "Download of s.bin stalled (<100 bytes in 0s); cancelling for retry.";
    EXPECT_TRUE(warned);
    // The sink is installed for the whole process and must be taken out before other tests log.
    platform::installLogSink(nullptr);
}

// Not even a response head arrives, so the stall check has to run from the start of the request
// rather than from the first byte received.
TEST_F(FileDownloaderRaw, SilentServerStallsAtTheFirstTick) {
    RawHTTPResponder server([](RawConnection& c) { c.waitForPeerClose(std::chrono::seconds(10)); });
    useBase(server.baseURL());
    const fs::path partial = repoFolder_ / "q.bin.partial";
    // This test calls download directly with a path in the repository folder, so it makes the
    // folder itself.
    fs::create_directories(repoFolder_);
    try {
        FileDownloader::download(fileRequest(server.baseURL(), "q.bin"), "q.bin", 10, partial, {}, 1, 0,
                                 fastConfig(1, 0.2));
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        ASSERT_EQ(error.errorCase(), DownloadError::Case::stalled);
        EXPECT_EQ(error.as<DownloadError::Stalled>()->path, "q.bin");
    }
    // With no response there was nothing to write, so no empty partial file may be left behind.
    EXPECT_FALSE(fs::exists(partial));
}

// The answer announces 100000 bytes and delivers a handful, which would also count as a stall. The
// status known from the head must win, as a 500 tells more than a timeout.
TEST_F(FileDownloaderRaw, SlowErrorAnswerEndsWithItsStatus) {
    RawHTTPResponder server([](RawConnection& c) {
        c.send(head(500, {{"Content-Length", "100000"}, {"Content-Type", "text/plain"}}) + "partial error page");
        c.waitForPeerClose(std::chrono::seconds(10));
    });
    useBase(server.baseURL());
    const fs::path partial = repoFolder_ / "e.bin.partial";
    fs::create_directories(repoFolder_);
    // A partial file from an earlier attempt, to show that the error page is not written over it
    // or after it.
    write(partial, "kept");
    write(fs::path(partial.string() + ".etag"), "\"k\"");
    const auto http = underlyingFailure([&] {
        FileDownloader::download(fileRequest(server.baseURL(), "e.bin"), "e.bin", 10, partial, {}, 1, 0,
                                 fastConfig(1000, 0.2));
    });
    ASSERT_TRUE(http);
    EXPECT_EQ(http->code(), 500);
    EXPECT_EQ(read(partial), "kept");  // an error answer writes nothing
    EXPECT_EQ(read(fs::path(partial.string() + ".etag")), "\"k\"");
}

// Status 206 alone does not prove that the body continues the file: bytes 500 onward were
// requested and the answer starts at 0. The downloader must compare Content-Range with its own
// offset and fetch again without a range.
TEST_F(FileDownloaderRaw, RangeAnswerThatDoesNotContinueThePartialFileRestartsIt) {
    const std::string content = randomBytes(1000, 7);
    RawHTTPResponder server([&](RawConnection& c) {
        if (c.header("Range")) {
            c.sendResponse(206, {{"Content-Range", "bytes 0-999/1000"}, {"ETag", "\"r\""}}, content);
            return;
        }
        c.sendResponse(200, {{"ETag", "\"r\""}}, content);
    });
    useBase(server.baseURL());
    const fs::path partial = repoFolder_ / "r.bin.partial";
    write(partial, content.substr(0, 500));
    write(repoFolder_ / "r.bin.partial.etag", "\"r\"");
    // Within one attempt: the misplaced range is never appended.
    std::int64_t most = 0;
    EXPECT_EQ(FileDownloader::download(
                  fileRequest(server.baseURL(), "r.bin"), "r.bin", 1000, partial,
                  [&](std::int64_t bytes, std::int64_t) { most = std::max(most, bytes); }, 1, 0, fastConfig()),
              partial);
    EXPECT_EQ(read(partial), content);
    // Appending the misplaced body to the 500 bytes on disk would have pushed the count to 1500.
    EXPECT_EQ(most, 1000);
    const auto heads = server.requestHeads();
    // One attempt was allowed, yet two requests went out: starting over here does not use up a
    // retry.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("Range: bytes=500-"), std::string::npos);
    EXPECT_EQ(heads[1].find("Range:"), std::string::npos);
}

// HTTP allows only a strong validator in If-Range, so a weak ETag is passed over for
// Last-Modified, or for nothing. In the last row the string is split after \x01, because a
// following b would be read as part of the hexadecimal escape.
TEST_F(FileDownloaderRaw, StoredValidatorFollowsTheResponse) {
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> stored;
    } cases[] = {
        {{{"ETag", "\"strong\""}}, "\"strong\""},
        {{{"ETag", "W/\"weak\""}}, std::nullopt},
        {{{"ETag", "W/\"weak\""}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "Wed, 21 Oct 2026 07:28:00 GMT"},
        {{{"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "Wed, 21 Oct 2026 07:28:00 GMT"},
        {{{"ETag",
           "\"a\x01"
           "b\""}},
         std::nullopt},  // control characters never travel back
    };
    for (const auto& c : cases) {
        RawHTTPResponder server([&](RawConnection& conn) {
            auto headers = c.headers;
            headers.emplace_back("Content-Length", "1000");
            // 400 of 1000 announced bytes and then a close: the failed attempt leaves the partial
            // file and validator in place to be examined.
            conn.send(head(200, headers) + std::string(400, 'z'));
            conn.close();
        });
        fs::create_directories(repoFolder_);
        const fs::path partial = repoFolder_ / "v.bin.partial";
        const fs::path validator = repoFolder_ / "v.bin.partial.etag";
        // A validator from an earlier answer. It must be replaced or removed, never left to
        // describe bytes that came from a different response.
        write(validator, "\"previous\"");
        EXPECT_THROW(FileDownloader::download(fileRequest(server.baseURL(), "v.bin"), "v.bin", 1000, partial, {}, 1, 0,
                                              fastConfig()),
                     URLError);
        EXPECT_EQ(fs::file_size(partial), 400u);
        if (c.stored) {
            EXPECT_EQ(read(validator), *c.stored);
        } else {
            EXPECT_FALSE(fs::exists(validator));
        }
        fs::remove_all(repoFolder_);
    }
}

// A cancelled download is no failure to retry, but its bytes are still good. They stay with their
// validator so that a later call can resume.
TEST_F(FileDownloaderRaw, CancellationKeepsThePartialFile) {
    RawHTTPResponder server([](RawConnection& c) {
        c.send(head(200, {{"Content-Length", "1000"}, {"ETag", "\"c\""}}) + std::string(300, 'c'));
        c.waitForPeerClose(std::chrono::seconds(10));
    });
    useBase(server.baseURL());
    std::stop_source stopper;
    try {
        ensure(
            {"c.bin", 1000, std::nullopt}, fastConfig(),
            [&](std::int64_t bytes, std::int64_t) {
                // The bytes may arrive in several pieces, so the stop waits until all 300 the
                // server sends have been counted.
                if (bytes >= 300) stopper.request_stop();
            },
            stopper.get_token());
        ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::cancelled);
    }
    EXPECT_EQ(server.connectionCount(), 1);  // not retried
    EXPECT_EQ(fs::file_size(repoFolder_ / "c.bin.partial"), 300u);
    EXPECT_EQ(read(repoFolder_ / "c.bin.partial.etag"), "\"c\"");

    // Cancelled before the transfer exists: the cancellation error, and no request at all.
    EXPECT_THROW(ensure({"c.bin", 1000, std::nullopt}, fastConfig(), {}, stopper.get_token()),
                 platform::CancellationError);
    // The stop token is still set from before, and the second call ends without opening a
    // connection.
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(fs::file_size(repoFolder_ / "c.bin.partial"), 300u);
}

// The total given to the callback is that of the whole file, not of the answer. It comes from
// Content-Range if stated there; with * it is the offset plus Content-Length, 4 + 6 = 10. A plain
// 200 uses Content-Length, and without one the total is -1, the body ending when the connection
// closes.
TEST_F(FileDownloaderRaw, ExpectedTotalOfATransfer) {
    const struct {
        std::string response;
        std::int64_t resumeOffset;
        std::int64_t total;
    } cases[] = {
        {head(206, {{"Content-Range", "bytes 4-9/10"}, {"Content-Length", "6"}}) + "456789", 4, 10},
        {head(206, {{"Content-Range", "bytes 4-9/*"}, {"Content-Length", "6"}}) + "456789", 4, 10},
        {head(200, {{"Content-Length", "6"}}) + "abcdef", 0, 6},
        {head(200, {{"Connection", "close"}}) + "abcdef", 0, -1},
    };
    for (const auto& c : cases) {
        RawHTTPResponder server([&](RawConnection& conn) {
            conn.send(c.response);
            conn.close();
        });
        fs::create_directories(repoFolder_);
        const fs::path partial = repoFolder_ / "t.bin.partial";
        // The file must already hold as many bytes as the offset says: 0123 for offset 4, an empty
        // file for offset 0.
        write(partial, std::string("0123").substr(0, static_cast<std::size_t>(c.resumeOffset)));
        std::vector<std::int64_t> totals;
        int responses = 0;
        const auto response = FileDownloader::streamDownload(
            fileRequest(server.baseURL(), "t.bin"), partial, c.resumeOffset, "t.bin", 0, 0, std::nullopt,
            [&](std::int64_t, std::int64_t total) { totals.push_back(total); },
            [&](const platform::net::HTTPResponse&) { ++responses; });
        // The response callback runs once for the transfer, however many pieces the body comes in.
        EXPECT_EQ(responses, 1);
        ASSERT_FALSE(totals.empty());
        EXPECT_EQ(totals.back(), c.total) << c.response;
        // Resumed bytes are appended, 4 + 6, while a start at 0 leaves the 6 received.
        EXPECT_EQ(fs::file_size(partial), c.resumeOffset == 4 ? 10u : 6u);
        fs::remove_all(repoFolder_);
    }
}

// Writing through the link would change a file outside the repository folder, and resuming would
// treat that file's content as downloaded bytes. The link is therefore dropped and a new file
// started.
TEST_F(FileDownloaderHub, APartialFileThatIsALinkIsNoPartialFile) {
    const std::string content = randomBytes(3000, 7);
    hub_.addFile(kRepo, "main", "l.bin", content);
    const fs::path victim = root_ / "victim.txt", partial = repoFolder_ / "l.bin.partial";
    write(victim, "secret");
    fs::create_directories(repoFolder_);
    fs::create_symlink(victim, partial);
    // A usable validator is present, so it is the link alone that rules out a resume.
    write(fs::path(partial.string() + ".etag"), "\"e\"");

    EXPECT_EQ(ensure({"l.bin", 3000, std::nullopt}), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(read(victim), "secret");
    // Renaming the link into place would leave the model file pointing elsewhere, so the result
    // must be a regular file.
    EXPECT_FALSE(fs::is_symlink(repoFolder_ / "l.bin"));
    EXPECT_EQ(read(repoFolder_ / "l.bin"), content);
    EXPECT_FALSE(hub_.requests().at(0).header("Range"));  // started from byte 0
}

// A body can end cleanly and still be too short. The size is judged against the listing, or, if
// that gives none, against the total in Content-Range; what did arrive is kept, and the next
// attempt continues after it.
TEST_F(FileDownloaderHub, AShortBodyKeepsItsBytesAndTheNextAttemptResumes) {
    const std::string content = randomBytes(3000, 8);
    const std::string etag = "\"" + LoopbackHub::gitBlobSHA1(content) + "\"";
    CannedResponse short206;  // the listing gives no size; the 206 ends before its Content-Range total
    short206.status = 206;
    // The canned body must go out exactly as written, not cut again to the requested range.
    short206.honourRange = false;
    short206.contentType = "application/octet-stream";
    short206.headers = {{"Content-Range", "bytes 10-19/3000"}, {"ETag", etag}};
    short206.body = content.substr(10, 10);
    CannedResponse short200;  // the listing gives the size; a complete-looking 200 brings a third of it
    short200.honourRange = false;
    short200.contentType = "application/octet-stream";
    short200.headers = {{"ETag", etag}};
    short200.body = content.substr(0, 1000);
    // The first row starts with 10 bytes on disk and receives 10, so it resumes at 20. The second
    // starts with nothing and receives 1000.
    const struct {
        const char* label;
        std::int64_t listedSize;
        const CannedResponse& first;
        std::string resumedRange;
    } cases[] = {{"short 206", -1, short206, "bytes=20-"}, {"short 200", 3000, short200, "bytes=1000-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new hub for each row, so both request logs start at zero and are checked with the same
        // indexes.
        LoopbackHub hub;
        useBase(hub.baseURL());
        hub.addFile(kRepo, "main", "s.bin", content);
        fs::remove_all(repoFolder_);
        // Only the 206 row needs bytes on disk beforehand, since its answer begins at byte 10.
        if (c.listedSize < 0) {
            write(repoFolder_ / "s.bin.partial", content.substr(0, 10));
            write(repoFolder_ / "s.bin.partial.etag", etag);
        }
        hub.respondNext(LoopbackHub::resolvePath(kRepo, "main", "s.bin"), c.first);

        EXPECT_EQ(ensure({"s.bin", c.listedSize, std::nullopt}), FileDownloader::Outcome::downloaded);
        EXPECT_EQ(read(repoFolder_ / "s.bin"), content);
        const auto requests = hub.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("Range"), c.resumedRange);
        EXPECT_EQ(requests[1].header("If-Range"), etag);
    }
}

}  // namespace

/*
 * Runs `URLSession` against servers on this machine and checks both what the caller gets and what
 * was sent. `LoopbackHub` serves added files and queued canned answers, while `RawHTTPResponder`
 * lets a test write the reply's bytes itself, broken ones included. `data` collects the whole
 * body; `stream` passes the head and then the blocks to handlers and returns the final head.
 * Failures arrive as a `URLError`, which `caught` picks up so that its code can be compared, but
 * an exception thrown by a handler must come out as itself.
 */
#include "platform/net/URLSession.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LoopbackHub.hpp"
#include "tests/support/RawHTTPResponder.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using testsupport::caught;

using namespace platform::net;
using namespace std::chrono_literals;
using testsupport::CannedResponse;
using testsupport::LoopbackHub;
using testsupport::RawConnection;
using testsupport::RawHTTPResponder;

// The text must be a valid URL, because the parse result is dereferenced unchecked. The timeout is
// in seconds and limits silence, not the whole transfer.
URLRequest requestFor(const std::string& text, double timeout = 10.0) {
    URLRequest request(*URL::parse(text));
    request.timeoutInterval = timeout;
    return request;
}

std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

TEST(NetURLSession, FetchesABodyWithItsHeadAndSendsTheRequestHeadersVerbatim) {
    LoopbackHub hub;
    hub.addFile("o/r", "main", "a/b.json", R"({"k":1})");
    auto request = requestFor(hub.baseURL() + LoopbackHub::resolvePath("o/r", "main", "a/b.json"));
    request.setValue("Bearer secret", "Authorization");
    const auto [body, response] = URLSession().data(request);
    EXPECT_EQ(text(body), R"({"k":1})");
    EXPECT_EQ(response.statusCode, 200);
    // The body `{"k":1}` is seven bytes long.
    EXPECT_EQ(response.expectedContentLength, 7);
    // The quotes belong to the ETag's value and must not be stripped.
    EXPECT_EQ(response.value("etag"), "\"" + LoopbackHub::gitBlobSHA1(R"({"k":1})") + "\"");
    const auto recorded = hub.requests().at(0);
    EXPECT_EQ(recorded.header("Authorization"), "Bearer secret");
    // If the client offered encodings, a server could compress the body, and lengths and offsets
    // would no longer be those of the file.
    EXPECT_FALSE(recorded.header("Accept-Encoding")) << "bodies must stay raw";
}

TEST(NetURLSession, RangeRequestsGetTheServersPartialAnswer) {
    LoopbackHub hub;
    hub.addFile("o/r", "main", "f.bin", "0123456789");
    auto request = requestFor(hub.baseURL() + LoopbackHub::resolvePath("o/r", "main", "f.bin"));
    // An open range: from offset 4 of ten bytes, six are left. The expected length below counts
    // that part, not the whole file.
    request.setValue("bytes=4-", "Range");
    const auto [body, response] = URLSession().data(request);
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_EQ(text(body), "456789");
    EXPECT_EQ(response.expectedContentLength, 6);
}

TEST(NetURLSession, FollowsRedirectsReportsOnlyTheFinalHeadAndKeepsTheTokenOnItsOrigin) {
    LoopbackHub target;
    target.addFile("o/r", "main", "f", "payload");
    const std::string finalURL = target.baseURL() + LoopbackHub::resolvePath("o/r", "main", "f");
    // Sends two heads that the caller must not see, an interim 100 and a 302 with a body of its
    // own, before the client moves on to the target.
    RawHTTPResponder origin([&](RawConnection& c) {
        c.send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
        c.sendResponse(302, {{"Location", finalURL}, {"X-Redirect", "yes"}}, "redirect body");
    });
    auto request = requestFor(origin.baseURL() + "/start");
    request.setValue("Bearer secret", "Authorization");
    int heads = 0;
    std::string received;
    StreamHandlers handlers;
    handlers.onResponse = [&](const HTTPResponse&) {
        ++heads;
        // No body byte may come before the head, not even one from the redirect's body.
        EXPECT_TRUE(received.empty());
    };
    handlers.onData = [&](std::span<const std::uint8_t> block) { received.append(block.begin(), block.end()); };
    const auto response = URLSession().stream(request, handlers);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(received, "payload");
    // The response names the URL that answered, not the one requested.
    EXPECT_EQ(response.url.absoluteString(), finalURL);
    // Headers of earlier heads must not be merged into the final one.
    EXPECT_FALSE(response.value("X-Redirect"));
    EXPECT_FALSE(response.value("X-Interim"));
    // The server named in the request does get the token; it is dropped only when the redirect
    // leaves for another origin.
    EXPECT_EQ(origin.requestHeads().at(0).find("Authorization: Bearer secret") != std::string::npos, true);
    EXPECT_FALSE(target.requests().at(0).header("Authorization")) << "token leaked to another origin";
}

TEST(NetURLSession, OnlyHttpAndHttpsAreSpoken) {
    // The scheme rule has to hold for a redirect's target too, or a server could send the client
    // to a local file.
    RawHTTPResponder origin([](RawConnection& c) { c.sendResponse(302, {{"Location", "file:///etc/passwd"}}, ""); });
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(origin.baseURL() + "/x")); }).value().code(),
              URLError::Code::unsupportedURL);
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor("file:///etc/passwd")); }).value().code(),
              URLError::Code::unsupportedURL);
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor("ftp://127.0.0.1/x")); }).value().code(),
              URLError::Code::unsupportedURL);
}

TEST(NetURLSession, TimeOutIsAnIdleLimitNotATotalOne) {
    RawHTTPResponder server([](RawConnection& c) {
        if (c.target() == "/trickle") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n");
            // Each byte restarts the idle clock: gaps of about 100 ms stay well under the 1 s
            // limit, although the whole transfer takes longer than that.
            for (int i = 0; i < 24 && c.sleepFor(100ms); ++i) c.send("x");
        } else {
            // Stalls until the client goes: only its idle limit can end the transfer.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nxx");
            c.waitForPeerClose(std::chrono::minutes(10));
        }
    });
    const auto trickled = URLSession().data(requestFor(server.baseURL() + "/trickle", 1.0));
    EXPECT_EQ(text(trickled.body), std::string(24, 'x'));  // 2.4 s in all, never 1 s idle

    // Two of the eight bytes arrive, then silence outlasts the 0.3 s limit.
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(server.baseURL() + "/stall", 0.3)); }).value().code(),
              URLError::Code::timedOut);
}

TEST(NetURLSession, AStopRequestCancelsARunningTransferAtOnce) {
    // Set on the server's thread and polled on this one, hence atomic.
    std::atomic<bool> peerClosed{false};
    // The server stalls until the client goes and the request waits an hour for a byte: only the
    // stop can end the transfer.
    RawHTTPResponder server([&](RawConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        peerClosed = c.waitForPeerClose(std::chrono::minutes(10));
    });
    std::stop_source stop;
    std::jthread canceller([&] {
        // Leaves time for the transfer to get going, so that the stop meets a running one.
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(server.baseURL() + "/x", 3600), stop.get_token()); })
                  .value()
                  .code(),
              URLError::Code::cancelled);
    canceller.join();
    // The server notices the closed connection on its own thread, perhaps after the client has
    // already thrown. Polling waits for it up to 30 s (3000 times 10 ms) and ends early once it is
    // seen.
    for (int i = 0; i < 3000 && !peerClosed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(peerClosed);

    std::stop_source early;
    // Here the stop comes before the request, which must fail without connecting: the server's
    // count stays at the one connection from above.
    early.request_stop();
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(server.baseURL() + "/y"), early.get_token()); })
                  .value()
                  .code(),
              URLError::Code::cancelled);
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(NetURLSession, TransportFailuresMapToTheirCodes) {
    RawHTTPResponder server([](RawConnection& c) {
        // Promises 100 bytes, sends three and closes, so the client can tell that the body was cut
        // short.
        if (c.target() == "/drop") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
        if (c.target() == "/garbage") c.send("NOT HTTP AT ALL\r\n\r\n");
        // "/nothing": closed without a reply
    });
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(server.baseURL() + "/drop")); }).value().code(),
              URLError::Code::networkConnectionLost);
    // A close before any head counts as a lost connection as well; bytes that are not HTTP, as in
    // the next case, are a bad response instead.
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(server.baseURL() + "/nothing")); }).value().code(),
              URLError::Code::networkConnectionLost);
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(server.baseURL() + "/garbage")); }).value().code(),
              URLError::Code::badServerResponse);

    int closedPort = 0;
    {
        // Lives just long enough to be given a port. Once it is gone nothing listens there, and
        // connecting is refused.
        RawHTTPResponder gone([](RawConnection&) {});
        closedPort = gone.port();
    }
    EXPECT_EQ(
        caught<URLError>([&] { URLSession().data(requestFor("http://127.0.0.1:" + std::to_string(closedPort) + "/")); })
            .value()
            .code(),
        URLError::Code::cannotConnectToHost);
}

TEST(NetURLSession, HandlersSeeTheHeadFirstAndMayEndTheTransfer) {
    LoopbackHub hub;
    // An HTTP error status is still an answer: `stream` returns it and delivers its 16-byte body
    // instead of throwing.
    hub.respondNext("/missing", CannedResponse::json(404, R"({"error":"nope"})"));
    // One list for both handlers, so that it records their order as well as their arguments.
    std::vector<std::string> events;
    StreamHandlers handlers;
    handlers.onResponse = [&](const HTTPResponse& r) { events.push_back("head " + std::to_string(r.statusCode)); };
    handlers.onData = [&](std::span<const std::uint8_t> b) { events.push_back("data " + std::to_string(b.size())); };
    const auto response = URLSession().stream(requestFor(hub.baseURL() + "/missing"), handlers);
    EXPECT_EQ(response.statusCode, 404);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "head 404");
    EXPECT_EQ(events[1], "data 16");

    hub.respondNext("/big", CannedResponse::json(200, std::string(100000, 'x')));
    // A type known only to this test: catching it proves that the handler's own exception came
    // through, not one translated into a `URLError`.
    struct DiskFull : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    StreamHandlers failing;
    failing.onData = [](std::span<const std::uint8_t>) { throw DiskFull("disk full"); };
    EXPECT_THROW(URLSession().stream(requestFor(hub.baseURL() + "/big"), failing), DiskFull);
}

TEST(NetURLSession, TicksRunDuringATransferAndMayAbortIt) {
    LoopbackHub hub;
    CannedResponse slow = CannedResponse::json(200, std::string(10, 'x'));
    // Ten bytes sent one at a time with 60 ms between them make a transfer of roughly 0.6 s. With
    // a tick every 100 ms, the three ticks required below leave ample slack.
    slow.chunkSize = 1;
    slow.chunkDelay = 60ms;
    // Queued twice, once for each of the two transfers in this test.
    hub.respondNext("/slow", slow, 2);
    int ticks = 0;
    StreamHandlers handlers;
    handlers.tickInterval = 100ms;
    handlers.onTick = [&] { ++ticks; };
    const auto start = std::chrono::steady_clock::now();
    URLSession().stream(requestFor(hub.baseURL() + "/slow"), handlers);
    // The upper bound follows the measured time: 650 ms divided by 100 ms is 6 in whole numbers,
    // so at most 7 ticks are allowed.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(ticks, 3);
    // Never more often than the interval, however long a loaded machine makes the transfer.
    EXPECT_LE(ticks, elapsed / handlers.tickInterval + 1);

    struct Stalled : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Replaces the counting handler, so the first tick of the second transfer ends it.
    handlers.onTick = [] { throw Stalled("stalled"); };
    EXPECT_THROW(URLSession().stream(requestFor(hub.baseURL() + "/slow"), handlers), Stalled);
}

TEST(NetURLSession, HubFaultsReachTheClientAsInjected) {
    LoopbackHub hub;
    hub.addFile("o/r", "main", "f.bin", "0123456789");
    CannedResponse dropped = CannedResponse::json(200, std::string(1000, 'd'));
    dropped.chunkSize = 100;
    // The connection breaks after three blocks of 100 although 1000 bytes were due. What arrived
    // before the break must still reach `onData`, so the count is exactly 300.
    dropped.dropAfterBytes = 300;
    hub.respondNext("/dropped", dropped);
    std::size_t received = 0;
    StreamHandlers handlers;
    handlers.onData = [&](std::span<const std::uint8_t> block) { received += block.size(); };
    EXPECT_EQ(
        caught<URLError>([&] { URLSession().stream(requestFor(hub.baseURL() + "/dropped"), handlers); }).value().code(),
        URLError::Code::networkConnectionLost);
    EXPECT_EQ(received, 300u);

    const std::string file = hub.baseURL() + LoopbackHub::resolvePath("o/r", "main", "f.bin");
    CannedResponse whole = CannedResponse::json(200, "0123456789");
    // A server is free to ignore a range. The client passes on the 200 and the whole body as they
    // came, so a caller that resumes must look at the status before it appends.
    whole.honourRange = false;
    hub.respondNext(LoopbackHub::resolvePath("o/r", "main", "f.bin"), whole);
    auto ranged = requestFor(file);
    ranged.setValue("bytes=4-", "Range");
    const auto ignored = URLSession().data(ranged);
    EXPECT_EQ(ignored.response.statusCode, 200);
    EXPECT_EQ(text(ignored.body), "0123456789");

    CannedResponse limited = CannedResponse::html(429, "<html>slow down</html>");
    limited.headers.emplace_back("Retry-After", "3");
    hub.respondNext("/limited", limited);
    const auto answer = URLSession().data(requestFor(hub.baseURL() + "/limited"));
    EXPECT_EQ(answer.response.statusCode, 429);
    EXPECT_EQ(answer.response.value("Retry-After"), "3");
    EXPECT_EQ(answer.response.value("Content-Type"), "text/html; charset=utf-8");
    // One request means that the client did not retry on its own; acting on Retry-After is left to
    // the caller.
    EXPECT_EQ(hub.requestCount("/limited"), 1);
}

TEST(NetURLSession, BodiesBeyondTheCapFail) {
    LoopbackHub hub;
    hub.respondNext("/big", CannedResponse::json(200, std::string(5000, 'x')), 2);
    // The cap is inclusive: 5000 bytes fail against 4999 but pass against 5000. The failed attempt
    // uses up one of the two queued answers.
    EXPECT_EQ(caught<URLError>([&] { URLSession().data(requestFor(hub.baseURL() + "/big"), {}, 4999); }).value().code(),
              URLError::Code::dataLengthExceedsMaximum);
    EXPECT_EQ(URLSession().data(requestFor(hub.baseURL() + "/big"), {}, 5000).body.size(), 5000u);
}

TEST(NetURLSession, ProxiesComeOnlyFromTheConfiguration) {
    RawHTTPResponder proxy([](RawConnection& c) { c.sendResponse(200, {}, "via proxy"); });
    RawHTTPResponder direct([](RawConnection& c) { c.sendResponse(200, {}, "direct"); });
    // These variables make many HTTP clients use a proxy. All three name a working one, so if any
    // were obeyed the body would read "via proxy".
    setenv("http_proxy", proxy.baseURL().c_str(), 1);
    setenv("HTTP_PROXY", proxy.baseURL().c_str(), 1);
    setenv("ALL_PROXY", proxy.baseURL().c_str(), 1);
    EXPECT_EQ(text(URLSession().data(requestFor(direct.baseURL() + "/f")).body), "direct");

    URLSessionConfiguration configuration;
    // The first slot serves https URLs and the second http ones, so this setting applies to the
    // plain http request below.
    configuration.connectionProxies = ProxySettings{std::nullopt, ProxyServer{"127.0.0.1", proxy.port()}};
    EXPECT_EQ(text(URLSession(configuration).data(requestFor(direct.baseURL() + "/f")).body), "via proxy");
    // A proxy is sent the full URL in the request line, not just the path. Finding this at index 0
    // also shows that the earlier request never reached the proxy. `rfind` with position 0 tests
    // for a prefix.
    EXPECT_EQ(proxy.requestHeads().at(0).rfind("GET " + direct.baseURL() + "/f HTTP/1.1\r\n", 0), 0u);

    // The same proxy in the https slot must leave an http request going direct.
    configuration.connectionProxies = ProxySettings{ProxyServer{"127.0.0.1", proxy.port()}, std::nullopt};
    EXPECT_EQ(text(URLSession(configuration).data(requestFor(direct.baseURL() + "/f")).body), "direct")
        << "an https proxy does not serve http URLs";
}

TEST(NetURLSession, HeaderValuesAreSentAsGivenEvenWhenEmpty) {
    RawHTTPResponder server([](RawConnection& c) { c.sendResponse(200, {}, "ok"); });
    auto request = requestFor(server.baseURL() + "/h");
    request.setValue("Bearer ", "Authorization");
    // An empty value must still produce a header line, not remove the header.
    request.setValue("", "X-Empty");
    URLSession().data(request);
    const std::string head = server.requestHeads().at(0);
    // The leading line break makes sure that the name starts a line and is not the tail of another
    // header.
    EXPECT_NE(head.find("\r\nAuthorization: Bearer"), std::string::npos);
    EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos);
}

}  // namespace

/*
 * Checks the static helpers of HFClient without sending a request: each response is built in
 * memory and passed straight to the function under test. Most tests walk a table of inputs and
 * expected results, and the rate-limit and markup checks are judged by the exception they throw.
 * The token, the base URL and the offline switch live in process-wide state, so a test that
 * depends on one sets it first instead of relying on what an earlier test left.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

using namespace vocalith;
using platform::net::HTTPResponse;
using platform::net::URL;

HTTPResponse responseWith(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPResponse response{*URL::parse("http://127.0.0.1/x"), status, {}, -1};
    for (auto& [name, value] : headers) response.headers.add(name, value);
    return response;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The result must be in UTC because the format ends in a literal GMT, hence gmtime_r and not
// localtime_r. Day and month names come from strftime and are the English ones HTTP expects as
// long as the process keeps the default C locale.
std::string httpDate(std::time_t t) {
    char buffer[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// A variable that is set but empty still ends the search: with "" in the first and "real" in the
// second, the token is "". Values come back untrimmed, so " b " keeps its spaces.
TEST(HFClientToken, FirstPresentVariableWinsEvenWhenEmpty) {
    const char* names[] = {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"};
    const struct {
        const char* values[3];
        std::optional<std::string> token;
    } cases[] = {
        {{nullptr, nullptr, nullptr}, std::nullopt},
        {{"a", "b", "c"}, "a"},
        {{"", "real", nullptr}, ""},
        {{nullptr, " b ", "c"}, " b "},
        {{nullptr, nullptr, "c"}, "c"},
    };
    for (const auto& c : cases) {
        // Each case sets or unsets all three variables, so neither the previous case nor the
        // developer's own environment can leak into the result.
        for (int i = 0; i < 3; ++i) {
            if (c.values[i])
                setenv(names[i], c.values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_EQ(HFClient::huggingFaceToken(), c.token);
    }
}

TEST(HFClientToken, AuthorizationOnlyForTheHubsOwnOrigin) {
    ModelRegistry::setBaseURL("http://127.0.0.1:8080");
    setenv("HF_TOKEN", "", 1);
    // An empty token is still a token, so the header value is "Bearer " with nothing after it
    // rather than no header.
    EXPECT_EQ(HFClient::authorizationValue(*URL::parse("http://127.0.0.1:8080/api/x")), "Bearer ");
    setenv("HF_TOKEN", "tok", 1);
    EXPECT_EQ(HFClient::authorizationValue(*URL::parse("http://127.0.0.1:8080/api/x?cursor=1")), "Bearer tok");
    // Origin means scheme, host and port together. The next three URLs differ in the port, differ
    // in the scheme, or are relative and have no origin at all; each must get no token.
    EXPECT_FALSE(HFClient::authorizationValue(*URL::parse("http://127.0.0.1:8081/api/x")));
    EXPECT_FALSE(HFClient::authorizationValue(*URL::parse("https://127.0.0.1:8080/api/x")));
    EXPECT_FALSE(HFClient::authorizationValue(*URL::parse("/api/x")));
    unsetenv("HF_TOKEN");
    unsetenv("HUGGING_FACE_HUB_TOKEN");
    unsetenv("HUGGINGFACEHUB_API_TOKEN");
    EXPECT_FALSE(HFClient::authorizationValue(*URL::parse("http://127.0.0.1:8080/api/x")));
}

// The number must fill the whole header, so " 5" and "5 " give nothing, while "1e1" reads as 10.
// Negative numbers, NaN and dates in the past become 0, which means the caller never sees a
// negative wait. A date is only read with the zone GMT.
TEST(HFClientRetryAfter, ReadsSecondsOrAnHTTPDate) {
    const auto now = std::time(nullptr);
    const struct {
        std::optional<std::string> header;
        std::optional<double> seconds;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"120", 120.0},
        {"1.5", 1.5},
        {"1e1", 10.0},
        {"-5", 0.0},
        {"nan", 0.0},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {httpDate(now - 3600), 0.0},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 0.0},
        {"Wed, 21 Oct 2015 07:28:00 XYZ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto response = c.header ? responseWith(503, {{"retry-after", *c.header}}) : responseWith(503);
        EXPECT_EQ(HFClient::retryAfter(response), c.seconds) << c.header.value_or("(absent)");
    }
    // The date holds whole seconds and the clock moves on before it is read, so the wait can be at
    // most 100. The lower bound leaves ten seconds for a slow machine. The capitalised header
    // name, next to the lowercase one above, shows that the lookup ignores case.
    const auto future = HFClient::retryAfter(responseWith(429, {{"Retry-After", httpDate(now + 100)}}));
    ASSERT_TRUE(future);
    EXPECT_GT(*future, 90.0);
    EXPECT_LE(*future, 100.0);
}

TEST(HFClientRateLimit, Only429And503AreRateLimitsAndOnlyTheyReadTheHint) {
    // The context is a callable so that its text is built only when an error is really thrown; the
    // counter must stay at 0 through the eight calls for other statuses, even though each carries
    // a Retry-After header.
    int contextCalls = 0;
    auto context = [&] {
        ++contextCalls;
        return std::string("listing files in sub");
    };
    for (int status : {200, 404, 500, 502}) {
        EXPECT_NO_THROW(HFClient::checkRateLimit(responseWith(status, {{"Retry-After", "5"}}), context));
        EXPECT_NO_THROW(HFClient::checkRateLimitForRetry(responseWith(status, {{"Retry-After", "5"}}), context));
    }
    EXPECT_EQ(contextCalls, 0);

    try {
        HFClient::checkRateLimit(responseWith(503), context);
        FAIL();
    } catch (const DownloadError& e) {
        ASSERT_EQ(e.errorCase(), DownloadError::Case::rateLimited);
        EXPECT_EQ(e.as<DownloadError::RateLimited>()->statusCode, 503);
        EXPECT_EQ(e.as<DownloadError::RateLimited>()->message, "Rate limited while listing files in sub (HTTP 503)");
    }
    // With a readable Retry-After, the retry variant throws a hint that carries the delay and
    // wraps the DownloadError as an exception pointer. Without the header, as in the 429 below,
    // the DownloadError is thrown directly.
    try {
        HFClient::checkRateLimitForRetry(responseWith(503, {{"Retry-After", "120"}}), context);
        FAIL();
    } catch (const RetryPolicy::RetryAfterHint& hint) {
        EXPECT_DOUBLE_EQ(hint.retryAfter(), 120.0);
        EXPECT_THROW(std::rethrow_exception(hint.underlying()), DownloadError);
    }
    EXPECT_THROW(HFClient::checkRateLimitForRetry(responseWith(429), context), DownloadError);
}

// Two questions are kept apart: whether a body is an HTML or XML page, and whether it starts with
// markup at all. "<div>" is no page but is still rejected as JSON. An empty body passes here,
// since only markup is refused. Snippets drop leading whitespace and stop at 100 characters, hence
// "<" plus 99 x.
TEST(HFClientMarkup, RecognisesMarkupAndRejectsItWhereJSONIsExpected) {
    const struct {
        std::string body;
        bool html;
        bool rejected;
        std::string snippet;
    } cases[] = {
        {"", false, false, ""},
        {" \r\n\t [ {\"path\": \"a\"} ]", false, false, ""},
        {"   <!DOCTYPE HTML><html><body>Too many requests</body></html>", true, true,
         "<!DOCTYPE HTML><html><body>Too many requests</body></html>"},
        {"\n<HTML lang=en>", true, true, "<HTML lang=en>"},
        {"<?xml version=\"1.0\"?><Error/>", true, true, "<?xml version=\"1.0\"?><Error/>"},
        {"<div>not a page</div>", false, true, "<div>not a page</div>"},
        {"\xff\xfe[1,2]", false, false, ""},
        {"\xff <html>", false, false, ""},
        {"<" + std::string(300, 'x'), false, true, "<" + std::string(99, 'x')},
        {"<" + std::string(600, 'x'), false, true, "<" + std::string(99, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HFClient::looksLikeHTML(bytes(c.body)), c.html) << c.body;
        try {
            HFClient::validateJSONResponse(bytes(c.body), "sub/dir");
            // Reached only when validation did not throw, so it catches a body that should have
            // been rejected; the handler covers the opposite mistake.
            EXPECT_FALSE(c.rejected) << c.body;
        } catch (const DownloadError& e) {
            EXPECT_TRUE(c.rejected) << c.body;
            ASSERT_EQ(e.errorCase(), DownloadError::Case::htmlErrorResponse);
            EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->path, "sub/dir");
            EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->snippet, c.snippet);
        }
    }
    // Strict decoding fails (a character cut at byte 512): only the markup test decides, and
    // the snippet is empty.
    std::string cut = "<html>" + std::string(505, ' ') + "\xc3\xa9";
    // The tag and spaces take 6 + 505 = 511 bytes, so the two-byte é has its first byte inside the
    // 512-byte limit and its second outside.
    try {
        HFClient::validateJSONResponse(bytes(cut), "p");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->snippet, "");
    }
    // Snippets count characters, not bytes.
    const std::string accented = "<" + std::string(75, 'x') + "\xc3\xa9" + std::string(60, 'y');
    // The 100 characters are 1 + 75 + 1 + 23, which take 101 bytes because é needs two. Counting
    // bytes would lose the last y.
    try {
        HFClient::validateJSONResponse(bytes(accented), "p");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.as<DownloadError::HtmlErrorResponse>()->snippet,
                  "<" + std::string(75, 'x') + "\xc3\xa9" + std::string(23, 'y'));
    }
}

// The relation is matched as a whole word, in any case, within a space-separated list: "prefetch
// next" counts and "nextpage" does not. A comma inside the angle brackets belongs to the URL and
// must not split the header. A target that is no valid URL, such as one with a space, yields no
// next page.
TEST(HFClientPaging, FindsTheFirstLinkWithRelationNext) {
    const struct {
        std::optional<std::string> header;
        std::optional<std::string> next;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"<http://h/p?c=0>; rel=\"prev\", <http://h/p?c=2>; rel=\"next\"", "http://h/p?c=2"},
        {"<http://h/a>; rel=next", "http://h/a"},
        {"<http://h/a>; REL=\"NEXT\"", "http://h/a"},
        {"<http://h/a>; rel=\"prefetch next\"", "http://h/a"},
        {"<http://h/a>; rel=\" next \"; title=x", "http://h/a"},
        {"<http://h/a,b>; rel=\"next\"", "http://h/a,b"},
        {"<http://h/a>; rel=\"prev\"", std::nullopt},
        {"<http://h/a>; rel=\"nextpage\"", std::nullopt},
        {"<http://h/a>", std::nullopt},
        {"<http://h/a b>; rel=next", std::nullopt},
        {"<http://h/1>; rel=next, <http://h/2>; rel=next", "http://h/1"},
        {"http://h/a; rel=next", std::nullopt},
    };
    for (const auto& c : cases) {
        auto response = c.header ? responseWith(200, {{"link", *c.header}}) : responseWith(200);
        const auto next = HFClient::nextPageURL(response);
        EXPECT_EQ(next ? std::optional(next->absoluteString()) : std::nullopt, c.next) << c.header.value_or("(absent)");
    }
}

// The switch is shared by the whole process, so it must end up off again or later tests would be
// refused the network.
TEST(HFClientOffline, SwitchStartsOffAndHoldsItsValue) {
    EXPECT_FALSE(HFClient::offlineMode());
    HFClient::setOfflineMode(true);
    EXPECT_TRUE(HFClient::offlineMode());
    HFClient::setOfflineMode(false);
    EXPECT_FALSE(HFClient::offlineMode());
}

}  // namespace

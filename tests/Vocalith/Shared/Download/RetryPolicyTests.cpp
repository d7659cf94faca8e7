/*
 * Exercises the retry loop and the two checks that classify errors. The fixture swaps the sleeper
 * for one that records durations, so the back-off can be compared exactly, and it collects log
 * lines in memory. The loop tests hand withRetry a callable that fails on purpose, then look at
 * the attempts, waits and messages left behind. The classification tests need no fixture, because
 * they pass exception pointers straight to isRetryable and isCancellation.
 */
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "platform/net/URLError.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace vocalith;
using namespace std::chrono_literals;
using platform::net::URLError;

// Records the waits instead of sleeping.
class RetryPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = platform::MemoryLogSink::install();
        RetryPolicy::setSleeper([this](std::chrono::nanoseconds d, std::stop_token stop) {
            platform::checkCancellation(stop);
            // Stored in seconds, which lets the tests compare 0.5 or 30.0 directly.
            waits_.push_back(std::chrono::duration<double>(d).count());
        });
    }
    // The sleeper is set on the class and would outlive the test, while the lambda captures this
    // fixture, so it must be removed before the fixture goes away. An empty function brings back
    // the real sleep.
    void TearDown() override { RetryPolicy::setSleeper({}); }

    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        // Levels are not filtered, so an empty result means that nothing at all was logged.
        for (const auto& r : sink_->records()) out.push_back(r.message);
        return out;
    }

    AppLogger logger_{"DownloadUtils"};
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::vector<double> waits_;
};

DownloadError rateLimited() { return DownloadError::rateLimited(429, "Rate limited while downloading f (HTTP 429)"); }

// The wait doubles from the base delay: 1.0, 2.0 and 4.0 seconds after attempts 1 to 3. The fourth
// failure is the last allowed, so it is thrown with neither a wait nor a log line.
TEST_F(RetryPolicyTest, BacksOffExponentiallyAndRaisesTheLastError) {
    int attempts = 0;
    EXPECT_THROW(RetryPolicy::withRetry<int>("f.bin", 4, 1.0, logger_,
                                             [&](int attempt) -> int {
                                                 EXPECT_EQ(attempt, ++attempts);
                                                 throw rateLimited();
                                             }),
                 DownloadError);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(waits_, (std::vector<double>{1.0, 2.0, 4.0}));
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "Download attempt 1 for f.bin failed: Hugging Face rate limit encountered: Rate limited while "
              "downloading f (HTTP 429). Retrying in 1.0s.");
    EXPECT_EQ(lines[2].substr(0, 20), "Download attempt 3 f");
    EXPECT_TRUE(lines[2].ends_with("Retrying in 4.0s."));
}

// A hint of 120 seconds is cut to 30 and replaces the back-off of 1.0 and 2.0 seconds. The hint is
// only a carrier: after the third attempt the error inside it is thrown.
TEST_F(RetryPolicyTest, ServerHintIsCappedAt30sAndNeverEscapes) {
    int attempts = 0;
    try {
        RetryPolicy::withRetry<int>("f.bin", 3, 1.0, logger_, [&](int) -> int {
            ++attempts;
            throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(rateLimited()), 120);
        });
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.errorCase(), DownloadError::Case::rateLimited);
    }
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(waits_, (std::vector<double>{30.0, 30.0}));
    EXPECT_TRUE(warnings().at(0).ends_with("Retrying in 30.0s (server Retry-After)."));

    // A hint below the back-off leaves the back-off in charge, without the remark.
    waits_.clear();
    sink_->clear();
    EXPECT_THROW(RetryPolicy::withRetry<int>(
                     "g", 2, 4.0, logger_,
                     [&](int) -> int { throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(rateLimited()), 0); }),
                 DownloadError);
    EXPECT_EQ(waits_, (std::vector<double>{4.0}));
    // The expected text ends right after the duration, so an added server remark would fail the
    // match.
    EXPECT_TRUE(warnings().at(0).ends_with("Retrying in 4.0s."));
}

// Two ways out without a wait: a single attempt allowed, or an error that isRetryable rejects. The
// last part shows the loop returning the callable's value once an attempt succeeds.
TEST_F(RetryPolicyTest, StopsAtOnceWhenNotRetryableOrOutOfAttempts) {
    int attempts = 0;
    EXPECT_THROW(RetryPolicy::withRetry<int>("f", 1, 1.0, logger_,
                                             [&](int) -> int {
                                                 ++attempts;
                                                 throw rateLimited();
                                             }),
                 DownloadError);
    EXPECT_EQ(attempts, 1);
    attempts = 0;
    EXPECT_THROW(RetryPolicy::withRetry<int>("f", 5, 1.0, logger_,
                                             [&](int) -> int {
                                                 ++attempts;
                                                 throw DownloadError::downloadFailed(
                                                     "f", std::make_exception_ptr(DomainError("HTTP", 404)));
                                             }),
                 DownloadError);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(waits_.empty());
    EXPECT_TRUE(warnings().empty());

    // Attempts 1 and 2 fail with 503 and cost 0.5 and 1.0 seconds; attempt 3 returns, so two of
    // the five attempts stay unused.
    const auto value = RetryPolicy::withRetry<std::string>("f", 5, 0.5, logger_, [&](int attempt) -> std::string {
        if (attempt < 3) throw DownloadError::downloadFailed("f", std::make_exception_ptr(DomainError("HTTP", 503)));
        return "done on " + std::to_string(attempt);
    });
    EXPECT_EQ(value, "done on 3");
    EXPECT_EQ(waits_, (std::vector<double>{0.5, 1.0}));
}

// A stop during the wait surfaces as a cancellation, not as the rate-limit error that caused the
// wait.
TEST_F(RetryPolicyTest, CancellationDuringTheWaitEndsTheRetries) {
    RetryPolicy::setSleeper({});  // the real, cancellable sleep
    std::stop_source stop;
    // Declared after the stop source, so the thread is joined before the source it uses is
    // destroyed. The 100 ms let the first attempt fail and the wait begin.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    int attempts = 0;
    // A wait of an hour between attempts: only the stop can end it.
    EXPECT_THROW(RetryPolicy::withRetry<int>(
                     "f", 5, 3600.0, logger_,
                     [&](int) -> int {
                         ++attempts;
                         throw rateLimited();
                     },
                     stop.get_token()),
                 platform::CancellationError);
    EXPECT_EQ(attempts, 1);
}

// An error whose underlying error is whatever `next` holds, so a test can build a loop without an
// ownership cycle.
class ChainedError : public DomainError {
public:
    ChainedError(const std::exception_ptr* next) : DomainError("Test", 1), next_(next) {}
    // Read when asked, not at construction, so the variable may be filled later. It is not owned
    // and must outlive the error.
    std::exception_ptr underlying() const override { return *next_; }

private:
    const std::exception_ptr* next_;
};

// Download failures are judged by the error inside: domain HTTP with a status from 500 to 599 is
// retried, while 404, 600, another domain or a wrapped timeout is not. A bare URL error is judged
// by its code, also when it arrives as a plain domain error with -1001. A hint is rejected here
// although withRetry does retry on one, so the loop cannot apply this check to the hint itself.
TEST(RetryPolicyClassification, RetryableErrors) {
    using C = URLError::Code;
    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    const struct {
        std::exception_ptr error;
        bool retryable;
    } cases[] = {
        {ptr(URLError(C::timedOut)), true},
        {ptr(URLError(C::cannotConnectToHost)), true},
        {ptr(URLError(C::cannotFindHost)), true},
        {ptr(URLError(C::networkConnectionLost)), true},
        {ptr(URLError(C::notConnectedToInternet)), true},
        {ptr(URLError(C::dnsLookupFailed)), true},
        {ptr(URLError(C::secureConnectionFailed)), true},
        {ptr(URLError(C::resourceUnavailable)), true},
        {ptr(URLError(C::cancelled)), false},
        {ptr(URLError(C::badServerResponse)), false},
        {ptr(DomainError(URLError::domain, -1001)), true},
        {ptr(rateLimited()), true},
        {ptr(DownloadError::stalled("f", 120)), true},
        {ptr(DownloadError::invalidArtifact("f", "empty file")), true},
        {ptr(DownloadError::downloadFailed("f", ptr(DomainError("HTTP", 500)))), true},
        {ptr(DownloadError::downloadFailed("f", ptr(DomainError("HTTP", 599)))), true},
        {ptr(DownloadError::downloadFailed("f", ptr(DomainError("HTTP", 404)))), false},
        {ptr(DownloadError::downloadFailed("f", ptr(DomainError("HTTP", 600)))), false},
        {ptr(DownloadError::downloadFailed("f", ptr(DomainError("Other", 503)))), false},
        {ptr(DownloadError::downloadFailed("f", ptr(URLError(C::timedOut)))), false},
        {ptr(DownloadError::downloadFailed("f", nullptr)), false},
        {ptr(DownloadError::modelNotFound("f")), false},
        {ptr(DownloadError::htmlErrorResponse("f", "")), false},
        {ptr(DownloadError::networkDisabled("x")), false},
        {ptr(DownloadError::modelMissing("r", {})), false},
        {ptr(DownloadError::invalidResponse()), false},
        {ptr(DownloadError::unexpectedStatus("h", 500, "listing files")), true},
        {ptr(DownloadError::unexpectedStatus("h", 599, "listing files")), true},
        {ptr(DownloadError::unexpectedStatus("h", 404, "listing files")), false},
        {ptr(DownloadError::unexpectedStatus("h", 600, "listing files")), false},
        {ptr(RetryPolicy::RetryAfterHint(ptr(rateLimited()), 5)), false},
        {ptr(std::runtime_error("other")), false},
        {ptr(platform::CancellationError()), false},
        {nullptr, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(RetryPolicy::isRetryable(cases[i].error), cases[i].retryable) << i;
}

// The check looks at the error, then at what lies under it: A holds B, which holds the URL
// cancellation, and the answer is still true. Two codes count without a type of their own, -999 in
// the URL domain and 3072 in the Cocoa domain.
TEST(RetryPolicyClassification, CancellationFollowsTheUnderlyingChainAndStopsOnALoop) {
    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    const auto urlCancelled = ptr(URLError(URLError::Code::cancelled));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(platform::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(urlCancelled));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DomainError(URLError::domain, -999))));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DomainError("NSCocoaErrorDomain", 3072))));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DomainError("Wrapper", 7, urlCancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DomainError("A", 1, ptr(DomainError("B", 2, urlCancelled))))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(URLError(URLError::Code::timedOut))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DomainError("Wrapper", 7, ptr(std::runtime_error("x"))))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DownloadError::stalled("f", 1))));
    EXPECT_FALSE(RetryPolicy::isCancellation(nullptr));

    // Both variables exist before either error is built, because each error stores the address of
    // the other variable. The chain has no end, so a walk that missed the repeat would hang here.
    std::exception_ptr first, second;
    first = ptr(ChainedError(&second));
    second = ptr(ChainedError(&first));
    EXPECT_FALSE(RetryPolicy::isCancellation(first));
    std::exception_ptr self;
    // The shortest loop: an error that is its own cause.
    self = ptr(ChainedError(&self));
    EXPECT_FALSE(RetryPolicy::isCancellation(self));
}

}  // namespace

/*
 * Runs an operation until it succeeds, fails with an error not worth repeating, or uses up its
 * attempts, waiting between tries. The wait doubles each time and a server's hint can lengthen it.
 * isRetryable decides whether another try makes sense, while isCancellation also searches the
 * chain of causes. The waiting itself goes through a sleeper that is shared by the whole process
 * and can be replaced.
 */
#include "Vocalith/Shared/Download/RetryPolicy.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/net/URLError.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace vocalith {
namespace {

// Limits the server's hint alone: a hint of 120 seconds counts as 30, while a longer backoff still
// applies in full.
constexpr double kMaxServerWait = 30.0;
// Waits beyond this are not meaningful for a download; it also keeps nanoseconds in range.
constexpr double kMaxSleepSeconds = 86400.0 * 365;

std::mutex sleeperMutex;
RetryPolicy::Sleeper customSleeper;

void sleep(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    RetryPolicy::Sleeper sleeper;
    {
        // The sleeper is copied under the lock and called after its release, so a long wait blocks
        // neither setSleeper nor the waits of other threads.
        std::lock_guard lock(sleeperMutex);
        sleeper = customSleeper;
    }
    if (sleeper)
        sleeper(duration, stop);
    else
        platform::sleepFor(duration, stop);
}

// Takes a plain number because the code arrives either from a URLError or from a DomainError in
// the URL domain.
bool isRetryableURLErrorCode(long code) {
    using C = platform::net::URLError::Code;
    for (C c : {C::timedOut, C::cannotConnectToHost, C::cannotFindHost, C::networkConnectionLost,
                C::notConnectedToInternet, C::dnsLookupFailed, C::secureConnectionFailed, C::resourceUnavailable})
        if (static_cast<long>(c) == code) return true;
    return false;
}

std::string formatSeconds(double seconds) { return fixedText(seconds, 1); }

}  // namespace

// NaN and negative waits become 0, so the comparisons in run get an ordinary number.
RetryPolicy::RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : Error("The operation couldn’t be completed. (RetryPolicy.RetryAfterHint error 1.)"),
      underlying_(std::move(underlying)),
      retryAfter_(std::isnan(retryAfter) ? 0.0 : std::max(retryAfter, 0.0)) {}

RetryPolicy::Sleeper RetryPolicy::setSleeper(Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex);
    // After the swap the parameter holds the previous sleeper, which the caller can pass back
    // later to restore it. An empty one brings back the platform's sleep.
    std::swap(customSleeper, sleeper);
    return sleeper;
}

void RetryPolicy::run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                      const std::function<void(int)>& operation, const std::stop_token& stop) {
    maxAttempts = std::max(maxAttempts, 1);
    // The negated test also catches NaN, which a plain "less than 0" would let through.
    if (!(minBackoff >= 0)) minBackoff = 0;
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr error;
        double hint = 0;
        try {
            operation(attempt);
            return;
        } catch (const RetryAfterHint& wrapped) {
            // The hint is only a wrapper: the cause inside it is what gets classified, logged and
            // finally rethrown. The wrapper stands in when it holds no cause.
            error = wrapped.underlying() ? wrapped.underlying() : std::current_exception();
            hint = std::min(wrapped.retryAfter(), kMaxServerWait);
        } catch (...) {
            error = std::current_exception();
        }
        // Tested before the wait, so the last failure reaches the caller at once.
        if (attempt >= maxAttempts || !isRetryable(error)) std::rethrow_exception(error);

        // With minBackoff 1 the waits are 1, 2 and 4 seconds after attempts 1, 2 and 3; a hint of
        // 10 would raise each of them to 10.
        const double backoff = minBackoff * std::pow(2.0, attempt - 1);
        const double delay = std::max(backoff, hint);
        logger.warning("Download attempt " + std::to_string(attempt) + " for " + label +
                       " failed: " + localizedDescription(error) + ". Retrying in " + formatSeconds(delay) + "s" +
                       (backoff < hint ? " (server Retry-After)" : "") + ".");
        const double seconds = std::min(delay, kMaxSleepSeconds);
        // Runs outside the try block, so anything the sleeper throws ends the loop instead of
        // counting as a failed attempt. The operation is not given the stop token and has to watch
        // for a stop itself.
        sleep(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)), stop);
    }
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const platform::net::URLError& e) {
        return isRetryableURLErrorCode(static_cast<long>(e.code()));
    } catch (const DownloadError& e) {
        switch (e.errorCase()) {
            case DownloadError::Case::rateLimited:
            case DownloadError::Case::stalled:
            case DownloadError::Case::invalidArtifact: return true;
            case DownloadError::Case::unexpectedStatus: {
                const int status = e.as<DownloadError::UnexpectedStatus>()->statusCode;
                // Server errors may pass, so 503 is tried again, but 404 is not.
                return status >= 500 && status <= 599;
            }
            case DownloadError::Case::downloadFailed: {
                // Looks one level down: the cause must be an HTTP-domain error with a 5xx code,
                // and a missing cause means no retry.
                const auto& underlyingError = e.as<DownloadError::DownloadFailed>()->underlying;
                if (!underlyingError) return false;
                try {
                    std::rethrow_exception(underlyingError);
                } catch (const DomainError& underlying) {
                    return underlying.domain() == DomainError::httpDomain && underlying.code() >= 500 &&
                           underlying.code() <= 599;
                } catch (...) {
                    return false;
                }
            }
            default: return false;
        }
    } catch (const DomainError& e) {
        return e.domain() == platform::net::URLError::domain && isRetryableURLErrorCode(e.code());
    } catch (...) {
        return false;
    }
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    if (platform::isCancellationError(error)) return true;
    std::vector<std::exception_ptr> visited;
    std::exception_ptr current = error;
    while (current) {
        // A chain that leads back to an error already seen would otherwise loop forever.
        if (std::find(visited.begin(), visited.end(), current) != visited.end()) return false;
        visited.push_back(current);
        try {
            std::rethrow_exception(current);
        } catch (const platform::net::URLError& e) {
            // A URLError settles the question by its own code, and its causes are not followed.
            return e.code() == platform::net::URLError::Code::cancelled;
        } catch (const DomainError& e) {
            if (e.domain() == platform::net::URLError::domain &&
                e.code() == static_cast<long>(platform::net::URLError::Code::cancelled))
                return true;
            if (e.domain() == DomainError::cocoaDomain && e.code() == DomainError::cocoaUserCancelled) return true;
            // Moves on to the cause; a null one ends the loop, and the error is then no
            // cancellation.
            current = e.underlying();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace vocalith

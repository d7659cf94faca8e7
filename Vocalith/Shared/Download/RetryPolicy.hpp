#pragma once
// Bounded retries with exponential back-off that honours the server's wait, and the
// classification of errors worth another attempt or meaning cancellation.
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace vocalith {

class RetryPolicy {
public:
    // Wraps the error an operation really raised with the wait the server asked for. withRetry
    // unwraps it; it never reaches withRetry's callers.
    class RetryAfterHint : public Error {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter);
        const std::exception_ptr& underlying() const { return underlying_; }
        double retryAfter() const { return retryAfter_; }

    private:
        std::exception_ptr underlying_;
        double retryAfter_;
    };

    // How withRetry waits between attempts; throws platform::CancellationError when stopped.
    using Sleeper = std::function<void(std::chrono::nanoseconds, std::stop_token)>;
    // Replaces the process-wide sleeper (tests use a recording one); an empty one restores the
    // real sleep. Returns the previous one.
    static Sleeper setSleeper(Sleeper sleeper);

    // Runs operation(attempt) for attempts 1...maxAttempts until it returns. After a retryable
    // failure it logs a warning and waits max(minBackoff·2^(attempt−1), server hint capped at 30 s);
    // the last error (never the hint wrapper) is raised after the last attempt, or at once when
    // not retryable. A stop request during a wait raises platform::CancellationError.
    template <class T>
    static T withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                       const std::function<T(int attempt)>& operation, std::stop_token stop = {}) {
        std::optional<T> result;
        run(
            label, maxAttempts, minBackoff, logger, [&](int attempt) { result.emplace(operation(attempt)); }, stop);
        return std::move(*result);
    }

    static bool isRetryable(const std::exception_ptr& error);
    static bool isCancellation(const std::exception_ptr& error);

private:
    static void run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                    const std::function<void(int)>& attempt, const std::stop_token& stop);
};

}  // namespace vocalith

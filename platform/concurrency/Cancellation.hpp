#pragma once
// Cooperative cancellation through std::stop_token: the error a cancelled operation raises, and a
// sleep that a stop request ends at once.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <stop_token>

namespace platform {

// Raised by an operation whose stop token was triggered (the task-cancellation error).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Throws CancellationError when a stop has been requested.
void checkCancellation(const std::stop_token& stop);

// Whether `error` holds a CancellationError.
bool isCancellation(const std::exception_ptr& error);

// Sleeps for the duration; throws CancellationError as soon as a stop is requested, including
// before the sleep begins. Durations of zero or less return at once (after the check).
void sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop);

}  // namespace platform

/*
 * Turns stop requests into CancellationError, by polling or during a timed wait.
 */
#include "platform/concurrency/Cancellation.hpp"

#include <condition_variable>
#include <mutex>

namespace platform {

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    checkCancellation(stop);
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    // Nothing notifies this local condition, and the false predicate ignores spurious wake-ups, so
    // only the timeout or a stop ends the wait. The check after it tells the two apart.
    wakeUp.wait_for(lock, stop, duration, [] { return false; });
    checkCancellation(stop);
}

}  // namespace platform

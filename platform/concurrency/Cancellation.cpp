#include "platform/concurrency/Cancellation.hpp"

#include <condition_variable>
#include <mutex>

namespace platform {

bool isCancellationError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

void sleepFor(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    checkCancellation(stop);
    if (duration <= std::chrono::nanoseconds::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    wakeUp.wait_for(lock, stop, duration, [] { return false; });
    checkCancellation(stop);
}

}  // namespace platform

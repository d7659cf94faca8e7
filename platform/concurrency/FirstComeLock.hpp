#pragma once
// A lock granted in the order it was asked for. A waiter whose stop token fires leaves the queue
// and throws CancellationError without ever holding the lock; release() hands the lock straight
// to the oldest waiter. Not recursive: the holder must not acquire again.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

namespace platform {

class FirstComeLock {
public:
    // Throws CancellationError when a stop is requested before the lock is granted (also before
    // waiting begins). A waiter granted the lock keeps it even if its stop fires at that moment.
    void acquire(const std::stop_token& stop = {});
    // Only the holder releases, once per acquire.
    void release();
    // Waiters queued behind the holder.
    std::size_t waitingCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    bool held_ = false;
    std::deque<uint64_t> waiters_;  // oldest first
    uint64_t nextWaiter_ = 0;
    uint64_t grantedWaiter_ = 0;
    bool handedOver_ = false;  // the lock waits for grantedWaiter_ to take it
};

}  // namespace platform

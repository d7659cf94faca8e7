/*
 * Keeps a queue of waiter ids under one mutex; release passes ownership to the front id, which
 * acquire then recognises as its own.
 */
#include "platform/concurrency/FirstComeLock.hpp"

#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>

namespace platform {

void FirstComeLock::acquire(const std::stop_token& stop) {
    checkCancellation(stop);
    std::unique_lock lock(mutex_);
    if (!held_) {
        held_ = true;
        return;
    }
    const uint64_t id = nextWaiter_++;
    waiters_.push_back(id);
    if (changed_.wait(lock, stop, [&] { return handedOver_ && grantedWaiter_ == id; })) {
        handedOver_ = false;
        return;
    }
    // The id is still queued here, because release removes it only when granting it the lock.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), id));
    throw CancellationError();
}

void FirstComeLock::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // held_ stays true during the handover, so a newcomer queues instead of overtaking.
    grantedWaiter_ = waiters_.front();
    waiters_.pop_front();
    handedOver_ = true;
    changed_.notify_all();
}

std::size_t FirstComeLock::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace platform

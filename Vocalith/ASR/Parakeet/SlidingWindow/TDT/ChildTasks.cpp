/*
 * Each child runs its body, then queues its id and any error under the lock; next() takes the
 * front entry, joins that thread and forgets it. The thread map is used without the lock, so one
 * owning thread must make the calls.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChildTasks.hpp"

namespace vocalith {

ChildTasks::ChildTasks(std::stop_token parent)
    : chain_(std::move(parent), std::function<void()>([this] { source_.request_stop(); })) {}

ChildTasks::~ChildTasks() { stopAndJoinAll(); }

void ChildTasks::start(size_t id, std::function<void(std::stop_token)> body) {
    std::stop_token token = source_.get_token();
    threads_.insert_or_assign(id, std::jthread([this, id, token, body = std::move(body)] {
                                  std::exception_ptr error;
                                  try {
                                      body(token);
                                  } catch (...) {
                                      error = std::current_exception();
                                  }
                                  std::lock_guard guard(lock_);
                                  done_.emplace_back(id, error);
                                  finished_.notify_all();
                              }));
}

std::optional<size_t> ChildTasks::next() {
    if (threads_.empty()) return std::nullopt;
    std::pair<size_t, std::exception_ptr> item;
    {
        std::unique_lock guard(lock_);
        finished_.wait(guard, [&] { return !done_.empty(); });
        item = done_.front();
        done_.pop_front();
    }
    if (auto it = threads_.find(item.first); it != threads_.end()) {
        it->second.join();
        threads_.erase(it);
    }
    if (item.second) {
        // The local item keeps this error alive while done_ is cleared; errors queued by siblings
        // are dropped.
        stopAndJoinAll();
        std::rethrow_exception(item.second);
    }
    return item.first;
}

void ChildTasks::stopAndJoinAll() {
    source_.request_stop();
    // Joining happens without holding lock_, because a finishing child needs it to queue its
    // result and would otherwise block the join.
    for (auto& [id, thread] : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    std::lock_guard guard(lock_);
    done_.clear();
}

}  // namespace vocalith

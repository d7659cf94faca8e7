#pragma once
// The hand-over from audio threads to a consumer: a producer enqueues an item with the seconds of
// audio it carries and returns at once; one consumer thread runs the handler for each item, one at
// a time, in enqueue order. The backlog counts the seconds of items waiting or being handled.
//
// stop() lets a running handler finish, discards waiting items and returns when the consumer has
// ended; later enqueues do nothing. Destroying a queue without stop() hands every queued item to
// the handler before the destructor returns.
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tandu {

template <class T>
class SerialFeedQueue {
public:
    // The handler handles its own failures.
    using Handler = std::function<void(T item)>;

    explicit SerialFeedQueue(Handler handler) : consumer_([this, handler = std::move(handler)] { consume(handler); }) {}

    ~SerialFeedQueue() {
        finishStream();
        if (consumer_.joinable()) consumer_.join();
    }

    SerialFeedQueue(const SerialFeedQueue&) = delete;
    SerialFeedQueue& operator=(const SerialFeedQueue&) = delete;

    // Never waits for the consumer. Seconds that are not a finite non-negative number (a rate of
    // 0 gives infinity or NaN) count as 0, so the backlog stays a number.
    void enqueue(T item, double seconds) {
        if (!(std::isfinite(seconds) && seconds >= 0)) seconds = 0;
        {
            std::lock_guard guard(lock_);
            if (stopped_) return;
            pendingSeconds_ += seconds;
        }
        std::lock_guard guard(streamLock_);
        if (finished_) return;
        entries_.push_back(Entry{std::move(item), seconds});
        streamChanged_.notify_one();
    }

    double backlogSeconds() const {
        std::lock_guard guard(lock_);
        return pendingSeconds_;
    }

    void stop() {
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
        }
        finishStream();
        if (consumer_.joinable()) consumer_.join();
    }

private:
    struct Entry {
        T item;
        double seconds;
    };

    void finishStream() {
        std::lock_guard guard(streamLock_);
        finished_ = true;
        streamChanged_.notify_all();
    }

    void settle(double seconds) {
        std::lock_guard guard(lock_);
        pendingSeconds_ = pendingSeconds_ - seconds < 0 ? 0 : pendingSeconds_ - seconds;
    }

    void consume(const Handler& handler) {
        for (;;) {
            std::unique_lock stream(streamLock_);
            streamChanged_.wait(stream, [this] { return finished_ || !entries_.empty(); });
            if (entries_.empty()) return;
            Entry entry = std::move(entries_.front());
            entries_.pop_front();
            stream.unlock();

            bool stopped = false;
            {
                std::lock_guard guard(lock_);
                stopped = stopped_;
            }
            if (!stopped) handler(std::move(entry.item));
            settle(entry.seconds);
        }
    }

    mutable std::mutex lock_;  // guards pendingSeconds_ and stopped_ only
    double pendingSeconds_ = 0;
    bool stopped_ = false;

    std::mutex streamLock_;  // the unbounded stream of entries
    std::condition_variable streamChanged_;
    std::deque<Entry> entries_;
    bool finished_ = false;

    std::thread consumer_;  // last: started once everything above exists
};

}  // namespace tandu

#pragma once
// The hand-over from audio threads to a consumer: a producer enqueues an item with the seconds of
// audio it carries and returns at once; one consumer thread runs the handler for each item, one at
// a time, in enqueue order. The backlog counts the seconds of items waiting or being handled.
//
// stop() lets a running handler finish, discards waiting items and returns when the consumer has
// ended; later enqueues do nothing. finish() hands waiting items to the handler until the caller's
// time is up and discards (and counts) only the rest. Destroying a queue without stop() hands every queued item
// to the handler before the destructor returns.
//
// A bounded queue holds at most its bound of seconds: an enqueue that takes the backlog past it
// drops the oldest waiting items, down to the level it keeps, so that a consumer that has fallen
// behind costs a fixed amount of memory. Each item has its place on the stream of all items
// enqueued (the seconds enqueued before it); the consumer tells the skip handler of each span of
// that stream it dropped, before it handles the item after it.
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace tandu {

template <class T>
class SerialFeedQueue {
public:
    // The handler handles its own failures.
    using Handler = std::function<void(T item)>;
    // The span [start, end) of the stream whose items were dropped; on the consumer's thread.
    using SkipHandler = std::function<void(double start, double end)>;

    struct Bound {
        // Past this backlog an enqueue drops the oldest waiting items …
        double maxSeconds = INFINITY;
        // … until the backlog is no more than this (or nothing waits).
        double keepSeconds = INFINITY;
        SkipHandler skipped;
    };

    explicit SerialFeedQueue(Handler handler, Bound bound = {})
        : bound_(std::move(bound)), consumer_([this, handler = std::move(handler)] { consume(handler); }) {}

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
        std::deque<Entry> dropped;  // freed outside the locks
        {
            // The stream's lock first: an item counted in the backlog is always in the stream.
            std::lock_guard stream(streamLock_);
            if (finished_) return;
            double backlog = 0;
            {
                std::lock_guard guard(lock_);
                if (stopped_) return;
                pendingSeconds_ += seconds;
                backlog = pendingSeconds_;
            }
            entries_.push_back(Entry{std::move(item), seconds, streamSeconds_});
            streamSeconds_ += seconds;
            if (backlog > bound_.maxSeconds) dropped = dropOldest(backlog);
            streamChanged_.notify_one();
        }
        double droppedSeconds = 0;
        for (const Entry& entry : dropped) droppedSeconds += entry.seconds;
        if (droppedSeconds > 0) settle(droppedSeconds);
    }

    double backlogSeconds() const {
        std::lock_guard guard(lock_);
        return pendingSeconds_;
    }

    void stop() {
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
            finishing_ = false;
        }
        finishStream();
        if (consumer_.joinable()) consumer_.join();
    }

    // From now on the consumer asks `timeUp()` before each item: once it says the time is up (it
    // then stays up), the items are discarded, their seconds counted, instead of handled. Items are
    // still taken. Returns at once.
    void drainUntil(std::function<bool()> timeUp) {
        std::lock_guard guard(lock_);
        if (stopped_ || finishing_) return;
        finishing_ = true;
        timeUp_ = std::move(timeUp);
    }

    // drainUntil (unless begun), then takes no more items and returns when the consumer has ended,
    // with the seconds of the items discarded (told once).
    double finish(std::function<bool()> timeUp) {
        {
            std::lock_guard guard(lock_);
            if (!stopped_ && !finishing_) {
                finishing_ = true;
                timeUp_ = std::move(timeUp);
            }
            stopped_ = true;
        }
        finishStream();
        if (consumer_.joinable()) consumer_.join();
        std::lock_guard guard(lock_);
        return std::exchange(discardedSeconds_, 0);
    }

private:
    struct Entry {
        T item;
        double seconds;
        double start;  // on the stream of every item enqueued
    };
    struct Span {
        double start, end;
    };

    // Under streamLock_: the oldest waiting entries that take the backlog down to what it keeps.
    std::deque<Entry> dropOldest(double backlog) {
        std::deque<Entry> dropped;
        while (backlog > bound_.keepSeconds && entries_.size() > 1) {
            Entry& oldest = entries_.front();
            if (skipped_)
                skipped_->end = oldest.start + oldest.seconds;
            else
                skipped_ = Span{oldest.start, oldest.start + oldest.seconds};
            backlog -= oldest.seconds;
            dropped.push_back(std::move(oldest));
            entries_.pop_front();
        }
        return dropped;
    }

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
        bool timeWasUp = false;  // once up, the time stays up
        for (;;) {
            std::unique_lock stream(streamLock_);
            streamChanged_.wait(stream, [this] { return finished_ || !entries_.empty(); });
            // Items dropped before this one (or before the end) are told of first.
            const std::optional<Span> skipped = std::exchange(skipped_, std::nullopt);
            std::optional<Entry> entry;
            if (!entries_.empty()) {
                entry.emplace(std::move(entries_.front()));
                entries_.pop_front();
            }
            stream.unlock();
            if (skipped && bound_.skipped) bound_.skipped(skipped->start, skipped->end);
            if (!entry) return;

            bool stopped = false;
            bool finishing = false;
            std::function<bool()> timeUp;
            {
                std::lock_guard guard(lock_);
                stopped = stopped_;
                finishing = finishing_;
                timeUp = timeUp_;
            }
            if (finishing && !timeWasUp && timeUp) timeWasUp = timeUp();
            if (finishing ? !timeWasUp : !stopped) {
                handler(std::move(entry->item));
            } else if (finishing) {
                std::lock_guard guard(lock_);
                discardedSeconds_ += entry->seconds;
            }
            settle(entry->seconds);
        }
    }

    const Bound bound_;

    mutable std::mutex lock_;  // guards the backlog and how the queue ends
    double pendingSeconds_ = 0;
    bool stopped_ = false;
    bool finishing_ = false;  // items are handled until timeUp_ says the time is up
    std::function<bool()> timeUp_;
    double discardedSeconds_ = 0;

    std::mutex streamLock_;  // the stream of entries
    std::condition_variable streamChanged_;
    std::deque<Entry> entries_;
    double streamSeconds_ = 0;     // enqueued so far
    std::optional<Span> skipped_;  // dropped since the consumer last took an entry
    bool finished_ = false;

    std::thread consumer_;  // last: started once everything above exists
};

}  // namespace tandu

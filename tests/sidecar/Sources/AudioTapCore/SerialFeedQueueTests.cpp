#include "sidecar/Sources/AudioTapCore/SerialFeedQueue.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tandu::SerialFeedQueue;

// A handler that records the items and can hold each one until the test lets it go.
class GatedHandler {
public:
    explicit GatedHandler(bool gated) : gated_(gated) {}

    void operator()(int item) {
        std::unique_lock guard(lock_);
        started_.push_back(item);
        changed_.notify_all();
        changed_.wait(guard, [&] { return !gated_ || released_ > finished_.size(); });
        finished_.push_back(item);
        changed_.notify_all();
    }
    void waitStarted(size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return started_.size() >= count; });
    }
    void waitFinished(size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return finished_.size() >= count; });
    }
    void release() {
        std::lock_guard guard(lock_);
        ++released_;
        changed_.notify_all();
    }
    std::vector<int> started() {
        std::lock_guard guard(lock_);
        return started_;
    }
    std::vector<int> finished() {
        std::lock_guard guard(lock_);
        return finished_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool gated_;
    size_t released_ = 0;
    std::vector<int> started_, finished_;
};

TEST(SerialFeedQueue, HandlesEveryItemInEnqueueOrderEvenWhenReleasedWithoutStop) {
    GatedHandler handler(false);
    std::vector<int> expected;
    {
        SerialFeedQueue<int> queue([&](int item) { handler(item); });
        for (int i = 0; i < 200; ++i) {
            queue.enqueue(i, 0.01);
            expected.push_back(i);
        }
    }
    EXPECT_EQ(handler.finished(), expected);
}

TEST(SerialFeedQueue, TheBacklogCountsWaitingAndRunningItemsUntilEachHandlerReturns) {
    GatedHandler handler(true);
    SerialFeedQueue<int> queue([&](int item) { handler(item); });
    queue.enqueue(1, 0.5);
    queue.enqueue(2, 0.25);
    queue.enqueue(3, 0.125);
    handler.waitStarted(1);
    EXPECT_EQ(queue.backlogSeconds(), 0.875);
    handler.release();
    handler.waitStarted(2);
    EXPECT_EQ(queue.backlogSeconds(), 0.375);
    handler.release();
    handler.waitStarted(3);
    EXPECT_EQ(queue.backlogSeconds(), 0.125);
    handler.release();
    queue.stop();
    EXPECT_EQ(queue.backlogSeconds(), 0.0);
    EXPECT_EQ(handler.finished(), (std::vector<int>{1, 2, 3}));
}

TEST(SerialFeedQueue, SecondsThatAreNoDurationCountAsNothing) {
    GatedHandler handler(true);
    SerialFeedQueue<int> queue([&](int item) { handler(item); });
    queue.enqueue(1, 0.5);
    handler.waitStarted(1);
    for (const double seconds : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -1.0})
        queue.enqueue(2, seconds);
    EXPECT_EQ(queue.backlogSeconds(), 0.5);
    for (int i = 0; i < 5; ++i) handler.release();
    handler.waitFinished(5);
    queue.stop();
    EXPECT_EQ(handler.finished().size(), 5u);
    EXPECT_EQ(queue.backlogSeconds(), 0.0);
}

TEST(SerialFeedQueue, StopFinishesTheRunningHandlerAndDiscardsTheWaitingOnes) {
    GatedHandler handler(true);
    SerialFeedQueue<int> queue([&](int item) { handler(item); });
    queue.enqueue(1, 0.5);
    queue.enqueue(2, 0.25);
    queue.enqueue(3, 0.125);
    handler.waitStarted(1);
    std::thread stopper([&] { queue.stop(); });
    // Once stop has begun, an enqueue leaves the backlog as it was.
    for (;;) {
        const double before = queue.backlogSeconds();
        queue.enqueue(99, 1000);
        if (queue.backlogSeconds() == before) break;
        std::this_thread::yield();
    }
    handler.release();
    stopper.join();
    EXPECT_EQ(handler.started(), std::vector<int>{1});
    EXPECT_EQ(handler.finished(), std::vector<int>{1});
    EXPECT_EQ(queue.backlogSeconds(), 0.0);
    queue.enqueue(4, 1.0);
    EXPECT_EQ(queue.backlogSeconds(), 0.0);
}

TEST(SerialFeedQueue, RoundingNeverTakesTheBacklogBelowZero) {
    // Without the floor, these three leave -2.2e-16 behind.
    GatedHandler handler(false);
    SerialFeedQueue<int> queue([&](int item) { handler(item); });
    queue.enqueue(1, 0.1);
    queue.enqueue(2, 0.3);
    queue.enqueue(3, 1.1);
    handler.waitFinished(3);
    queue.stop();
    EXPECT_EQ(queue.backlogSeconds(), 0.0);
}

TEST(SerialFeedQueue, MoveOnlyItemsPassThrough) {
    std::vector<int> seen;
    {
        SerialFeedQueue<std::unique_ptr<int>> queue([&](std::unique_ptr<int> item) { seen.push_back(*item); });
        queue.enqueue(std::make_unique<int>(7), 0);
        queue.enqueue(std::make_unique<int>(8), 0);
    }
    EXPECT_EQ(seen, (std::vector<int>{7, 8}));
}

}  // namespace

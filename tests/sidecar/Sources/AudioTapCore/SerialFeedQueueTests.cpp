#include "sidecar/Sources/AudioTapCore/SerialFeedQueue.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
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

// An item that counts the seconds of audio alive, wherever the queue keeps it.
struct HeldAudio {
    HeldAudio(int id, double seconds, std::atomic<double>& alive) : id(id), seconds(seconds), alive(alive) {
        alive += seconds;
    }
    ~HeldAudio() { alive -= seconds; }
    HeldAudio(const HeldAudio&) = delete;
    HeldAudio& operator=(const HeldAudio&) = delete;
    int id;
    double seconds;
    std::atomic<double>& alive;
};

// A consumer far slower than its producer, on a bounded queue: across bounds, the level kept,
// item lengths and how often the consumer gets a turn (seeded), the audio held never passes the
// bound by more than the item handled and the newest one, and what was handled and what was
// skipped tile the stream exactly, each skip told before the item after it.
TEST(SerialFeedQueue, ABoundedQueueHoldsItsBoundAndTellsEachSpanItSkipped) {
    struct Told {
        bool skipped;
        double start, end;
    };
    int cells = 0;
    for (const double maxSeconds : {0.25, 1.0, 3.0}) {
        for (const double keepShare : {0.0, 0.5, 0.9}) {
            for (std::uint32_t seed = 1; seed <= 6; ++seed) {
                SCOPED_TRACE("bound " + std::to_string(maxSeconds) + " s, keeping " + std::to_string(keepShare) +
                             ", seed " + std::to_string(seed));
                ++cells;
                std::mt19937 random(seed);
                std::uniform_real_distribution<double> length(0.01, 0.2);
                std::uniform_int_distribution<int> turns(0, 3);
                const int count = 400;
                std::vector<double> starts;  // of each item, on the stream
                double total = 0;
                std::vector<double> lengths;
                for (int i = 0; i < count; ++i) {
                    lengths.push_back(length(random));
                    starts.push_back(total);
                    total += lengths.back();
                }

                std::atomic<double> alive = 0;
                double peak = 0;
                std::vector<Told> told;  // on the consumer's thread only
                GatedHandler gate(true);
                using Item = std::shared_ptr<HeldAudio>;
                {
                    SerialFeedQueue<Item> queue(
                        [&](Item item) {
                            told.push_back({false, starts[static_cast<size_t>(item->id)],
                                            starts[static_cast<size_t>(item->id)] + item->seconds});
                            gate(item->id);
                        },
                        {maxSeconds, maxSeconds * keepShare, [&](double start, double end) {
                             told.push_back({true, start, end});
                         }});
                    size_t released = 0;
                    for (int i = 0; i < count; ++i) {
                        queue.enqueue(std::make_shared<HeldAudio>(i, lengths[static_cast<size_t>(i)], alive),
                                      lengths[static_cast<size_t>(i)]);
                        peak = std::max(peak, alive.load());
                        EXPECT_LE(queue.backlogSeconds(), maxSeconds + 0.4 + 1e-9);
                        // Now and then the consumer gets through an item (after an enqueue one
                        // always waits or is at the handler).
                        if (turns(random) == 0) {
                            gate.waitStarted(released + 1);
                            gate.release();
                            gate.waitFinished(++released);
                        }
                    }
                    for (int i = 0; i < count; ++i) gate.release();
                }
                // Beyond the bound: at most the item being handled and the newest, each at most 0.2 s.
                EXPECT_LE(peak, maxSeconds + 0.4 + 1e-9);
                EXPECT_NEAR(alive.load(), 0.0, 1e-9);
                ASSERT_FALSE(told.empty());
                double at = 0;
                bool skippedSome = false;
                for (const Told& t : told) {
                    EXPECT_NEAR(t.start, at, 1e-9);
                    EXPECT_GT(t.end, t.start);
                    at = t.end;
                    skippedSome = skippedSome || t.skipped;
                }
                EXPECT_NEAR(at, total, 1e-9);
                EXPECT_TRUE(skippedSome);
                // Two skips in a row would be one span told in two pieces.
                for (size_t i = 1; i < told.size(); ++i) EXPECT_FALSE(told[i - 1].skipped && told[i].skipped);
            }
        }
    }
    EXPECT_EQ(cells, 54);
}

TEST(SerialFeedQueue, AQueueWithoutABoundSkipsNothing) {
    GatedHandler gate(true);
    int skips = 0;
    {
        SerialFeedQueue<int> queue([&](int item) { gate(item); },
                                   {INFINITY, INFINITY, [&](double, double) { ++skips; }});
        for (int i = 0; i < 1000; ++i) queue.enqueue(i, 1.0);
        EXPECT_EQ(queue.backlogSeconds(), 1000.0);
        for (int i = 0; i < 1000; ++i) gate.release();
    }
    EXPECT_EQ(gate.finished().size(), 1000u);
    EXPECT_EQ(skips, 0);
}

// finish() hands the waiting items on while the time lasts and counts the seconds of the rest;
// once up, the time stays up, and nothing enqueued after finish() began is taken.
TEST(SerialFeedQueue, FinishHandlesWhatWaitsUntilTheTimeIsUpAndCountsTheRest) {
    const int waiting = 8;
    for (int allowed = 0; allowed <= waiting + 2; ++allowed) {
        for (const bool flickers : {false, true}) {
            SCOPED_TRACE(std::to_string(allowed) + " allowed" + (flickers ? ", a time that flickers" : ""));
            GatedHandler gate(true);
            SerialFeedQueue<int> queue([&](int item) { gate(item); });
            queue.enqueue(0, 0.5);  // being handled as finish() begins
            std::vector<std::pair<int, double>> list;
            for (int i = 1; i <= waiting; ++i) {
                queue.enqueue(i, 0.125 * i);
                list.emplace_back(i, 0.125 * i);
            }
            gate.waitStarted(1);
            int asked = 0;
            // The drain's clock passes its deadline once `allowed` waiting items were handled; one
            // that flickers says so once only.
            const auto timeUp = [&] {
                ++asked;
                if (flickers) return asked == allowed + 1;
                return static_cast<int>(gate.finished().size()) > allowed;
            };
            double discarded = -1;
            std::thread finisher([&] { discarded = queue.finish(timeUp); });
            // Items enqueued before finish() took hold wait with the others.
            for (;;) {
                const double before = queue.backlogSeconds();
                queue.enqueue(99, 1000);
                if (queue.backlogSeconds() == before) break;
                list.emplace_back(99, 1000);
                std::this_thread::yield();
            }
            for (size_t i = 0; i <= list.size(); ++i) gate.release();
            finisher.join();
            std::vector<int> handled = {0};
            double expected = 0;
            for (size_t i = 0; i < list.size(); ++i) {
                if (static_cast<int>(i) < allowed)
                    handled.push_back(list[i].first);
                else
                    expected += list[i].second;
            }
            EXPECT_EQ(gate.finished(), handled);
            EXPECT_DOUBLE_EQ(discarded, expected);
            EXPECT_EQ(queue.backlogSeconds(), 0.0);
            EXPECT_LE(asked, allowed + 1);
            queue.enqueue(5, 1.0);
            EXPECT_EQ(queue.backlogSeconds(), 0.0);
            EXPECT_EQ(queue.finish(timeUp), 0.0);
        }
    }
}

// Between drainUntil() and finish() the queue still takes items (a stage before it still hands
// them on); each asks for the time, and once it is up each is counted instead of handled.
TEST(SerialFeedQueue, WhileDrainingItemsAreStillTakenAndThoseAfterTheTimeAreCounted) {
    GatedHandler gate(false);
    std::atomic<bool> up = false;
    SerialFeedQueue<int> queue([&](int item) { gate(item); });
    queue.drainUntil([&] { return up.load(); });
    queue.enqueue(1, 0.5);
    gate.waitFinished(1);
    up = true;
    queue.enqueue(2, 0.25);
    queue.enqueue(3, 0.125);
    EXPECT_EQ(queue.finish([] { return false; }), 0.375);
    EXPECT_EQ(gate.finished(), std::vector<int>{1});
    // A stop after drainUntil() discards without counting.
    SerialFeedQueue<int> stopped([&](int item) { gate(item); });
    stopped.drainUntil([] { return false; });
    stopped.stop();
    EXPECT_EQ(stopped.finish([] { return false; }), 0.0);
}

}  // namespace

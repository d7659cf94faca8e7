#include "platform/concurrency/BoundedForEach.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "tests/support/Caught.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::forEachBounded;
using testsupport::caught;

TEST(BoundedForEach, RunsEveryIndexOnceNeverAboveTheLimit) {
    struct Case {
        std::size_t count;
        int limit;
        int expectedPeak;  // most bodies seen at once, with bodies that wait for each other
    };
    for (const Case c : {Case{12, 3, 3}, Case{5, 0, 1}, Case{2, 8, 2}, Case{0, 4, 0}}) {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> runs(c.count, 0);
        int running = 0, peak = 0, started = 0;
        forEachBounded(c.count, c.limit, {}, [&](std::size_t i, std::stop_token) {
            std::unique_lock lock(mutex);
            peak = std::max(peak, ++running);
            const bool firstWave = ++started <= c.expectedPeak;
            changed.notify_all();
            // Each body holds its slot until as many run at once as the limit allows, however late the
            // others are scheduled; a pool that allowed fewer leaves the wait at the deadline.
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return peak >= c.expectedPeak; });
            // A pool that allowed more starts another body meanwhile. A sound pool only waits.
            if (firstWave)
                changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return peak > c.expectedPeak; });
            ++runs[i];
            --running;
        });
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int n) { return n == 1; })) << c.count;
        EXPECT_EQ(peak, c.expectedPeak) << c.count << " items, limit " << c.limit;
    }
}

TEST(BoundedForEach, StartsItemsInListOrder) {
    std::mutex mutex;
    std::vector<std::size_t> started;
    forEachBounded(20, 1, {}, [&](std::size_t i, std::stop_token) {
        std::lock_guard lock(mutex);
        started.push_back(i);
    });
    std::vector<std::size_t> expected(20);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    EXPECT_EQ(started, expected);
}

TEST(BoundedForEach, FirstFailureCancelsTheRunningAndSkipsTheRest) {
    std::atomic<int> started{0};
    std::atomic<bool> siblingSawStop{false};
    const auto error = caught<std::runtime_error>([&] {
        forEachBounded(50, 2, {}, [&](std::size_t i, std::stop_token token) {
            ++started;
            if (i == 0) {
                // Fails only once its sibling is running, so the sibling must see the stop.
                while (started.load() < 2) std::this_thread::yield();
                throw std::runtime_error("item 0 failed");
            }
            while (!token.stop_requested()) std::this_thread::yield();
            siblingSawStop = true;
        });
    });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "item 0 failed");
    EXPECT_TRUE(siblingSawStop);
    EXPECT_EQ(started.load(), 2);
}

TEST(BoundedForEach, ACallerStopEndsWithCancellation) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source caller;
#pragma GCC diagnostic pop
    std::atomic<int> started{0};
    const auto error = caught<platform::CancellationError>([&] {
        forEachBounded(10, 1, caller.get_token(), [&](std::size_t, std::stop_token) {
            if (++started == 3) caller.request_stop();
        });
    });
    EXPECT_TRUE(error);
    EXPECT_EQ(started.load(), 3);
}

}  // namespace

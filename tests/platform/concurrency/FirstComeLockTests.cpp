/*
 * Checks that a contended lock is handed over in the order threads asked for it, and that a stop
 * token takes a thread out of the queue. The main thread holds the lock while waiters line up
 * behind it, and waitForWaiters confirms each is queued before the next step, so the order under
 * test does not depend on scheduling.
 */
#include "platform/concurrency/Cancellation.hpp"
#include "platform/concurrency/FirstComeLock.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls for an exact count, so call it only where the queue will settle at that number; otherwise
// it spins for ever.
void waitForWaiters(const platform::FirstComeLock& lock, std::size_t count) {
    while (lock.waitingCount() != count) std::this_thread::sleep_for(1ms);
}

TEST(ConcurrencyFirstComeLock, GrantsTheLockInTheOrderItWasAskedFor) {
    platform::FirstComeLock lock;
    std::mutex orderMutex;
    std::vector<int> order;
    lock.acquire();
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            lock.acquire();
            {
                std::lock_guard guard(orderMutex);
                order.push_back(i);
            }
            lock.release();
        });
        waitForWaiters(lock, static_cast<std::size_t>(i) + 1);
    }
    lock.release();
    // Destroying the jthreads joins them, so order is complete and can be read without orderMutex.
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lock.waitingCount(), 0u);
}

TEST(ConcurrencyFirstComeLock, AStoppedWaiterLeavesTheQueueWithoutHoldingTheLock) {
    platform::FirstComeLock lock;
    lock.acquire();
    std::stop_source stop;
    bool cancelled = false;
    bool laterGotIt = false;
    std::jthread waiter([&] {
        try {
            lock.acquire(stop.get_token());
        } catch (const platform::CancellationError&) {
            cancelled = true;
        }
    });
    waitForWaiters(lock, 1);
    std::jthread later([&] {
        lock.acquire();
        laterGotIt = true;
        lock.release();
    });
    waitForWaiters(lock, 2);
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(cancelled);
    // Two were queued and the stopped one has left, which leaves the later waiter.
    EXPECT_EQ(lock.waitingCount(), 1u);
    lock.release();  // goes to the later waiter, not the cancelled one
    later.join();
    EXPECT_TRUE(laterGotIt);
    EXPECT_EQ(lock.waitingCount(), 0u);
    lock.acquire();  // free again
    lock.release();
}

TEST(ConcurrencyFirstComeLock, AStopBeforeAskingThrowsEvenWhenTheLockIsFree) {
    platform::FirstComeLock lock;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(lock.acquire(stop.get_token()), platform::CancellationError);
    // Would block for ever if the refused call had taken the lock.
    lock.acquire();
    lock.release();
}

}  // namespace

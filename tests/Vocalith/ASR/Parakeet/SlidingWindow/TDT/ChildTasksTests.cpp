#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChildTasks.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using vocalith::ChildTasks;

// Waits until the token is stopped; counts the children that saw the stop.
void waitForStop(std::stop_token token, std::atomic<int>& stopped) {
    std::mutex lock;
    std::condition_variable_any changed;
    std::unique_lock guard(lock);
    changed.wait(guard, token, [] { return false; });
    ++stopped;
}

TEST(ChildTasks, ResultsInCompletionOrder) {
    ChildTasks children({});
    // Child k may finish once the caller has collected 2 - k children: they finish 2, 1, 0.
    std::atomic<int> collected{0};
    for (size_t id = 0; id < 3; ++id)
        children.start(id, [&, id](std::stop_token) {
            while (collected.load() < 2 - int(id)) std::this_thread::yield();
        });
    EXPECT_EQ(children.running(), 3u);
    std::vector<size_t> order;
    while (auto id = children.next()) {
        order.push_back(*id);
        ++collected;
    }
    EXPECT_EQ(order, (std::vector<size_t>{2, 1, 0}));
    EXPECT_EQ(children.running(), 0u);
}

TEST(ChildTasks, AFailingChildStopsAndJoinsItsSiblingsFirst) {
    std::atomic<int> stopped{0};
    ChildTasks children({});
    children.start(0, [&](std::stop_token token) { waitForStop(token, stopped); });
    children.start(1, [&](std::stop_token token) { waitForStop(token, stopped); });
    children.start(2, [](std::stop_token) { throw std::runtime_error("window failed"); });
    try {
        while (children.next()) {}
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "window failed");
    }
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_EQ(children.running(), 0u);
}

TEST(ChildTasks, TheCallersStopReachesTheChildren) {
    std::atomic<int> stopped{0};
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source caller;
#pragma GCC diagnostic pop
    {
        ChildTasks children(caller.get_token());
        children.start(0, [&](std::stop_token token) { waitForStop(token, stopped); });
        caller.request_stop();
        EXPECT_EQ(children.next(), 0u);
    }
    EXPECT_EQ(stopped.load(), 1);
    // Destroying a group stops and joins what still runs.
    {
        ChildTasks children({});
        children.start(0, [&](std::stop_token token) { waitForStop(token, stopped); });
    }
    EXPECT_EQ(stopped.load(), 2);
}

}  // namespace

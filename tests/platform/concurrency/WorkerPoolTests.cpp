#include "platform/concurrency/WorkerPool.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::WorkerPool;
using testsupport::caught;

// Calls parallelFor and counts how often each index was covered.
std::vector<int> poolCoverage(WorkerPool& pool, int64_t count, int64_t chunk) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(std::max<int64_t>(count, 0)));
    auto body = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    };
    pool.parallelFor(count, chunk, body);
    std::vector<int> result;
    for (auto& h : hits) result.push_back(h.load());
    return result;
}

TEST(WorkerPool, CoversEveryIndexOnce) {
    struct Case {
        int threads;
        int64_t count, chunk;
    };
    for (const Case c : {Case{4, 1000, 7}, Case{4, 64, 64}, Case{4, 5, 100}, Case{4, 0, 3}, Case{4, -5, 3},
                         Case{4, 9, 0}, Case{1, 100, 9}, Case{3, 1, 1}, Case{8, 4096, 1}}) {
        WorkerPool pool(c.threads);
        const auto hits = poolCoverage(pool, c.count, c.chunk);
        EXPECT_EQ(hits, std::vector<int>(hits.size(), 1)) << c.threads << " threads, " << c.count << " by " << c.chunk;
    }
}

TEST(WorkerPool, SpreadsRangesOverItsThreads) {
    WorkerPool pool(4);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    auto body = [&](int64_t, int64_t) {
        {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        // Long enough for the other threads to have taken a range.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    pool.parallelFor(16, 1, body);
    EXPECT_GT(seen.size(), 1u);
    EXPECT_LE(seen.size(), 4u);
    EXPECT_EQ(pool.threadCount(), 4);
}

// Releases the threads waiting on it once `open` is called; a wait gives up after a generous deadline.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, deadline, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(WorkerPool, ACallerAloneSharesItsRangesWithAWorker) {
    WorkerPool pool(2);
    // Each range waits for the other to start, so they can only end if they run at the same time.
    std::atomic<int> started{0};
    Gate both;
    std::mutex mutex;
    std::set<std::thread::id> seen;
    bool met = true;
    auto body = [&](int64_t, int64_t) {
        {
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        }
        if (started.fetch_add(1) == 1) both.open();
        const bool opened = both.wait();
        std::lock_guard lock(mutex);
        met &= opened;
    };
    pool.parallelFor(2, 1, body);
    EXPECT_TRUE(met);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(WorkerPool, ACallerFindingThePoolFullOfCallersRunsItsRangesItself) {
    // A nested call in the second caller's range must not count that caller twice, nor a worker.
    for (const bool nested : {false, true}) {
        WorkerPool pool(2);
        Gate entered, release;
        std::jthread holder([&] {
            auto hold = [&](int64_t, int64_t) {
                entered.open();
                release.wait();
            };
            pool.parallelFor(1, 1, hold);
        });
        ASSERT_TRUE(entered.wait());
        const auto caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0}, covered{0};
        Gate helped;
        // The caller's first range gives a worker that was wrongly let in the time to take one of the others.
        auto body = [&](int64_t begin, int64_t end) {
            if (std::this_thread::get_id() != caller) {
                ++elsewhere;
                helped.open();
            } else if (begin == 0) {
                helped.wait(std::chrono::milliseconds(200));
            }
            covered += static_cast<int>(end - begin);
        };
        auto outer = [&](int64_t, int64_t) { pool.parallelFor(50, 1, body); };
        if (nested)
            pool.parallelFor(4, 1, outer);
        else
            pool.parallelFor(200, 1, body);
        release.open();
        EXPECT_EQ(elsewhere.load(), 0) << nested;
        EXPECT_EQ(covered.load(), 200) << nested;
    }
}

TEST(WorkerPool, ACallerAloneRunsInOrderOnItsThread) {
    WorkerPool pool(1);
    std::vector<int64_t> begins;
    bool elsewhere = false;
    const auto caller = std::this_thread::get_id();
    auto body = [&](int64_t begin, int64_t) {
        begins.push_back(begin);
        elsewhere |= std::this_thread::get_id() != caller;
    };
    pool.parallelFor(10, 3, body);
    EXPECT_EQ(begins, (std::vector<int64_t>{0, 3, 6, 9}));
    EXPECT_FALSE(elsewhere);
}

TEST(WorkerPool, RethrowsTheFirstFailureAndSkipsRangesNotStarted) {
    for (int threads : {1, 4}) {
        WorkerPool pool(threads);
        // Other executors may legitimately finish every range while the failing one is descheduled, so only
        // the failing executor's own later claims are certain to come after the failure is recorded.
        // Range 0 is claimed first, so it is the first its executor runs.
        std::mutex mutex;
        std::vector<std::thread::id> runners;
        std::thread::id failing;
        auto body = [&](int64_t begin, int64_t) {
            std::unique_lock lock(mutex);
            runners.push_back(std::this_thread::get_id());
            if (begin != 0) return;
            failing = std::this_thread::get_id();
            lock.unlock();
            throw std::runtime_error("range 0 failed");
        };
        const auto error = caught<std::runtime_error>([&] { pool.parallelFor(1000, 1, body); });
        ASSERT_TRUE(error) << threads;
        EXPECT_STREQ(error->what(), "range 0 failed");
        EXPECT_EQ(std::count(runners.begin(), runners.end(), failing), 1) << threads;
        // The pool is still sound afterwards.
        const auto hits = poolCoverage(pool, 50, 3);
        EXPECT_EQ(hits, std::vector<int>(50, 1));
    }
}

TEST(WorkerPool, NestedAndConcurrentCallsFinish) {
    WorkerPool pool(3);
    constexpr int kCallers = 4;
    std::vector<std::vector<int>> results(kCallers);
    {
        std::vector<std::jthread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                std::vector<std::atomic<int>> hits(40 * 30);
                // Every outer range starts a parallel-for of its own: the pool's threads may all be busy.
                auto outer = [&](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i) {
                        auto inner = [&](int64_t b, int64_t e) {
                            for (int64_t j = b; j < e; ++j) hits[static_cast<size_t>(i * 30 + j)].fetch_add(1);
                        };
                        pool.parallelFor(30, 4, inner);
                    }
                };
                pool.parallelFor(40, 3, outer);
                for (auto& h : hits) results[static_cast<size_t>(c)].push_back(h.load());
            });
    }
    for (const auto& r : results) EXPECT_EQ(r, std::vector<int>(40 * 30, 1));
}

TEST(WorkerPool, AForkedChildRunsEveryRangeItself) {
    WorkerPool pool(4);
    const auto warm = poolCoverage(pool, 100, 1);
    ASSERT_EQ(warm, std::vector<int>(100, 1));
    // Fork only once every worker has run a range: a thread still starting may hold the sanitizer's
    // thread registry or allocator lock, which the child would then wait on for ever.
    std::set<std::thread::id> seen;
    std::mutex seenMutex;
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto record = [&](int64_t, int64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(seenMutex);
        seen.insert(std::this_thread::get_id());
    };
    while (seen.size() < 4 && std::chrono::steady_clock::now() < budget) pool.parallelFor(16, 1, record);
    ASSERT_EQ(seen.size(), 4u);
    const auto outcome = testsupport::runInChild([&pool] {
        const auto caller = std::this_thread::get_id();
        int elsewhere = 0, covered = 0;
        auto body = [&](int64_t begin, int64_t end) {
            elsewhere += std::this_thread::get_id() != caller ? 1 : 0;
            covered += static_cast<int>(end - begin);
        };
        pool.parallelFor(100, 1, body);
        return elsewhere == 0 && covered == 100 ? 0 : 1;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST(WorkerPool, CountsTheCpusOfTheAffinityMask) {
    EXPECT_GE(platform::processCpuCount(), 1);
    // A child held to one CPU sees one, and so does a pool made for it.
    const auto outcome = testsupport::runInChild([] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return 3;
        return platform::processCpuCount() == 1 ? 0 : 1;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace

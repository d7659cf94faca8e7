#include "platform/concurrency/Cancellation.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConcurrencySleep, SleepsTheWholeDurationWithoutAStop) {
    const auto start = Clock::now();
    platform::sleepFor(50ms, {});
    EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(ConcurrencySleep, AStopEndsTheSleepAtOnceWithCancellation) {
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_THROW(platform::sleepFor(30s, source.get_token()), platform::CancellationError);
    EXPECT_LT(Clock::now() - start, 5s);

    // Already stopped: raises before sleeping, even for no time at all.
    EXPECT_THROW(platform::sleepFor(0ns, source.get_token()), platform::CancellationError);
    EXPECT_THROW(platform::checkCancellation(source.get_token()), platform::CancellationError);
    EXPECT_NO_THROW(platform::checkCancellation({}));
}

}  // namespace

#include "platform/concurrency/Cancellation.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConcurrencyCancellation, OnlyACancellationErrorCountsAsOne) {
    EXPECT_TRUE(platform::isCancellationError(std::make_exception_ptr(platform::CancellationError())));
    EXPECT_FALSE(
        platform::isCancellationError(std::make_exception_ptr(std::runtime_error("The operation was cancelled."))));
    EXPECT_FALSE(platform::isCancellationError(std::make_exception_ptr(42)));
    EXPECT_FALSE(platform::isCancellationError(nullptr));
}

TEST(ConcurrencySleep, SleepsTheWholeDurationWithoutAStop) {
    const auto start = Clock::now();
    platform::sleepFor(50ms, {});
    EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(ConcurrencySleep, AStopEndsTheSleepAtOnceWithCancellation) {
    // GCC 12 takes the source handing itself to its new state, unread, for a read of it uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::stop_source source;
#pragma GCC diagnostic pop
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    // An hour's sleep: only the stop can end it.
    EXPECT_THROW(platform::sleepFor(1h, source.get_token()), platform::CancellationError);

    // Already stopped: raises before sleeping, even for no time at all.
    EXPECT_THROW(platform::sleepFor(0ns, source.get_token()), platform::CancellationError);
    EXPECT_THROW(platform::checkCancellation(source.get_token()), platform::CancellationError);
    EXPECT_NO_THROW(platform::checkCancellation({}));
}

}  // namespace

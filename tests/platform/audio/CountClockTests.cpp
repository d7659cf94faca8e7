// The count clock of a captured stream, fed with the deliveries of simulated streams: 10 ms chunks
// of a device whose frames are taken at known host times, delivered after a latency with jitter,
// some held back by a stall and then caught up, some lost.
#include "platform/audio/CountClock.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::ChunkTiming;
using platform::CountClock;

constexpr double kClockRate = 48000;
constexpr std::uint64_t kClockChunkFrames = 480;

struct Delivered {
    double taken = 0;  // host seconds of its first frame
    double at = 0;     // host seconds of its delivery; pieces of one delivery share it
    std::uint64_t frames = 0;
};

struct SimulatedStream {
    double seconds = 30;
    std::uint64_t chunkFrames = kClockChunkFrames;
    double deviceRatio = 1;  // device frames per host second, over the nominal rate
    double latency = 0.005;  // from a chunk's last frame to its delivery, before jitter
    // No delivery within [stallAt, stallAt + stallFor); of the audio taken then, the first `lost`
    // seconds never come. The rest comes after it, faster than it plays when `burst` (a server
    // catching up), else in one delivery (this process was stalled).
    double stallAt = -1, stallFor = 0, lost = 0;
    bool burst = true;
    // Within [soonerFrom, soonerTo) the latency is this much lower.
    double soonerFrom = -1, soonerTo = -1, soonerBy = 0;
};

std::vector<Delivered> deliveriesOf(const SimulatedStream& s) {
    std::vector<Delivered> pieces;
    const double chunk = static_cast<double>(s.chunkFrames) / (kClockRate * s.deviceRatio);
    const double resume = s.stallAt + s.stallFor;
    double last = 0;
    std::size_t held = 0;
    for (std::uint64_t k = 0;; ++k) {
        const double taken = static_cast<double>(k) * chunk;
        if (taken >= s.seconds) break;
        if (taken >= s.stallAt && taken < s.stallAt + s.lost) continue;
        const double end = taken + chunk;
        double due = end + s.latency + static_cast<double>((k * 37) % 11) * 0.002;
        if (end >= s.soonerFrom && end < s.soonerTo) due -= s.soonerBy;
        if (due >= s.stallAt && due < resume) due = resume + (s.burst ? static_cast<double>(held++) * 0.001 : 0);
        last = std::max(last, due);
        pieces.push_back({taken, last, s.chunkFrames});
    }
    return pieces;
}

struct ClockOutcome {
    int moves = 0;         // moved after the first anchor
    bool ordered = true;   // each chunk stamped no earlier than the one before it ended
    double lastError = 0;  // stamp less the true time of the last chunk
    double lastMove = 0;   // when the chunk that moved the clock last was taken
};

ClockOutcome clockRun(const std::vector<Delivered>& pieces) {
    CountClock clock(kClockRate);
    ClockOutcome outcome;
    double previousEnd = -1e300;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < pieces.size();) {
        std::size_t j = i;
        std::uint64_t received = first;
        for (; j < pieces.size() && pieces[j].at == pieces[i].at; ++j) received += pieces[j].frames;
        for (; i < j; first += pieces[i++].frames) {
            const ChunkTiming timing{first,
                                     pieces[i].frames,
                                     pieces[i].taken,
                                     false,
                                     pieces[i].at - static_cast<double>(received - first) / kClockRate,
                                     pieces[i].at};
            const std::optional<double> before = clock.timeOf(first);
            // A new rate dates the chunk where the clock had it; a move (or a first anchor) does not.
            if (clock.take(timing) && before && std::abs(*clock.timeOf(first) - *before) > 1e-6) {
                ++outcome.moves;
                outcome.lastMove = pieces[i].taken;
            }
            const double stamp = *clock.timeOf(first);
            outcome.ordered = outcome.ordered && stamp >= previousEnd - 1e-9;
            previousEnd = *clock.timeOf(first + pieces[i].frames);
            outcome.lastError = stamp - pieces[i].taken;
        }
    }
    return outcome;
}

TEST(CountClock, MovesOnlyForwardAndOnlyForLostAudio) {
    struct Case {
        std::string name;
        SimulatedStream stream;
        int fewestMoves, mostMoves;
        std::optional<double> error;  // how far the last stamp may be from the truth
        double movedBy = 1e9;         // when the last move must have come
    };
    SimulatedStream sooner, stalled, lostAll, lostSome, processStalled, largeFragments;
    sooner.soonerFrom = 10, sooner.soonerTo = 20, sooner.soonerBy = 0.08;
    sooner.latency = 0.085;
    for (SimulatedStream* s : {&stalled, &lostAll, &lostSome, &processStalled}) s->stallAt = 10, s->stallFor = 4;
    largeFragments = stalled;
    largeFragments.chunkFrames = 48000;
    lostAll.lost = 4;
    lostSome.lost = 1;
    processStalled.burst = false;
    processStalled.stallFor = 1.5;
    const std::vector<Case> cases = {
        {"steady", {}, 0, 0, 1e-9},
        {"a server stalled for 4 s catches up", stalled, 0, 0, 1e-9},
        // Once delivery keeps pace, the loss is caught within a second.
        {"a server stalled for 4 s lost all of it", lostAll, 1, 1, 0.03, 15},
        {"a server of 1 s fragments stalled for 4 s catches up", largeFragments, 0, 0, 1e-9},
        {"a server stalled for 4 s lost its first second", lostSome, 1, 1, 0.03, 15},
        {"this process stalled for 1.5 s", processStalled, 0, 0, 1e-9},
        {"delivery 80 ms sooner for 10 s", sooner, 0, 0, 1e-9},
    };
    for (const auto& c : cases) {
        const ClockOutcome outcome = clockRun(deliveriesOf(c.stream));
        EXPECT_TRUE(outcome.ordered) << c.name;
        EXPECT_GE(outcome.moves, c.fewestMoves) << c.name;
        EXPECT_LE(outcome.moves, c.mostMoves) << c.name;
        EXPECT_LE(outcome.lastMove, c.movedBy) << c.name;
        if (c.error) {
            EXPECT_NEAR(outcome.lastError, 0, *c.error) << c.name;
        }
    }
}

TEST(CountClock, FollowsTheRateOfADeviceThatRunsFastOrSlow) {
    for (const double ppm : {-300, -100, -50, 50, 100, 300}) {
        SimulatedStream stream;
        stream.seconds = 3600;
        stream.deviceRatio = 1 + ppm * 1e-6;
        const ClockOutcome outcome = clockRun(deliveriesOf(stream));
        EXPECT_TRUE(outcome.ordered) << ppm;
        EXPECT_EQ(outcome.moves, 0) << ppm;
        EXPECT_NEAR(outcome.lastError, 0, 0.02) << ppm;
    }
}

TEST(CountClock, ABreakAnchorsAfreshButNeverBehind) {
    CountClock clock(kClockRate);
    const auto chunk = [](std::uint64_t first, double estimate, bool reanchor) {
        const double at = 100 + static_cast<double>(first + kClockChunkFrames) / kClockRate;
        return ChunkTiming{first, kClockChunkFrames, estimate, reanchor, at - kClockChunkFrames / kClockRate, at};
    };
    const double nan = std::nan("");
    // No timing yet, or none that can be right: nothing to stamp with.
    for (const double estimate : {nan, std::numeric_limits<double>::infinity(), 100 + 11.0, 100 - 11.0, -1.8e13}) {
        EXPECT_FALSE(clock.take(chunk(0, estimate, false))) << estimate;
        EXPECT_FALSE(clock.timeOf(0)) << estimate;
    }
    EXPECT_TRUE(clock.take(chunk(480, 100.01, false)));
    EXPECT_DOUBLE_EQ(*clock.timeOf(480), 100.01);
    // The server's timing after a break would date the frame 30 ms before the clock does: held.
    EXPECT_TRUE(clock.take(chunk(960, 100.02 - 0.03, true)));
    EXPECT_DOUBLE_EQ(*clock.timeOf(960), 100.02);
    // A later one moves the clock.
    EXPECT_TRUE(clock.take(chunk(1440, 100.03 + 0.2, true)));
    EXPECT_DOUBLE_EQ(*clock.timeOf(1440), 100.23);
    // A break without timing leaves the frames unstamped; the timing that comes next is held too.
    EXPECT_TRUE(clock.take(chunk(1920, nan, true)));
    EXPECT_FALSE(clock.timeOf(1920));
    EXPECT_FALSE(clock.take(chunk(2400, nan, false)));
    EXPECT_TRUE(clock.take(chunk(2880, 100.26 - 0.5, false)));
    EXPECT_DOUBLE_EQ(*clock.timeOf(2880), 100.26);
}

}  // namespace

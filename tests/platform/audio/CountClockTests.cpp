// The count clock of a captured stream, fed with the deliveries of simulated streams: 10 ms chunks
// of a device whose frames are taken at known host times, delivered after a latency with jitter,
// some held back by a stall and then caught up, some lost, some after a latency that steps.
#include "platform/audio/CountClock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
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
    // From each host time on, the latency is the one paired with it (in place of `latency`).
    std::vector<std::pair<double, double>> latencyFrom;
    // How far the server's timing dates a chunk after it was taken, until a break at `breakAt`
    // after which it dates them right.
    double anchorLate = 0;
    double breakAt = std::numeric_limits<double>::infinity();
};

// How a loaded server's delivery latency steps: by `sizeLow`-`sizeHigh` every `cadenceLow`-`cadenceHigh`
// seconds, up or down at random but within [kLatencyFloor, kLatencyFloor + `band`]; or, `spiky`, up
// by the size at each load spike (every 60-180 s) and down by 5-8 ms after each 20 s of calm, to
// the floor, as a server that raises its wake-up threshold does.
struct LatencySteps {
    double cadenceLow = 60, cadenceHigh = 300;
    double sizeLow = 0.005, sizeHigh = 0.008;
    double band = 0.04;
    bool spiky = false;
};

constexpr double kLatencyFloor = 0.005;

std::vector<std::pair<double, double>> steppingLatency(std::uint64_t seed, double seconds, const LatencySteps& s = {}) {
    std::mt19937_64 random(seed);
    const auto uniform = [&](double low, double high) {
        return low + (high - low) * static_cast<double>(random() >> 11) * 0x1.0p-53;
    };
    std::vector<std::pair<double, double>> steps{{0, uniform(kLatencyFloor, kLatencyFloor + s.band)}};
    if (s.spiky) {
        steps.back().second = kLatencyFloor;
        double spike = uniform(60, 180);
        for (double at = 20; at < seconds;) {
            if (spike < at + 20) {
                steps.emplace_back(spike, steps.back().second + uniform(s.sizeLow, s.sizeHigh));
                at = spike + 20;
                spike += uniform(60, 180);
            } else {
                if (steps.back().second > kLatencyFloor)
                    steps.emplace_back(at, std::max(kLatencyFloor, steps.back().second - uniform(0.005, 0.008)));
                at += 20;
            }
        }
        return steps;
    }
    for (double at = uniform(s.cadenceLow, s.cadenceHigh); at < seconds; at += uniform(s.cadenceLow, s.cadenceHigh)) {
        const double by = uniform(s.sizeLow, s.sizeHigh);
        const double now = steps.back().second;
        const bool up = (random() & 1) != 0;
        const double ceiling = kLatencyFloor + s.band;
        steps.emplace_back(at, (up && now + by <= ceiling) || now - by < kLatencyFloor ? now + by : now - by);
    }
    return steps;
}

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
        double latency = s.latency;
        for (const auto& [from, value] : s.latencyFrom)
            if (end >= from) latency = value;
        double due = end + latency + static_cast<double>((k * 37) % 11) * 0.002;
        if (end >= s.soonerFrom && end < s.soonerTo) due -= s.soonerBy;
        if (due >= s.stallAt && due < resume) due = resume + (s.burst ? static_cast<double>(held++) * 0.001 : 0);
        last = std::max(last, due);
        pieces.push_back({taken, last, s.chunkFrames});
    }
    return pieces;
}

struct ClockOutcome {
    int moves = 0;                  // moved after the first anchor
    bool ordered = true;            // each chunk stamped no earlier than the one before it ended
    double lastError = 0;           // stamp less the true time of the last chunk
    double lastMove = 0;            // when the chunk that moved the clock last was taken
    double worstError = 0;          // the largest |stamp less true time| of any chunk
    double worstLateError = 0;      // ... of the chunks of the second half of the run
    double lastAfterDelivery = -1;  // when the last chunk whose stamps end after its delivery was taken
    double worstPace = 0;           // the most a chunk's stamped length parts from its true length, as a fraction
    // How far the stamps of the last ten minutes run slower than the count, as a fraction.
    double lateCountPace = 0;
};

ClockOutcome clockRun(const std::vector<Delivered>& pieces, double anchorLate = 0,
                      double breakAt = std::numeric_limits<double>::infinity()) {
    CountClock clock(kClockRate);
    ClockOutcome outcome;
    double previousEnd = -1e300;
    const double lastTaken = pieces.empty() ? 0 : pieces.back().taken;
    std::optional<std::pair<std::uint64_t, double>> paceMark;  // a frame of the last ten minutes, its stamp
    std::uint64_t first = 0;
    bool broken = false;
    for (std::size_t i = 0; i < pieces.size();) {
        std::size_t j = i;
        std::uint64_t received = first;
        for (; j < pieces.size() && pieces[j].at == pieces[i].at; ++j) received += pieces[j].frames;
        for (; i < j; first += pieces[i++].frames) {
            const bool breaks = !broken && pieces[i].taken >= breakAt;
            broken = broken || breaks;
            const ChunkTiming timing{first,
                                     pieces[i].frames,
                                     pieces[i].taken + (broken ? 0 : anchorLate),
                                     breaks,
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
            outcome.worstError = std::max(outcome.worstError, std::abs(outcome.lastError));
            if (pieces[i].taken >= lastTaken / 2)
                outcome.worstLateError = std::max(outcome.worstLateError, std::abs(outcome.lastError));
            if (previousEnd > pieces[i].at) outcome.lastAfterDelivery = pieces[i].taken;
            if (i + 1 < pieces.size() && pieces[i + 1].taken > pieces[i].taken) {
                const double lasts = pieces[i + 1].taken - pieces[i].taken;
                outcome.worstPace = std::max(outcome.worstPace, std::abs((previousEnd - stamp) / lasts - 1));
            }
            if (!paceMark && pieces[i].taken >= lastTaken - 600) paceMark = {{first, stamp}};
            if (paceMark && first > paceMark->first)
                outcome.lateCountPace =
                    (stamp - paceMark->second) / (static_cast<double>(first - paceMark->first) / kClockRate) - 1;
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

// Over a simulated hour, with the latency steady or stepping as a loaded server's does, the stamps
// stay near the truth, in order, and never after the audio they date was delivered.
TEST(CountClock, HoldsThroughLatencyStepsAndTheRateOfADevice) {
    struct Case {
        double ppm = 0;
        std::optional<std::uint64_t> seed;  // of the latency's steps; steady when none
    };
    std::vector<Case> cases;
    for (std::uint64_t seed = 1; seed <= 5; ++seed) cases.push_back({0, seed});
    for (const double ppm : {-300, -100, -50, 50, 100, 300}) {
        cases.push_back({ppm, std::nullopt});
        cases.push_back({ppm, static_cast<std::uint64_t>(ppm + 1000)});
    }
    for (const auto& c : cases) {
        SimulatedStream stream;
        stream.seconds = 3600;
        stream.deviceRatio = 1 + c.ppm * 1e-6;
        if (c.seed) stream.latencyFrom = steppingLatency(*c.seed, stream.seconds);
        const ClockOutcome outcome = clockRun(deliveriesOf(stream));
        const std::string name = std::to_string(c.ppm) + " ppm, latency " +
                                 (c.seed ? "stepping (seed " + std::to_string(*c.seed) + ")" : "steady");
        EXPECT_TRUE(outcome.ordered) << name;
        EXPECT_LE(outcome.worstError, 0.02) << name;
        EXPECT_LT(outcome.lastAfterDelivery, 0)
            << name << " stamped after its delivery at " << outcome.lastAfterDelivery;
    }
}

// A sweep of how often the latency steps, by how much and how fast the device runs, over a simulated
// hour each: no stamp ever after its audio's delivery, and within the rate's bound, no stamp more
// than 20 ms from the truth.
struct StepCell {
    std::string pattern;
    LatencySteps steps;
    double ppm = 0;
    std::uint64_t seed = 1;
};

std::vector<StepCell> stepCells(const std::vector<double>& ppms, const std::vector<std::uint64_t>& seeds) {
    struct Pattern {
        std::string name;
        LatencySteps steps;
    };
    const std::vector<Pattern> patterns = {
        {"5-8 ms every 10-20 s", {10, 20, 0.005, 0.008}},
        {"5-8 ms every 20-40 s", {20, 40, 0.005, 0.008}},
        {"5-8 ms every 1-5 min", {60, 300, 0.005, 0.008}},
        {"20-30 ms every 10-20 s", {10, 20, 0.02, 0.03, 0.09}},
        {"20-30 ms every 1-5 min", {60, 300, 0.02, 0.03, 0.09}},
        {"spikes of 5-8 ms, calm after 20 s", {0, 0, 0.005, 0.008, 0, true}},
        {"spikes of 20-30 ms, calm after 20 s", {0, 0, 0.02, 0.03, 0, true}},
    };
    std::vector<StepCell> cells;
    for (const auto& p : patterns)
        for (const double ppm : ppms)
            for (const std::uint64_t seed : seeds) cells.push_back({p.name, p.steps, ppm, seed});
    return cells;
}

std::string stepCellName(const StepCell& c) {
    return c.pattern + ", " + std::to_string(static_cast<int>(c.ppm)) + " ppm, seed " + std::to_string(c.seed);
}

// In chunks of 20 ms, which halves the cost of an hour: the spans still hold a hundred deliveries.
ClockOutcome runStepCell(const StepCell& c) {
    SimulatedStream stream;
    stream.seconds = 3600;
    stream.chunkFrames = 2 * kClockChunkFrames;
    stream.deviceRatio = 1 + c.ppm * 1e-6;
    stream.latencyFrom = steppingLatency(c.seed, stream.seconds, c.steps);
    return clockRun(deliveriesOf(stream));
}

TEST(CountClock, NoStampAfterItsDeliveryWhateverTheLatencySteps) {
    const auto cells = stepCells({0, -1000, 1000, -3000, 3000}, {1});
    // Two at a time: an hour of a cell is some seconds under the sanitizers.
    std::vector<ClockOutcome> outcomes(cells.size());
    for (std::size_t i = 0; i < cells.size(); i += 2) {
        auto second = i + 1 < cells.size() ? std::async(std::launch::async, runStepCell, cells[i + 1])
                                           : std::future<ClockOutcome>{};
        outcomes[i] = runStepCell(cells[i]);
        if (second.valid()) outcomes[i + 1] = second.get();
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const StepCell& c = cells[i];
        const ClockOutcome& outcome = outcomes[i];
        const std::string name = stepCellName(c);
        std::cout << "[ clock    ] " << name << ": worst error " << outcome.worstError * 1000 << " ms"
                  << (outcome.lastAfterDelivery < 0 ? "" : ", stamped after its delivery") << "\n";
        EXPECT_TRUE(outcome.ordered) << name;
        EXPECT_LT(outcome.lastAfterDelivery, 0)
            << name << " stamped after its delivery at " << outcome.lastAfterDelivery;
        if (std::abs(c.ppm) <= CountClock::kRateBound * 1e6) {
            EXPECT_LE(outcome.worstError, 0.02) << name;
        }
    }
}

// A device beyond the rate's bound is followed at the bound, and the slew walks back what that leaves.
TEST(CountClock, FollowsADeviceBeyondTheRateBoundAtTheBoundAndWalksTheRestBack) {
    for (const double ppm : {-1500, 1500}) {
        SimulatedStream stream;
        stream.seconds = 3600;
        stream.deviceRatio = 1 + ppm * 1e-6;
        const ClockOutcome outcome = clockRun(deliveriesOf(stream));
        EXPECT_TRUE(outcome.ordered) << ppm;
        EXPECT_LE(outcome.worstError, 0.05) << ppm;
        EXPECT_LE(outcome.worstLateError, 0.01) << ppm;
    }
    // Further out than the rate's bound and the slew together, a device that runs fast would take its
    // stamps past the delivery of its audio: they keep before it, as fast as the device goes.
    SimulatedStream stream;
    stream.seconds = 1800;
    stream.deviceRatio = 1 + 3000e-6;
    const ClockOutcome outcome = clockRun(deliveriesOf(stream));
    EXPECT_TRUE(outcome.ordered);
    EXPECT_LT(outcome.lastAfterDelivery, 0);
    EXPECT_NEAR(outcome.lateCountPace, -3000e-6, 50e-6);
}

// A server's first timing dated the stream 30 ms late, and the stamps keep its word; after a break
// its timing is right, but the clock holds its stamps where they stood, after their delivery, to
// keep them in order until the stream has settled again. Then the frames of each chunk that would end
// after its delivery are made shorter, so no stamp is after it, and they stay in order.
TEST(CountClock, BringsStampsHeldAfterTheirDeliveryBeforeItOnceSettled) {
    SimulatedStream stream;
    stream.seconds = 120;
    const ClockOutcome outcome = clockRun(deliveriesOf(stream), 0.03, 30);
    EXPECT_TRUE(outcome.ordered);
    EXPECT_LT(outcome.lastAfterDelivery, 30 + CountClock::kSettleSeconds + CountClock::kArrivalWindowSeconds);
    // Held a margin before the earliest arrival: within the delivery's latency of the truth.
    EXPECT_NEAR(outcome.lastError, 0, 0.006);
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

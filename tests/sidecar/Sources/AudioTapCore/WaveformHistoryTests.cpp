/*
 * Checks how audio samples are stored against a host clock and how two sources are cut into
 * windows that end at the same moment. A buffer keeps its samples in runs, each with at most one
 * start time, so a sample index and a clock time convert into each other only within a run. The
 * history holds such a buffer for the microphone and one for the system audio, and its pair is
 * aligned when both can be read up to a common end. When that fails it keeps an account of starved
 * input, which decides when unaligned windows are handed out and when they stop. Order matters in
 * these tests, since asking for a pair changes what the next request returns.
 */
#include "sidecar/Sources/AudioTapCore/WaveformHistory.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

namespace {

using tandu::TimedSampleBuffer;
using tandu::WaveformHistory;
using SampleRun = TimedSampleBuffer::Run;
using WaveformSource = WaveformHistory::Source;

// n samples counting up from `first`.
std::vector<float> ramp(std::size_t n, float first = 0) {
    // In most buffer tests the blocks continue one ramp, so a sample's value equals its index and
    // a window's front value tells where it was cut. Floats hold such whole numbers exactly far
    // beyond the sizes used here.
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<float>(i);
    return out;
}

TEST(TimedSampleBuffer, FirstBlockAnchorsItsRun) {
    TimedSampleBuffer buffer(8192, 2000, 0.005);
    // The time given is that of the block's end, so the run starts at 10.0 - 0.1 = 9.9. The other
    // arguments are a capacity of 8192 samples, a rate of 2000 per second and a hole tolerance of
    // 5 ms.
    buffer.append(ramp(200), 0.1, 10.0);
    ASSERT_EQ(buffer.runs().size(), 1u);
    EXPECT_EQ(buffer.runs()[0].start, 0);
    EXPECT_EQ(buffer.runs()[0].count, 200);
    EXPECT_DOUBLE_EQ(*buffer.runs()[0].startTime, 9.9);
    EXPECT_DOUBLE_EQ(*buffer.newestTime(), 10.0);
    EXPECT_TRUE(buffer.hasClock());
}

TEST(TimedSampleBuffer, ContinuityOfTheSecondBlock) {
    // The first block ends at 10.0, and what counts is where the second one starts. An end of
    // 10.104 means a start 4 ms late, within the 5 ms, so the joined run is moved to 10.104 - 400
    // / 2000 = 9.904. An end of 10.094 means a start 6 ms early, which is a break. A missing or
    // NaN time opens a run without a start time but counts as no break. The last member of a run
    // is the input, in seconds, that came before it.
    const struct {
        std::optional<double> secondEnd;
        std::int64_t breaks;
        std::vector<SampleRun> runs;
    } cases[] = {
        {10.1, 0, {{0, 400, 9.9, 0}}},
        {10.104, 0, {{0, 400, 9.904, 0}}},  // within the hole tolerance: re-anchored
        {10.2, 1, {{0, 200, 9.9, 0}, {200, 200, 10.1, 0.1}}},
        {10.094, 1, {{0, 200, 9.9, 0}, {200, 200, 9.994, 0.1}}},
        {std::nullopt, 0, {{0, 200, 9.9, 0}, {200, 200, std::nullopt, 0.1}}},
        {std::numeric_limits<double>::quiet_NaN(), 0, {{0, 200, 9.9, 0}, {200, 200, std::nullopt, 0.1}}},
    };
    for (const auto& c : cases) {
        TimedSampleBuffer buffer(8192, 2000, 0.005);
        buffer.append(ramp(200), 0.1, 10.0);
        buffer.append(ramp(200, 200), 0.1, c.secondEnd);
        EXPECT_EQ(buffer.breaks(), c.breaks) << c.secondEnd.value_or(-1);
        ASSERT_EQ(buffer.runs().size(), c.runs.size()) << c.secondEnd.value_or(-1);
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(buffer.runs()[i].start, c.runs[i].start);
            EXPECT_EQ(buffer.runs()[i].count, c.runs[i].count);
            ASSERT_EQ(buffer.runs()[i].startTime.has_value(), c.runs[i].startTime.has_value());
            if (c.runs[i].startTime) {
                EXPECT_NEAR(*buffer.runs()[i].startTime, *c.runs[i].startTime, 1e-9);
            }
            EXPECT_NEAR(buffer.runs()[i].inputStart, c.runs[i].inputStart, 1e-12);
        }
    }
}

TEST(TimedSampleBuffer, UnclockedBlocksShareOneRunAndNeverRead) {
    TimedSampleBuffer buffer(8192, 2000, 0.005);
    for (int i = 0; i < 5; ++i) buffer.append(ramp(200), 0.1, std::nullopt);
    ASSERT_EQ(buffer.runs().size(), 1u);
    EXPECT_EQ(buffer.runs()[0].count, 1000);
    EXPECT_FALSE(buffer.hasClock());
    EXPECT_EQ(buffer.newestTime(), std::nullopt);
    // A read by time needs a clock, whereas the newest samples can be had without one. newest()
    // refuses when it holds fewer than asked for, and latest() returns what there is.
    EXPECT_EQ(buffer.read(100, 0.05), std::nullopt);
    EXPECT_EQ(buffer.newest(1000)->size(), 1000u);
    EXPECT_EQ(buffer.newest(1001), std::nullopt);
    EXPECT_EQ(buffer.latest(5000).size(), 1000u);
}

TEST(TimedSampleBuffer, ReadsWindowsEndingAtAHostTime) {
    TimedSampleBuffer buffer(8192, 2000, 0.005);
    // Run 1: indices 0..3999 from 100.0 s; a jump; run 2: 4000..6999 from 200.0 s.
    buffer.append(ramp(4000), 2.0, 102.0);
    buffer.append(ramp(3000, 4000), 1.5, 201.5);
    // A time becomes an index through its run: 201.5 is 1.5 s into run 2, so the window ends
    // before index 4000 + 3000 = 7000 and starts at 4952. At 201.0 only 2000 samples of run 2
    // precede the end, so 2048 would reach across the jump and are refused, while 2000 just fit.
    // Huge or infinite times give no window instead of an index out of range.
    const struct {
        std::int64_t n;
        double end;
        std::optional<float> first;  // value of the window's first sample
    } cases[] = {
        {2048, 201.5, 7000 - 2048},
        {2048, 201.5005, std::nullopt},  // one sample later than the newest
        {2048, 201.0, std::nullopt},     // run 2 began 2000 samples earlier
        {2000, 201.0, 4000},
        {2048, 102.0, 4000 - 2048},
        {2048, 101.0, std::nullopt},  // crosses into nothing before index 0
        {1, 100.0005, 0},
        {0, 201.5, std::nullopt},
        {2048, std::numeric_limits<double>::infinity(), std::nullopt},
        {2048, 1e300, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto window = buffer.read(c.n, c.end);
        ASSERT_EQ(window.has_value(), c.first.has_value()) << c.n << " @ " << c.end;
        if (!window) continue;
        ASSERT_EQ(static_cast<std::int64_t>(window->size()), c.n);
        EXPECT_EQ(window->front(), *c.first);
        EXPECT_EQ(window->back(), *c.first + static_cast<float>(c.n - 1));
    }
}

TEST(TimedSampleBuffer, DropsBeyondCapacityButKeepsARun) {
    TimedSampleBuffer buffer(8192, 2000, 0.005);
    buffer.append(ramp(500), 0.25, 0.25);
    buffer.append(ramp(8500, 500), 4.25, 10.0);  // a break: a second run from index 500
    // Of 9000 samples the oldest 808 go. The first run, indices 0 to 499, vanishes with them. The
    // second keeps its start of 500 although its samples up to 807 are gone, so its start time
    // still matches its start index.
    EXPECT_EQ(buffer.count(), 8192);
    EXPECT_EQ(buffer.firstIndex(), 808);
    ASSERT_EQ(buffer.runs().size(), 1u);
    EXPECT_EQ(buffer.runs()[0].start, 500);
    EXPECT_EQ(buffer.latest(1)[0], 8999.0f);

    TimedSampleBuffer single(8192, 2000, 0.005);
    single.append(ramp(9000), 4.5, 4.5);
    EXPECT_EQ(single.firstIndex(), 808);
    ASSERT_EQ(single.runs().size(), 1u);
    // The run starts at 0.0, so 0.404 s is index 808 and the window would be 708 to 807, all
    // dropped. At 0.455 s the end is index 910 and the window starts at 810, which is still held.
    EXPECT_EQ(single.read(100, 0.404), std::nullopt);  // already dropped
    EXPECT_EQ(single.read(100, 0.455)->front(), 810.0f);
}

TEST(TimedSampleBuffer, ConverterRestartOpensARunAtTheNextSample) {
    TimedSampleBuffer buffer(8192, 2000, 0.005);
    buffer.append(ramp(200), 0.1, 10.0);
    // The restart takes effect with the next block and is not counted as a break, since no time
    // was lost.
    buffer.resamplerRestarted();
    buffer.append(ramp(200, 200), 0.1, 10.1);  // continuous in time, yet a new run
    ASSERT_EQ(buffer.runs().size(), 2u);
    EXPECT_EQ(buffer.runs()[1].start, 200);
    EXPECT_DOUBLE_EQ(*buffer.runs()[1].startTime, 10.0);
    EXPECT_EQ(buffer.breaks(), 0);
    EXPECT_THROW(TimedSampleBuffer(0, 2000, 0.005), std::invalid_argument);
    EXPECT_THROW(TimedSampleBuffer(10, 0, 0.005), std::invalid_argument);
}

// Both sources fed in 0.1 s blocks of 200 samples at the given host clocks (none: no stamps).
struct Feeder {
    // The two sources get different constant levels, so a test can tell from a sample which source
    // a window came from. The feeder only refers to the history, which must outlive it.
    WaveformHistory& history;
    void block(WaveformSource source, std::optional<double> end) {
        history.append(std::vector<float>(200, source == WaveformSource::mic ? 0.5f : 0.25f), source, 0.1, end);
    }
};

TEST(WaveformHistory, WithoutClocksFallsBackAtOnce) {
    WaveformHistory history(8192, 2000, 1, 2, 5);
    Feeder feed{history};
    for (int i = 0; i < 10; ++i) {
        feed.block(WaveformSource::mic, std::nullopt);
        feed.block(WaveformSource::system, std::nullopt);
    }
    // Ten blocks make 2000 samples, 48 too few; the eleventh brings 2200. Without stamps there is
    // nothing to wait for, so the unaligned pair comes as soon as both windows can be filled, with
    // a skew of 0.
    EXPECT_EQ(history.latestPair(2048), std::nullopt);  // 2000 samples each
    feed.block(WaveformSource::mic, std::nullopt);
    feed.block(WaveformSource::system, std::nullopt);
    const auto pair = history.latestPair(2048);
    ASSERT_TRUE(pair);
    EXPECT_FALSE(pair->aligned);
    EXPECT_EQ(pair->skew, 0);
    EXPECT_EQ(pair->mic.size(), 2048u);
    EXPECT_EQ(pair->system.front(), 0.25f);
}

TEST(WaveformHistory, ClocksTooFarApartGiveUnalignedWindows) {
    WaveformHistory history(8192, 2000, 1, 2, 5);
    Feeder feed{history};
    for (int i = 1; i <= 11; ++i) {
        // Clocks 1.5 s apart give an unaligned pair after 1.1 s of input, without the wait that a
        // smaller lag meets in the late-source test. A steady offset between the sources is no
        // break, because continuity is judged within each source.
        feed.block(WaveformSource::mic, 100 + 0.1 * i + 1.5);
        feed.block(WaveformSource::system, 100 + 0.1 * i);
    }
    const auto pair = history.latestPair(2048);
    ASSERT_TRUE(pair);
    EXPECT_FALSE(pair->aligned);
    EXPECT_EQ(history.breaks(), 0);
}

TEST(WaveformHistory, AlignedPairEndsAtTheEarlierNewestTime) {
    WaveformHistory history(8192, 2000, 1, 2, 5);
    for (int i = 1; i <= 12; ++i) {
        history.append(ramp(200, 200.0f * (i - 1)), WaveformSource::mic, 0.1, 100 + 0.1 * i);
        // The system audio ends 0.05 s after the microphone. The skew is microphone minus system,
        // hence negative.
        history.append(ramp(200, 200.0f * (i - 1)), WaveformSource::system, 0.1, 100.05 + 0.1 * i);
    }
    const auto pair = history.latestPair(2048);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->aligned);
    EXPECT_NEAR(pair->skew, -0.05, 1e-9);
    // Both end at 101.2 s: the microphone's newest sample, 100 samples before the system's.
    EXPECT_EQ(pair->mic.back(), 2399.0f);
    EXPECT_EQ(pair->system.back(), 2299.0f);
    // Both stalled: the same windows again, no longer taken as ending together now.
    auto again = history.latestPair(2048);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->aligned);
    EXPECT_EQ(again->mic.back(), 2399.0f);
    // The microphone stalled: the system audio's newer block leaves the pair's end where it was.
    history.append(ramp(200, 2400), WaveformSource::system, 0.1, 101.35);
    again = history.latestPair(2048);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->aligned);
    EXPECT_EQ(again->mic.back(), 2399.0f);
    // It delivers again: aligned windows that end later.
    history.append(ramp(200, 2400), WaveformSource::mic, 0.1, 101.3);
    again = history.latestPair(2048);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->aligned);
    EXPECT_EQ(again->mic.back(), 2599.0f);
}

TEST(WaveformHistory, ALateSourceIsWaitedForThenFallsBackUntilRepaid) {
    // A history too short to reach 0.95 s back: while the system audio's clock trails by that
    // much, no aligned pair exists. Blocks of 0.125 s keep the starvation account exact.
    WaveformHistory history(3000, 2000, 1, 2, 5);
    // The microphone has to be cut 0.95 s, or 1900 samples, before its newest one. With the window
    // that needs 1900 + 2048 = 3948 samples, and the history holds 3000.
    const auto pass = [&](double micEnd, double systemEnd) {
        history.append(std::vector<float>(250, 0.5f), WaveformSource::mic, 0.125, micEnd);
        history.append(std::vector<float>(250, 0.25f), WaveformSource::system, 0.125, systemEnd);
        return history.latestPair(2048);
    };
    double t = 100;
    for (int k = 1; k <= 40; ++k) {
        t += 0.125;
        const auto pair = pass(t, t - 0.95);
        // Waited for until 2 s of input went by, then unaligned; the account stops at 5 s.
        ASSERT_EQ(pair.has_value(), k >= 16) << k;
        if (pair) {
            EXPECT_FALSE(pair->aligned) << k;
        }
        EXPECT_EQ(history.starved(), std::min(5.0, 0.125 * k)) << k;
    }
    // The clocks agree again (a break opens a new system run, 2048 samples away from readable):
    // unaligned windows continue until as much aligned input as the account held has gone by.
    for (int k = 1; k <= 48; ++k) {
        t += 0.125;
        const auto pair = pass(t, t);
        ASSERT_TRUE(pair) << k;
        // Eight blocks of 250 give the new system run 2000 samples, so passes 1 to 8 are still
        // starved and the account stays at its cap. From pass 9 each repays 0.125 s, and 5 / 0.125
        // = 40 passes later, at 48, the account is empty and the pair aligned. Exact comparison
        // works because 0.125 is a power of two.
        EXPECT_EQ(pair->aligned, k == 48) << k;
        EXPECT_EQ(history.starved(), k <= 8 ? 5.0 : 5.0 - 0.125 * (k - 8)) << k;
    }
    EXPECT_FALSE(history.fallingBack());
    EXPECT_EQ(history.breaks(), 1);
}

TEST(WaveformHistory, ResetForgetsEverything) {
    WaveformHistory history(8192, 2000, 1, 2, 5);
    history.append(ramp(3000), WaveformSource::mic, 1.5, 10.0);
    // This block starts at 18.5, long after the first ended at 10.0, which makes the one break.
    // The system block has no clock and adds none.
    history.append(ramp(3000), WaveformSource::mic, 1.5, 20.0);
    history.append(ramp(3000), WaveformSource::system);
    EXPECT_EQ(history.breaks(), 1);
    EXPECT_EQ(history.counts(), (std::pair<std::int64_t, std::int64_t>{6000, 3000}));
    history.reset();
    EXPECT_EQ(history.breaks(), 0);
    EXPECT_EQ(history.counts(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(history.starved(), 0);
    EXPECT_EQ(history.latest(10, WaveformSource::mic).size(), 0u);
}

}  // namespace

namespace {

TEST(TimedSampleBuffer, AbsurdDurationsAndTimesStayDefined) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TimedSampleBuffer buffer(100, 2000, 0.005);
    // The restart before each block forces a new run, so every odd duration is used for a run of
    // its own. Samples are kept whatever their times: six blocks of 10 make 60, below the capacity
    // of 100.
    for (const double seconds : {1e300, inf, nan, -5.0, 1e30}) {
        buffer.resamplerRestarted();
        buffer.append(ramp(10), seconds, 1e300);
    }
    buffer.append(ramp(10), 0.005, -inf);
    EXPECT_EQ(buffer.count(), 60);
    EXPECT_EQ(buffer.read(5, 1e300), std::nullopt);
    EXPECT_EQ(buffer.read(5, -1e300), std::nullopt);
}

}  // namespace

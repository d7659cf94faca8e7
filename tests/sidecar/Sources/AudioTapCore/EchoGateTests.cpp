/*
 * Checks the parts that decide whether cleaned audio replaces the raw signal: the mode and its
 * shared state, the gate that votes on correlation peaks and lags, the cutter that forms fixed
 * frames, the energy measure and the engine that changes nothing. The gate keeps state between
 * readings, so its tables are sequences to be read in order, and a new gate is built for each of
 * them. The simpler parts are checked as tables of input and expected result.
 */
#include "sidecar/Sources/AudioTapCore/AECEngine.hpp"
#include "sidecar/Sources/AudioTapCore/AECState.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tandu::AECMode;
using tandu::AECState;
using tandu::BleedGate;
using tandu::FilterEnergy;
using tandu::FrameReblocker;
using tandu::LagRange;
using Vote = BleedGate::Vote;
using Lag = std::optional<std::int64_t>;

TEST(AECMode, FromEnvironmentComparesExactly) {
    // Just the four exact spellings select off or on. Unset, empty, differently cased or padded
    // values fall back to gated.
    const struct {
        std::optional<std::string> value;
        AECMode mode;
    } cases[] = {
        {std::nullopt, AECMode::gated},
        {"0", AECMode::off},
        {"off", AECMode::off},
        {"1", AECMode::on},
        {"on", AECMode::on},
        {"ON", AECMode::gated},
        {" on", AECMode::gated},
        {"true", AECMode::gated},
        {"", AECMode::gated},
        {"gated", AECMode::gated},
    };
    for (const auto& c : cases) EXPECT_EQ(tandu::aecModeFromEnvironment(c.value), c.mode) << c.value.value_or("unset");
}

TEST(AECMode, RawValuesRoundTripAndNothingElseParses) {
    for (const AECMode mode : {AECMode::off, AECMode::on, AECMode::gated})
        EXPECT_EQ(tandu::aecModeFromRawValue(tandu::rawValue(mode)), mode);
    // Raw values are stricter than the environment: "1" is accepted there but not here, and an
    // unknown text gives nothing instead of a default.
    for (const char* text : {"", "Off", "1", "gated "}) EXPECT_EQ(tandu::aecModeFromRawValue(text), std::nullopt);
}

TEST(AECState, RouteCleanedFollowsModeAndGate) {
    const struct {
        AECMode mode;
        bool gate;
        bool cleaned;
    } cases[] = {
        {AECMode::off, false, false}, {AECMode::off, true, false},    {AECMode::on, false, true},
        {AECMode::on, true, true},    {AECMode::gated, false, false}, {AECMode::gated, true, true},
    };
    // One state serves the whole table, so a case also shows that nothing lingers from the one
    // before. The gate counts in gated mode alone: off ignores an engaged gate, and on does not
    // need one.
    AECState state;
    EXPECT_EQ(state.mode(), AECMode::off);
    EXPECT_FALSE(state.routeCleaned());
    for (const auto& c : cases) {
        state.setMode(c.mode);
        state.setGateEngaged(c.gate);
        EXPECT_EQ(state.routeCleaned(), c.cleaned) << int(c.mode) << c.gate;
    }
}

// One step of a gate test: the peak and lag to feed in, then the vote and the engaged state
// expected after it.
struct Reading {
    float peak;
    Lag lag;
    Vote vote;
    bool engaged;
};

// Feeds the readings in order to one gate. lastVote describes the latest update, so it has to be
// read after that call.
void play(BleedGate& gate, const std::vector<Reading>& readings, const std::string& name) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading& r = readings[i];
        EXPECT_EQ(gate.update(r.peak, r.lag), r.engaged) << name << " reading " << i;
        EXPECT_EQ(gate.lastVote(), r.vote) << name << " reading " << i;
    }
}

TEST(BleedGate, VotesAndHoldCountsFromDisengaged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Engaging takes engageHold engage votes in a row whose lags stay within 40 of the previous
    // one. After 100, a lag of 150 is 50 away and vetoed, but it becomes the new reference, so 160
    // and 170 then count as one and two and engage. Lags outside 0 to 400 are vetoed however often
    // they repeat. A reading without a lag counts and leaves the reference alone, so 200 is still
    // compared with 100. NaN meets neither threshold and therefore holds.
    const struct {
        std::string name;
        std::int64_t engageHold;
        std::vector<Reading> readings;
    } cases[] = {
        {"engage on the second", 2, {{0.3f, 100, Vote::engage, false}, {0.3f, 120, Vote::engage, true}}},
        {"veto moves the reference",
         2,
         {{0.3f, 100, Vote::engage, false},
          {0.3f, 150, Vote::vetoed, false},
          {0.3f, 160, Vote::engage, false},
          {0.3f, 170, Vote::engage, true}}},
        {"lag beyond the range", 2, {{0.3f, 450, Vote::vetoed, false}, {0.3f, 450, Vote::vetoed, false}}},
        {"negative lag", 2, {{0.3f, -5, Vote::vetoed, false}, {0.3f, -5, Vote::vetoed, false}}},
        {"range bounds", 2, {{0.3f, 0, Vote::engage, false}, {0.3f, 40, Vote::engage, true}}},
        {"upper bound", 2, {{0.3f, 400, Vote::engage, false}, {0.3f, 360, Vote::engage, true}}},
        {"tolerance exceeded by one", 2, {{0.3f, 100, Vote::engage, false}, {0.3f, 141, Vote::vetoed, false}}},
        {"thresholds inclusive",
         2,
         {{0.22f, 10, Vote::engage, false}, {0.15f, 10, Vote::release, false}, {0.18f, 10, Vote::hold, false}}},
        {"hold clears the count",
         2,
         {{0.3f, 100, Vote::engage, false}, {0.18f, 100, Vote::hold, false}, {0.3f, 100, Vote::engage, false}}},
        {"release drops the reference",
         2,
         {{0.3f, 100, Vote::engage, false},
          {0.1f, 100, Vote::release, false},
          {0.3f, 300, Vote::engage, false},
          {0.3f, 310, Vote::engage, true}}},
        {"no lag keeps the reference", 2, {{0.3f, 100, Vote::engage, false}, {0.3f, std::nullopt, Vote::engage, true}}},
        {"no lag then far lag is vetoed",
         3,
         {{0.3f, 100, Vote::engage, false},
          {0.3f, std::nullopt, Vote::engage, false},
          {0.3f, 200, Vote::vetoed, false}}},
        {"NaN holds", 2, {{0.3f, 100, Vote::engage, false}, {nan, 100, Vote::hold, false}}},
        {"engage hold of one", 1, {{0.3f, 100, Vote::engage, true}}},
    };
    for (const auto& c : cases) {
        // Starts disengaged; a peak of 0.22 or more votes to engage, 0.15 or less to release, and
        // anything between holds.
        BleedGate gate(0.22f, 0.15f, 2, c.engageHold, LagRange{0, 400}, 40, false);
        play(gate, c.readings, c.name);
    }
}

TEST(BleedGate, ReleaseCountsFromEngaged) {
    // Starting engaged, release needs holdWindows low peaks in a row, whatever their lag. A hold
    // or a vetoed reading sets the count back to zero, so the low peak after it is the first
    // again. While engaged the distance between lags is not checked: 10 followed by 390 still
    // votes to engage, but 999 is out of range and vetoed.
    const struct {
        std::string name;
        std::int64_t holdWindows;
        std::vector<Reading> readings;
    } cases[] = {
        {"interrupted release",
         2,
         {{0.1f, 100, Vote::release, true}, {0.2f, 100, Vote::hold, true}, {0.1f, 100, Vote::release, true}}},
        {"routing gate releases on the second", 2, {{0.1f, 100, Vote::release, true}, {0.1f, 1, Vote::release, false}}},
        {"suppression gate needs three",
         3,
         {{0.1f, 100, Vote::release, true}, {0.1f, 1, Vote::release, true}, {0.1f, 1, Vote::release, false}}},
        {"engaged accepts any plausible lag",
         2,
         {{0.3f, 10, Vote::engage, true}, {0.3f, 390, Vote::engage, true}, {0.1f, 1, Vote::release, true}}},
        {"veto while engaged clears the release count",
         2,
         {{0.1f, 100, Vote::release, true}, {0.3f, 999, Vote::vetoed, true}, {0.1f, 1, Vote::release, true}}},
    };
    for (const auto& c : cases) {
        BleedGate gate(0.22f, 0.15f, c.holdWindows, 2, LagRange{0, 400}, 40, true);
        play(gate, c.readings, c.name);
    }
}

TEST(BleedGate, EqualThresholdsEngageAndResetKeepsTheReference) {
    // Without an engage hold of its own, the gate uses the release hold of 2 for both directions.
    BleedGate gate(0.2f, 0.2f, 2, std::nullopt, LagRange{0, 400}, 40, false);
    EXPECT_EQ(gate.engageHoldWindows(), 2);
    // 0.2 meets both thresholds at once, and engaging wins.
    gate.update(0.2f, 100);
    EXPECT_EQ(gate.lastVote(), Vote::engage);
    EXPECT_EQ(gate.opposingVotes(), 1);
    // Forces the state and clears the vote and the count, but the lag of 100 stays as reference
    // for the next engage vote.
    gate.reset(true);
    EXPECT_TRUE(gate.engaged());
    EXPECT_EQ(gate.lastVote(), Vote::hold);
    EXPECT_EQ(gate.opposingVotes(), 0);
    EXPECT_EQ(gate.lastEngageVoteLag(), 100);
}

TEST(BleedGate, SidecarGates) {
    // The argument sets how many readings a release takes; engaging takes 2 in both gates.
    const BleedGate routing = BleedGate::sidecarGate(2);
    const BleedGate suppression = BleedGate::sidecarGate(3);
    EXPECT_FLOAT_EQ(routing.engageThreshold(), 0.22f);
    EXPECT_FLOAT_EQ(routing.disengageThreshold(), 0.15f);
    EXPECT_EQ(routing.engageHoldWindows(), 2);
    EXPECT_EQ(suppression.engageHoldWindows(), 2);
    EXPECT_EQ(routing.holdWindows(), 2);
    EXPECT_EQ(suppression.holdWindows(), 3);
    EXPECT_EQ(routing.plausibleLagRange().lower, 0);
    EXPECT_EQ(routing.plausibleLagRange().upper, 400);
    EXPECT_EQ(routing.lagTolerance(), 40);
    EXPECT_FALSE(routing.engaged());
}

TEST(BleedGate, RefusesBrokenConstruction) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Apart from the last, each row breaks one rule: the release threshold may not exceed the
    // engage threshold, both have to be finite, holds are at least 1, the tolerance is not
    // negative, and the range does not run backwards. The last row has a zero release hold with no
    // engage hold given.
    const struct {
        float engage, disengage;
        std::int64_t hold;
        std::optional<std::int64_t> engageHold;
        LagRange range;
        std::int64_t tolerance;
    } cases[] = {
        {0.1f, 0.2f, 2, 2, {0, 400}, 40}, {nan, 0.1f, 2, 2, {0, 400}, 40},
        {0.2f, nan, 2, 2, {0, 400}, 40},  {inf, 0.1f, 2, 2, {0, 400}, 40},
        {0.2f, -inf, 2, 2, {0, 400}, 40}, {0.2f, 0.1f, 0, 2, {0, 400}, 40},
        {0.2f, 0.1f, 2, 0, {0, 400}, 40}, {0.2f, 0.1f, 2, 2, {0, 400}, -1},
        {0.2f, 0.1f, 2, 2, {5, 4}, 40},   {0.2f, 0.1f, 0, std::nullopt, {0, 400}, 40},
    };
    for (const auto& c : cases)
        EXPECT_THROW(BleedGate(c.engage, c.disengage, c.hold, c.engageHold, c.range, c.tolerance, false),
                     std::invalid_argument)
            << c.engage << " " << c.disengage;
}

TEST(FrameReblocker, CutsWholeFramesAndKeepsTheRest) {
    // 100 + 100 samples give one frame of 160 and leave 40; 1365 give 8 frames, 1280 samples, and
    // leave 85. Empty pushes are allowed.
    const struct {
        std::vector<std::size_t> pushes;
        std::vector<std::size_t> frames;  // frames returned per push
        std::int64_t pending;
    } cases[] = {
        {{100, 100}, {0, 1}, 40},    {{1365}, {8}, 85},       {{160}, {1}, 0},
        {{0, 159, 1}, {0, 0, 1}, 0}, {{320, 10}, {2, 0}, 10},
    };
    for (const auto& c : cases) {
        FrameReblocker reblocker(160);
        // Samples are numbered on across pushes and frames, so a lost, repeated or swapped sample
        // shows up as a wrong number.
        float next = 0;
        float expected = 0;
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            std::vector<float> samples(c.pushes[i]);
            for (float& x : samples) x = next++;
            const auto frames = reblocker.push(samples);
            ASSERT_EQ(frames.size(), c.frames[i]);
            for (const auto& frame : frames) {
                ASSERT_EQ(frame.size(), 160u);
                for (const float x : frame) EXPECT_EQ(x, expected++);
            }
        }
        EXPECT_EQ(reblocker.bufferedCount(), c.pending);
        // Discards the incomplete frame instead of handing it out.
        reblocker.reset();
        EXPECT_EQ(reblocker.bufferedCount(), 0);
    }
    EXPECT_THROW(FrameReblocker(0), std::invalid_argument);
}

TEST(FilterEnergy, KeptShareTable) {
    const float inf = std::numeric_limits<float>::infinity();
    // The share is the cleaned energy divided by the raw energy: 0.0625 / 0.25 = 0.25. It is
    // capped at 9.999, so 1.0 against 0.1, a ratio of 100, gives the cap. Raw signals that are too
    // quiet give no share: 9e-5 squared is 8.1e-9, below the floor, and 1.1e-4 squared is 1.21e-8,
    // above it. Infinite raw energy gives none either, while infinite cleaned energy alone gives
    // the cap.
    const struct {
        std::vector<float> raw, cleaned;
        std::optional<float> share;
    } cases[] = {
        {{}, {}, std::nullopt},
        {{0, 0}, {0, 0}, std::nullopt},
        {{9e-5f, 9e-5f}, {9e-5f, 9e-5f}, std::nullopt},  // mean square below the floor
        {{1.1e-4f, 1.1e-4f}, {1.1e-4f, 1.1e-4f}, 1.0f},
        {{0.5f, -0.5f}, {0.25f, 0.25f}, 0.25f},
        {{0.1f}, {1.0f}, 9.999f},
        {{0.1f}, {0.31f}, 0.31f * 0.31f / (0.1f * 0.1f)},
        {{inf}, {inf}, std::nullopt},
        {{0.1f}, {inf}, 9.999f},
    };
    for (const auto& c : cases) {
        FilterEnergy energy;
        energy.add(c.raw, c.cleaned);
        // Samples are counted even when no share can be given.
        EXPECT_EQ(energy.samples, static_cast<std::int64_t>(c.raw.size()));
        const auto share = energy.keptShare();
        ASSERT_EQ(share.has_value(), c.share.has_value()) << c.raw.size();
        if (share) {
            EXPECT_FLOAT_EQ(*share, *c.share);
        }
    }
}

TEST(PassthroughAECEngine, ReturnsItsInputAtAnyLength) {
    tandu::PassthroughAECEngine engine(160, 16000);
    EXPECT_EQ(engine.frameLength(), 160);
    EXPECT_EQ(engine.sampleRate(), 16000);
    // The lengths lie around the declared frame of 160 and include an empty one; the engine does
    // not insist on whole frames.
    for (const std::size_t n : {0u, 1u, 159u, 160u, 161u}) {
        std::vector<float> frame(n);
        for (std::size_t i = 0; i < n; ++i) frame[i] = static_cast<float>(i) * 0.5f;
        // The render signal is fed in first to show that it leaves no trace in the capture result.
        engine.processRender(frame);
        EXPECT_EQ(engine.processCapture(frame), frame);
    }
}

}  // namespace

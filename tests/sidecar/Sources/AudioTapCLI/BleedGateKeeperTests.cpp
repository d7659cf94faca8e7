/*
 * Feeds a BleedGateKeeper made-up loudspeaker and microphone sound and checks what its readings
 * decide, report and log. The fixture owns the mode state, suppression history, event sink, log
 * and clock that the keeper works on, so a check can look either at the emitted events or at the
 * shared state behind them. Sound has to be fed before evaluate() is called, and a gate changes
 * only after several readings agree, so the tests alternate the two. The last tests call the event
 * builder, the correlation and the level function directly, without a keeper.
 */
#include "sidecar/Sources/AudioTapCLI/BleedGateKeeper.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using tandu::AECState;
using tandu::BleedGateKeeper;
using tandu::BleedSuppressHistory;
using tandu::Event;
using tandu::RecordingEventSink;
using Source = BleedGateKeeper::Source;
using Lines = std::vector<std::string>;

constexpr double kRate = 16000;
constexpr std::size_t kBlock = 1600;  // 0.1 s
// 100 samples in 50 ms put the detector's rate at 2000 Hz, so one sample of lag is 0.5 ms. The
// expected lags below rest on this.
constexpr std::size_t kDelay = 800;   // 50 ms: 100 detector samples

template <class T>
T member(const Event& event, const std::string& key) {
    // A missing key throws from at() and a different stored type throws from std::get, so either
    // one fails the test. Whole numbers have to be asked for as std::int64_t, not int.
    return std::get<T>(event.at(key));
}

std::size_t countStartingWith(const Lines& lines, const std::string& prefix) {
    // rfind with start position 0 can match only at the beginning of the line, which makes it a
    // prefix test.
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Loudspeaker noise, and a microphone hearing it at half level 50 ms later; then silence.
class KeeperTest : public ::testing::Test {
protected:
    std::shared_ptr<AECState> state_ = std::make_shared<AECState>();
    std::shared_ptr<BleedSuppressHistory> suppress_ = std::make_shared<BleedSuppressHistory>(300, 1.1);
    RecordingEventSink sink_;
    Lines log_;
    double clock_ = 1000;  // seconds since 2001, advanced by every reading
    std::string debugValue_;
    // feed() indexes this by position_, so blocks with sound must lie within the first 480,000
    // samples, that is the first 300 blocks of a test.
    std::vector<float> system_ = harness::whiteNoise(kRate * 30, 0.1, 7);
    std::size_t position_ = 0;
    // The time line of the buffers' stamps, in seconds. It is separate from clock_, which dates
    // the readings.
    double hostTime_ = 50;

    // The keeper gets a plain pointer to sink_ and callbacks that capture the fixture, so it must
    // not outlive the test that made it.
    std::unique_ptr<BleedGateKeeper> makeKeeper(std::shared_ptr<tandu::AECProcessor> aec = nullptr) {
        tandu::BleedGateKeeperDependencies deps;
        deps.state = state_;
        deps.suppressHistory = suppress_;
        deps.aec = std::move(aec);
        deps.sink = &sink_;
        deps.log = [this](std::string_view line) { log_.emplace_back(line); };
        deps.absoluteTime = [this] { return clock_ += 0.5; };
        deps.environment = [this](const std::string& name) -> std::optional<std::string> {
            // An empty debugValue_ stands for a variable that is not set; no other variable has a
            // value here.
            if (name == "TANDU_BLEED_DEBUG" && !debugValue_.empty()) return debugValue_;
            return std::nullopt;
        };
        return BleedGateKeeper::make(std::move(deps));
    }

    // `blocks` blocks of both sources; silent ones carry zeros; stamped with host times unless not.
    void feed(BleedGateKeeper& keeper, int blocks, bool silent = false, bool stamped = true) {
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> sys(kBlock, 0.0f), mic(kBlock, 0.0f);
            if (!silent)
                for (std::size_t i = 0; i < kBlock; ++i) {
                    const std::size_t at = position_ + i;
                    sys[i] = system_[at];
                    // The first 800 samples have no earlier loudspeaker sound to echo, and at -
                    // kDelay would wrap around there, so they stay zero.
                    mic[i] = at >= kDelay ? 0.5f * system_[at - kDelay] : 0.0f;
                }
            // Silent blocks move the position on too, so sound and stamps keep the same pace.
            position_ += kBlock;
            // Advanced before use, so the stamp is the time at which the block ends. Both sources
            // get the same one.
            hostTime_ += 0.1;
            const std::optional<double> end = stamped ? std::optional<double>(hostTime_) : std::nullopt;
            keeper.feed(*harness::planarBuffer(kRate, {sys}), Source::system, end);
            keeper.feed(*harness::planarBuffer(kRate, {mic}), Source::mic, end);
        }
    }
};

TEST_F(KeeperTest, EchoEngagesBothGatesOnTheSecondReadingAndSilenceReleasesThem) {
    const auto keeper = makeKeeper();
    ASSERT_TRUE(keeper);
    state_->setMode(tandu::AECMode::gated);
    // Ten blocks are 1 s, at most 2000 detector samples. A reading this early gives no event and
    // does not count as skipped either.
    feed(*keeper, 10);  // fewer than 2048 detector samples per source (the resampler holds ~1 s)
    keeper->evaluate();
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(keeper->skippedReadings(), 0);

    // 25 blocks in all are 5000 detector samples; even with about 2000 still in the resampler, a
    // window of 2048 is filled.
    feed(*keeper, 15);
    keeper->evaluate();
    feed(*keeper, 5);
    keeper->evaluate();
    auto events = sink_.events("bleed_eval");
    ASSERT_EQ(events.size(), 2u);
    // One vote to engage moves neither gate; the second reading in a row does.
    EXPECT_FALSE(member<bool>(events[0], "aec"));
    EXPECT_FALSE(member<bool>(events[0], "suppress"));
    for (const Event& e : events) {
        EXPECT_EQ(member<std::string>(e, "vote"), "engage");
        EXPECT_EQ(member<double>(e, "lag_ms"), 50.0);
        EXPECT_GT(member<double>(e, "peak"), 0.5);
        EXPECT_TRUE(member<bool>(e, "aligned"));
        EXPECT_EQ(member<std::int64_t>(e, "breaks"), 0);
        // White noise keeps an eighth of its power below the detector's 1 kHz band edge.
        EXPECT_NEAR(member<double>(e, "sys_rms"), 0.1 / std::sqrt(8.0), 0.005);
        EXPECT_FALSE(e.contains("aec_kept"));
    }
    EXPECT_TRUE(member<bool>(events[1], "aec"));
    EXPECT_TRUE(member<bool>(events[1], "suppress"));
    EXPECT_TRUE(state_->gateEngaged());
    EXPECT_TRUE(state_->routeCleaned());
    EXPECT_EQ(countStartingWith(log_, "[bleed-gate] engaged \u2192 AEC-cleaned mic (peak "), 1u);
    EXPECT_EQ(countStartingWith(log_, "[bleed-suppress] on \u2192 mic chunks marked (peak "), 1u);
    EXPECT_NE(
        std::find_if(log_.begin(), log_.end(),
                     [](const std::string& l) { return l.find("lag 100 samp \u2248 50 ms)") != std::string::npos; }),
        log_.end());
    EXPECT_NE(std::find_if(log_.begin(), log_.end(),
                           [](const std::string& l) {
                               return l.find("lag 100 samp, band 0.22/0.15, hold 2/3)") != std::string::npos;
                           }),
              log_.end());
    // Only changes are logged, one line per gate, not every reading.
    EXPECT_EQ(log_.size(), 2u);
    // The early reading left no sample in the history, so three evaluations make two entries.
    EXPECT_EQ(suppress_->sampleCount(), 2u);

    // 2.5 s of zeros push the noise out of the window, so the peak drops to 0.000.
    feed(*keeper, 25, true);
    // The routing gate outlasts one release vote and opens on the second. Suppression holds for
    // two and ends on the third, in line with the logged "hold 2/3".
    const std::vector<std::pair<bool, bool>> expected = {{true, true}, {false, true}, {false, false}};
    for (const auto& [routing, suppression] : expected) {
        keeper->evaluate();
        const Event last = sink_.events("bleed_eval").back();
        EXPECT_EQ(member<std::string>(last, "vote"), "release");
        EXPECT_EQ(member<bool>(last, "aec"), routing);
        EXPECT_EQ(member<bool>(last, "suppress"), suppression);
        feed(*keeper, 5, true);
    }
    EXPECT_FALSE(state_->gateEngaged());
    EXPECT_EQ(countStartingWith(log_, "[bleed-gate] disengaged \u2192 raw mic (peak 0.000, lag 0 samp"), 1u);
    EXPECT_EQ(countStartingWith(log_, "[bleed-suppress] off \u2192 mic chunks visible (peak 0.000"), 1u);
    EXPECT_EQ(log_.size(), 4u);
    // The verdicts: suppressed twice in the middle of five readings.
    EXPECT_TRUE(suppress_->verdict(1001.5, 1002.0));
}

TEST_F(KeeperTest, WithoutTimeStampsPairsAreUnalignedAndTheGatesStillAct) {
    const auto keeper = makeKeeper();
    // Without stamps the two streams cannot be lined up by time; the event says so, but the votes
    // still count.
    feed(*keeper, 25, false, false);
    keeper->evaluate();
    feed(*keeper, 5, false, false);
    keeper->evaluate();
    const auto events = sink_.events("bleed_eval");
    ASSERT_EQ(events.size(), 2u);
    for (const Event& e : events) EXPECT_FALSE(member<bool>(e, "aligned"));
    EXPECT_TRUE(member<bool>(events[1], "aec"));
    EXPECT_TRUE(keeper->gate().engaged());
}

TEST_F(KeeperTest, DebugLinesOnlyWithTheVariableSetToOne) {
    for (const std::string value : {"", "true", "1"}) {
        // Set before the keeper is made, so it holds whether the keeper reads the variable at its
        // making or at each reading.
        debugValue_ = value;
        log_.clear();
        // Two microphone frames went with silence in place of their far end.
        auto processor = std::shared_ptr<tandu::AECProcessor>(
            tandu::AECProcessor::make(std::make_shared<tandu::PassthroughAECEngine>(160, 16000), {}));
        // 320 samples are two frames of 160. No far end was ever given, so flush() has to send
        // them through with silence, which the line later reports as silent_far_end=2.
        processor->feedCapture(*harness::planarBuffer(16000, {std::vector<float>(320, 0.2f)}), {1000, 1000});
        processor->flush();
        const auto keeper = makeKeeper(processor);
        feed(*keeper, 25);
        keeper->evaluate();
        feed(*keeper, 5);
        keeper->evaluate();
        // The word "peak" right after the tag tells the line written per reading from the
        // "engaged" line written on a change.
        const std::size_t lines = countStartingWith(log_, "[bleed-gate] peak ");
        EXPECT_EQ(lines, value == "1" ? 2u : 0u) << value;
        if (lines > 0) {
            // The last entry is the second reading's debug line, so it follows the lines of the
            // change and already shows both gates engaged.
            EXPECT_NE(log_.back().find(" lag 100 engaged=1 suppress=1 aligned=1 skew_ms=0.0 breaks=0 silent_far_end=2"),
                      std::string::npos)
                << log_.back();
        }
    }
}

TEST_F(KeeperTest, KeptShareOnlyWithAProcessor) {
    auto processor = std::shared_ptr<tandu::AECProcessor>(
        tandu::AECProcessor::make(std::make_shared<tandu::PassthroughAECEngine>(160, 16000), {}));
    const auto keeper = makeKeeper(processor);
    feed(*keeper, 25);
    processor->feedCapture(*harness::planarBuffer(kRate, {std::vector<float>(3200, 0.2f)}));
    processor->flush();
    keeper->evaluate();
    keeper->evaluate();  // nothing passed through the canceller since the last reading
    const auto events = sink_.events("bleed_eval");
    ASSERT_EQ(events.size(), 2u);
    // The passthrough engine returns its frames unchanged, so all of the microphone's power is
    // kept.
    EXPECT_EQ(member<double>(events[0], "aec_kept"), 1.0);
    // The share covers only what passed since the previous reading; with nothing passed the member
    // is left out, not set to 0 or 1.
    EXPECT_FALSE(events[1].contains("aec_kept"));
}

TEST_F(KeeperTest, SkippedReadingsAndReset) {
    const auto keeper = makeKeeper();
    const double since = keeper->countingSince();
    // The clock's first reading is 1000.5 s, kept in milliseconds.
    EXPECT_EQ(since, 1000500);
    // Detector-rate input (no resampling delay). The system's clock trails by 0.9 s: within the
    // skew, but the microphone would be read 1800 samples back, which it does not hold yet; both
    // hold a window's worth, and 1.1 s of waiting is short of a starvation.
    for (int b = 0; b < 11; ++b) {
        // Eleven blocks of 200 samples give 2200 per source, more than a window of 2048, but a
        // window read 1800 samples back needs 3848.
        hostTime_ += 0.1;
        const auto block = harness::planarBuffer(2000, {std::vector<float>(200, 0.1f)});
        keeper->feed(*block, Source::system, hostTime_ - 0.9);
        keeper->feed(*block, Source::mic, hostTime_);
    }
    keeper->evaluate();
    keeper->evaluate();
    // Here both windows are filled and only the alignment is not yet possible, which does count as
    // skipped.
    EXPECT_EQ(keeper->skippedReadings(), 2);
    EXPECT_TRUE(sink_.events().empty());

    // The gate and the history are set by hand so that the checks after reset() can see them
    // cleared.
    state_->setMode(tandu::AECMode::gated);
    state_->setGateEngaged(true);
    suppress_->record(true, 1);
    keeper->reset();
    EXPECT_EQ(keeper->skippedReadings(), 0);
    // reset() reads the clock again, so the counting starts at a later time.
    EXPECT_NE(keeper->countingSince(), since);
    EXPECT_FALSE(state_->gateEngaged());
    EXPECT_EQ(suppress_->sampleCount(), 0u);
    EXPECT_EQ(keeper->history().counts(), (std::pair<std::int64_t, std::int64_t>{0, 0}));

    feed(*keeper, 25);
    keeper->evaluate();
    const auto events = sink_.events("bleed_eval");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(member<std::int64_t>(events[0], "skipped"), 0);
    EXPECT_EQ(member<std::int64_t>(events[0], "since"), static_cast<std::int64_t>(keeper->countingSince()));
    EXPECT_FALSE(member<bool>(events[0], "aec"));
}

TEST_F(KeeperTest, AClosedKeeperTakesNothingAndReopensForTheNextCapture) {
    const auto keeper = makeKeeper();
    const auto enqueueBlocks = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> sys(system_.begin() + static_cast<std::ptrdiff_t>(position_),
                                   system_.begin() + static_cast<std::ptrdiff_t>(position_ + kBlock));
            std::vector<float> mic(sys.size());
            // position_ must be at least kDelay here, or the unsigned index wraps around; the
            // start value set below sees to that.
            for (std::size_t i = 0; i < kBlock; ++i) mic[i] = 0.5f * system_[position_ + i - kDelay];
            position_ += kBlock;
            // A sample at 16 kHz lasts 62,500 ns, so the stamps advance by 100,000,000 ns a block,
            // as fast as the sound itself.
            const platform::AudioTimeStamp when{true, static_cast<std::uint64_t>(position_) * 62500};
            keeper->enqueue(*harness::planarBuffer(kRate, {sys}), Source::system, when);
            keeper->enqueue(*harness::planarBuffer(kRate, {mic}), Source::mic, when);
        }
        // The blocks go through a queue; waiting for it here lets the next evaluate() see all of
        // them.
        keeper->drainFeedQueue();
    };
    position_ = kDelay;
    enqueueBlocks(25);
    keeper->evaluate();
    ASSERT_EQ(sink_.events("bleed_eval").size(), 1u);
    EXPECT_TRUE(member<bool>(sink_.events("bleed_eval")[0], "aligned"));

    keeper->close();
    // After close() a reading emits nothing, so the count of events stays at one although enough
    // sound had been fed.
    keeper->evaluate();
    enqueueBlocks(5);
    EXPECT_EQ(sink_.events("bleed_eval").size(), 1u);
    EXPECT_FALSE(keeper->gate().engaged());
    EXPECT_FALSE(state_->gateEngaged());

    keeper->reset();
    keeper->reopen();
    enqueueBlocks(25);
    keeper->evaluate();
    EXPECT_EQ(sink_.events("bleed_eval").size(), 2u);
}

TEST(BleedEvalEvent, MembersRoundedHalfAwayFromZero) {
    tandu::BleedEvalReading reading;
    // Seconds since the start of 2001, which is Unix time 978,307,200; ten seconds more give at_ms
    // 978307210000.
    reading.atWallClock = 10.0;
    // A fraction that binary holds exactly, so 0.0625 is a true tie at three decimals: 0.063 away
    // from zero, 0.062 to even.
    reading.peak = 0.0625f;
    // At 0.5 ms a sample, -3 becomes -1.5 ms; the sign is kept.
    reading.lag = -3;
    reading.vote = tandu::BleedGate::Vote::vetoed;
    reading.suppressed = true;
    reading.systemRms = 0.123456f;
    reading.engage = 0.3125f;
    reading.release = 0.0625f;
    reading.filterOn = true;
    reading.keptShare = 0.4375f;
    reading.aligned = false;
    reading.streamBreaks = 4;
    reading.skippedReadings = 7;
    reading.countingSince = 12.5;
    const Event event = tandu::bleedEvalEvent(reading);
    const Event expected = {
        {"event", std::string("bleed_eval")},
        {"at_ms", std::int64_t{978307210000}},
        {"peak", 0.063},
        {"lag_ms", -1.5},
        {"vote", std::string("vetoed")},
        {"suppress", true},
        {"sys_rms", 0.12346},
        {"engage", 0.313},
        {"release", 0.063},
        {"aec", true},
        {"aligned", false},
        {"breaks", std::int64_t{4}},
        {"skipped", std::int64_t{7}},
        {"since", std::int64_t{13}},
        {"aec_kept", 0.438},
    };
    EXPECT_EQ(event, expected);
    reading.keptShare.reset();
    // The kept share is the only optional member: fifteen with it, fourteen without.
    EXPECT_EQ(tandu::bleedEvalEvent(reading).size(), 14u);
}

TEST(BleedCorrelation, MicrophoneFirstAndEqualLengths) {
    const auto system = harness::whiteNoise(2048, 0.1, 3);
    std::vector<float> mic(2048, 0.0f);
    // The microphone repeats the system 100 samples later, which counts as a positive lag;
    // swapping the arguments turns the sign.
    for (std::size_t i = 100; i < 2048; ++i) mic[i] = system[i - 100];
    const auto forward = tandu::bleedCorrelation(mic, system, 400);
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->lag, 100);
    EXPECT_GT(forward->peak, 0.5f);
    EXPECT_EQ(tandu::bleedCorrelation(system, mic, 400)->lag, -100);
    // Lengths that differ by a single sample give no result.
    EXPECT_FALSE(tandu::bleedCorrelation(std::span<const float>(mic).first(2047), system, 400));
    // Equal lengths are not enough: 1000 samples are too few, while 2048 above suffice.
    EXPECT_FALSE(tandu::bleedCorrelation(std::span<const float>(mic).first(1000),
                                         std::span<const float>(system).first(1000), 400));
}

TEST(RecentRms, LastSamplesOnly) {
    const std::vector<float> samples = {9, 9, 3, -4};
    // (9 + 16) / 2 = 12.5; the two leading nines are left out.
    EXPECT_FLOAT_EQ(tandu::recentRms(samples, 2), std::sqrt(12.5f));
    // A count beyond the length takes all four samples and divides by four, not by 100.
    EXPECT_FLOAT_EQ(tandu::recentRms(samples, 100), std::sqrt((81 + 81 + 9 + 16) / 4.0f));
    // No samples asked for, or none there, gives 0 and no division by zero.
    EXPECT_EQ(tandu::recentRms(samples, 0), 0);
    EXPECT_EQ(tandu::recentRms({}, 5), 0);
}

}  // namespace

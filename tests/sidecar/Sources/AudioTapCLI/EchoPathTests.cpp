#include "platform/concurrency/BoundedForEach.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/echo/TwoDeviceEcho.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using tandu::AECProcessor;
using tandu::CleanedCapture;
using tandu::FilterEnergy;
using tandu::TevrinAECEngine;
using Side = AECProcessor::Side;
using Lines = std::vector<std::string>;

tandu::DiagnosticWriter into(Lines& lines) {
    return [&lines](std::string_view line) { lines.emplace_back(line); };
}

// Records every frame; the capture side returns the frame scaled by `gain`.
class ScriptedEngine : public tandu::AECEngine {
public:
    explicit ScriptedEngine(float gain = 1) : gain_(gain) {}
    double sampleRate() const override { return 16000; }
    std::int64_t frameLength() const override { return 160; }
    void processRender(std::span<const float> frame) override { render.emplace_back(frame.begin(), frame.end()); }
    std::vector<float> processCapture(std::vector<float> frame) override {
        capture.push_back(frame);
        for (float& x : frame) x *= gain_;
        return frame;
    }
    void reset() override { ++resets; }

    std::vector<std::vector<float>> render, capture;
    int resets = 0;

private:
    float gain_;
};

std::vector<float> counting(std::size_t n, float first = 0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = (first + static_cast<float>(i)) * 1e-4f;
    return out;
}

TEST(TevrinAECEngine, ConfigurationChangesExactlyTheSidecarFields) {
    const WapConfig defaults = wap_config_default();
    const WapConfig config = tandu::tevrinEngineConfig();
    EXPECT_EQ(config.pre_amplifier_enabled, 0);
    EXPECT_EQ(config.capture_level_adjustment_enabled, 0);
    EXPECT_EQ(config.high_pass_filter_enabled, 0);
    EXPECT_EQ(config.echo_canceller_enforce_high_pass_filtering, 1);
    EXPECT_EQ(config.echo_canceller_enabled, 1);
    EXPECT_EQ(config.echo_canceller_suppressor_tuning_enabled, 1);
    EXPECT_EQ(config.noise_suppression_enabled, 0);
    EXPECT_EQ(config.gain_controller2_enabled, 0);
    const struct {
        float actual, expected;
    } tuning[] = {
        {config.suppressor_normal_mask_lf_enr_transparent, 1.09f},
        {config.suppressor_normal_mask_lf_enr_suppress, 1.1f},
        {config.suppressor_normal_mask_lf_emr_transparent, 0.3f},
        {config.suppressor_normal_mask_hf_enr_transparent, 0.1f},
        {config.suppressor_normal_mask_hf_enr_suppress, 0.3f},
        {config.suppressor_normal_mask_hf_emr_transparent, 0.3f},
        {config.suppressor_normal_max_inc_factor, 2.0f},
        {config.suppressor_normal_max_dec_factor_lf, 0.25f},
        {config.suppressor_nearend_mask_lf_enr_transparent, 1.09f},
        {config.suppressor_nearend_max_dec_factor_lf, 0.25f},
        {config.dominant_nearend_enr_threshold, 0.5f},
        {config.dominant_nearend_snr_threshold, 15.0f},
        {config.dominant_nearend_enr_exit_threshold, 10.0f},
    };
    for (std::size_t i = 0; i < std::size(tuning); ++i) EXPECT_FLOAT_EQ(tuning[i].actual, tuning[i].expected) << i;
    EXPECT_EQ(config.dominant_nearend_hold_duration, 100);
    EXPECT_EQ(config.dominant_nearend_trigger_threshold, 6);
    EXPECT_EQ(config.dominant_nearend_use_during_initial_phase, defaults.dominant_nearend_use_during_initial_phase);
    EXPECT_EQ(config.max_processing_rate_hz, defaults.max_processing_rate_hz);
}

TEST(TevrinAECEngine, BuildsAtSixteenKilohertzAndPassesOddFramesThrough) {
    Lines log;
    const auto engine = TevrinAECEngine::make(16000, into(log));
    ASSERT_TRUE(engine);
    EXPECT_EQ(log, Lines{"[aec] Tevrin AEC3 engine ready (16000 Hz, 160-sample frames)"});
    EXPECT_EQ(engine->frameLength(), 160);
    for (const std::size_t n : {159u, 161u, 0u}) {
        const auto frame = counting(n, 1);
        engine->processRender(frame);
        EXPECT_EQ(engine->processCapture(frame), frame) << n;
    }
    const auto frame = counting(160, 1);
    EXPECT_EQ(engine->processCapture(frame).size(), 160u);
    engine->reset();
    EXPECT_EQ(engine->frameLength(), 160);
    EXPECT_EQ(engine->processCapture(frame).size(), 160u);
}

TEST(TevrinAECEngine, RefusesRatesTheEngineCannotRun) {
    const struct {
        double rate;
        std::string line;
    } cases[] = {
        {100, "[aec] wap_initialize failed (-3)"},
        {500000, "[aec] wap_initialize failed (-3)"},
        {std::nan(""), ""},
        {1e12, ""},
        {-16000, ""},
    };
    for (const auto& c : cases) {
        Lines log;
        EXPECT_FALSE(TevrinAECEngine::make(c.rate, into(log))) << c.rate;
        EXPECT_EQ(log, c.line.empty() ? Lines{} : Lines{c.line}) << c.rate;
    }
    Lines log;
    const auto engine = tandu::makeCaptureEchoEngine(into(log));
    EXPECT_EQ(engine->frameLength(), 160);
    EXPECT_EQ(engine->sampleRate(), 16000);
}

TEST(AECSelfTest, CancelsEchoAndKeepsTheNearEnd) {
    Lines out, err;
    EXPECT_EQ(tandu::runAECSelfTest(into(out), into(err)), 0);
    ASSERT_EQ(out.size(), 3u);
    double erle = 0, mic = 0, echo = 0, doubleTalk = 0;
    ASSERT_EQ(std::sscanf(out[0].c_str(), "echo-only ERLE: %lf dB (mic %lf -> out %lf)", &erle, &mic, &echo), 3);
    ASSERT_EQ(std::sscanf(out[1].c_str(), "double-talk output energy: %lf (near-end should survive, > 0)", &doubleTalk),
              1);
    EXPECT_GT(erle, 10);
    EXPECT_GT(doubleTalk, 0);
    // 30 frames of half the far end: the far end's mean square is 0.3² / 3.
    EXPECT_NEAR(mic, 30 * 160 * 0.25 * 0.09 / 3, 0.5);
    EXPECT_EQ(out[2], "PASS: Tevrin AEC interop runs and cancels echo");
    EXPECT_EQ(err.front(), "[aec-selftest] creating Tevrin engine...");
}

TEST(AECProcessor, FramesCarryOverBufferBoundaries) {
    auto engine = std::make_shared<ScriptedEngine>();
    Lines log;
    const auto processor = AECProcessor::make(engine, into(log));
    ASSERT_TRUE(processor);
    processor->feedCapture(*harness::planarBuffer(16000, {counting(100)}), {10, 10});
    EXPECT_EQ(processor->pendingSamples(Side::capture), 100);
    EXPECT_EQ(processor->heldFrames(Side::capture), 0);
    processor->feedCapture(*harness::planarBuffer(16000, {counting(100, 100)}), {10.00625, 10});
    EXPECT_EQ(processor->pendingSamples(Side::capture), 40);
    // Its far end has not come: the frame waits for it.
    EXPECT_EQ(processor->heldFrames(Side::capture), 1);
    EXPECT_TRUE(processor->takeCleaned().cleaned.empty());
    processor->flush();
    const CleanedCapture out = processor->takeCleaned();
    EXPECT_EQ(out.cleaned, counting(160));
    EXPECT_EQ(out.raw, counting(160));
    ASSERT_EQ(engine->capture.size(), 1u);
    EXPECT_EQ(engine->capture[0], counting(160));
    EXPECT_EQ(processor->silentRenderFrames(), 1);

    // Far end that no microphone frame waits for is held, up to a second of it.
    processor->feedRender(*harness::planarBuffer(16000, {counting(1365)}), {20, 20});
    EXPECT_EQ(processor->heldFrames(Side::render), 8);
    EXPECT_EQ(processor->pendingSamples(Side::render), 85);
    processor->feedRender(*harness::planarBuffer(16000, {std::vector<float>(16000, 0.1f)}), {20.0853, 20});
    EXPECT_EQ(processor->heldFrames(Side::render), 100);
    ASSERT_EQ(engine->render.size(), 1u + 8u);
    EXPECT_EQ(engine->render[8], counting(160, 1120));
    EXPECT_TRUE(log.empty());
}

TEST(AECProcessor, StereoKeepsChannelZeroAndAFormatChangeReplacesOnlyThatSide) {
    auto engine = std::make_shared<ScriptedEngine>();
    const auto processor = AECProcessor::make(engine, {});
    const auto left = counting(320);
    const std::vector<float> right(320, 0.9f);
    processor->feedRender(*harness::planarBuffer(16000, {left, right}), {10, 10});
    // Stamped so that it waits for the far end before 10.02 s.
    processor->feedCapture(*harness::planarBuffer(16000, {counting(160)}),
                           {10.02 - AECProcessor::kStampLeadSeconds, 10});
    ASSERT_EQ(engine->render.size(), 2u);
    EXPECT_EQ(engine->render[1], counting(160, 160));
    EXPECT_EQ(processor->convertersMade(Side::render), 1);
    EXPECT_EQ(processor->convertersMade(Side::capture), 1);

    processor->feedRender(*harness::planarBuffer(16000, {left, right}), {10.02, 10.02});
    EXPECT_EQ(processor->convertersMade(Side::render), 1);  // same format: reused
    processor->feedRender(*harness::planarBuffer(48000, {std::vector<float>(4800, 0.1f)}), {10.04, 10.14});
    EXPECT_EQ(processor->convertersMade(Side::render), 2);
    EXPECT_EQ(processor->convertersMade(Side::capture), 1);
    // 4800 frames at 48 kHz become about 1600 at 16 kHz (the resampler holds part back).
    EXPECT_GT(processor->heldFrames(Side::render), 4);
    processor->feedCapture(*harness::planarBuffer(44100, {std::vector<float>(441, 0.1f)}));
    EXPECT_EQ(processor->convertersMade(Side::render), 2);
    EXPECT_EQ(processor->convertersMade(Side::capture), 2);
}

TEST(AECProcessor, KeptShareAndReset) {
    const struct {
        float gain;
        float level;
        std::optional<float> share;
    } cases[] = {
        {1, 0.1f, 1.0f}, {0.5f, 0.1f, 0.25f}, {100, 0.1f, 9.999f}, {1, 0, std::nullopt}, {1, 1e-5f, std::nullopt},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<ScriptedEngine>(c.gain);
        const auto processor = AECProcessor::make(engine, {});
        processor->feedCapture(*harness::planarBuffer(16000, {std::vector<float>(400, c.level)}));
        processor->flush();
        const FilterEnergy energy = processor->takeFilterEnergy();
        EXPECT_EQ(energy.samples, 320);
        ASSERT_EQ(energy.keptShare().has_value(), c.share.has_value()) << c.gain << " " << c.level;
        if (c.share) {
            EXPECT_FLOAT_EQ(*energy.keptShare(), *c.share);
        }
        EXPECT_EQ(processor->takeFilterEnergy(), FilterEnergy{});

        processor->feedCapture(*harness::planarBuffer(16000, {std::vector<float>(400, c.level)}));
        processor->feedRender(*harness::planarBuffer(16000, {std::vector<float>(500, c.level)}));
        processor->reset();
        EXPECT_EQ(engine->resets, 1);
        for (const Side side : {Side::capture, Side::render}) {
            EXPECT_EQ(processor->pendingSamples(side), 0);
            EXPECT_EQ(processor->heldFrames(side), 0);
        }
        EXPECT_EQ(processor->silentRenderFrames(), 0);
        EXPECT_TRUE(processor->takeCleaned().raw.empty());
        EXPECT_EQ(processor->takeFilterEnergy(), FilterEnergy{});
        EXPECT_EQ(processor->convertersMade(Side::capture), 1);
    }
}

TEST(AECProcessor, OverThePassthroughEngineTheShareIsOne) {
    const auto processor = AECProcessor::make(std::make_shared<tandu::PassthroughAECEngine>(160, 16000), {});
    processor->feedRender(*harness::planarBuffer(48000, {std::vector<float>(4800, 0.3f)}), {5.0, 5.1});
    processor->feedCapture(*harness::planarBuffer(48000, {std::vector<float>(4800, 0.2f)}), {5.0, 5.1});
    processor->flush();
    EXPECT_FALSE(processor->takeCleaned().cleaned.empty());
    EXPECT_EQ(processor->takeFilterEnergy().keptShare(), 1.0f);
}

// An engine whose measure of the echo delay is scripted; its capture side keeps `gain` of the frame.
struct MeasuringEngine final : ScriptedEngine {
    explicit MeasuringEngine(float gain) : ScriptedEngine(gain) {}
    std::optional<double> echoDelaySeconds() const override { return delay; }
    std::optional<double> delay;
};

// Noise in [-1, 1] by sample number, so the microphone can hear the far end at any delay.
float leadNoise(std::int64_t sample, std::uint64_t seed) {
    std::uint64_t x = static_cast<std::uint64_t>(sample) * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 31)) * 0x94D049BB133111EBull;
    x ^= x >> 29;
    return static_cast<float>(static_cast<double>(x >> 40) / static_cast<double>(1ull << 23) - 1);
}

// Far end and microphone of 100 ms each at 16 kHz, the microphone stamped well behind: every frame is
// cleaned at once. The microphone hears the far end `echo` seconds after its stamp (negative: the far
// end is stamped after its echo), or, with none, near-end speech alone.
struct LeadRun {
    explicit LeadRun(float gain, float farEnd = 0.1f, std::optional<double> echo = 0.0)
        : engine(std::make_shared<MeasuringEngine>(gain)),
          processor(AECProcessor::make(engine, {})),
          far(farEnd),
          echo(echo) {}
    void play(double seconds) {
        const auto buffer = [](double from, float level, std::uint64_t seed) {
            std::vector<float> samples(1600);
            const auto first = std::llround(from * 16000);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = level * leadNoise(first + static_cast<std::int64_t>(i), seed);
            return harness::planarBuffer(16000, {samples});
        };
        for (const double end = at + seconds; at < end - 1e-9; at += 0.1) {
            processor->feedRender(*buffer(at, far, 1), {at, at});
            processor->feedCapture(*(echo ? buffer(at - 0.2 - *echo, 0.1f, 1) : buffer(at - 0.2, 0.1f, 2)),
                                   {at - 0.2, at});
        }
    }
    std::shared_ptr<MeasuringEngine> engine;
    std::unique_ptr<AECProcessor> processor;
    float far;
    std::optional<double> echo;
    double at = 10;
};

struct LeadStep {
    std::optional<double> delay;  // the engine's measure
    double seconds;               // of audio played with it
    double move;                  // where the lead stands after it, from where it started
};

// The lead follows the engine's measure toward the target: up once a measure has held for half a
// second, down only once the engine has answered the last move for 2 s and by no more than the least
// of those answers asks, by steps of at least 20 ms, at most once a second of microphone, down by no
// more than its bound. The engine's first word is not followed. (The canceller here cancels well.)
TEST(AECProcessor, LeadFollowsTheEnginesEchoDelay) {
    LeadRun run(1e-3f);
    const double target = AECProcessor::kEchoDelayTargetSeconds;
    // The scripted measure does not answer a move: each step lasts until the move it asks for.
    const std::vector<LeadStep> steps = {
        {std::nullopt, 2, 0},       // no measure: the lead stays where it started
        {target - 0.03, 2, 0},      // the engine's first word: where it looks, not what it found
        {target + 0.1, 1.5, 0},     // an answer of less than 2 s: held
        {target + 0.1, 0.6, -0.1},  // down by the excess
        {target + 0.05, 1.5, -0.1},  {target + 0.05, 0.6, -0.15},
        {target + 0.01, 3, -0.15},   // an excess under a step: stays
        {target + 0.3, 0.3, -0.15},  // a stray answer between two others is not followed
        {target + 0.01, 2.5, -0.15}, {target + 0.5, 2.1, -AECProcessor::kMaxLeadDropSeconds},  // bounded
        {target - 0.05, 1.1, -0.15},  // short of the target: up at once
        {target - 0.2, 1.1, 0.05},    // and above where it started
    };
    for (const LeadStep& step : steps) {
        run.engine->delay = step.delay;
        run.play(step.seconds);
        EXPECT_NEAR(run.processor->leadMove(), step.move, 1e-9) << run.at;
    }
    run.processor->reset();
    EXPECT_EQ(run.processor->leadMove(), 0);
}

// A loud far end whose echo the canceller keeps while the engine measures nothing new, and that the
// microphone correlates with where the engine cannot use it, is taken as a far end that comes after
// its echo: the lead rises by what puts the far end kLostRiseToSeconds before its echo, and again only
// after kLostHoldSeconds. An engine that measures nothing, a silent far end, near-end speech alone
// (the microphone keeps its energy, but it is not the far end's) and a far end that comes before its
// echo by kLostDelaySeconds raise nothing.
TEST(AECProcessor, LeadRisesWhenTheEchoIsLost) {
    struct Step {
        std::optional<double> delay;  // the engine's measure
        double echo;                  // of the far end after its stamp
        double seconds;
        double move;
    };
    // The engine is fed 80 ms of far end beyond each microphone frame: an echo 150 ms before its far
    // end's stamp is 70 ms before the far end the engine has; the rise puts it 60 ms after.
    const double rise = AECProcessor::kLostRiseToSeconds + 0.07;
    const std::vector<Step> late = {
        {std::nullopt, -0.15, 3, 0},  // no measure: nothing to tell a lost echo by
        {0.04, -0.15, 2.5, rise},     // the engine's first word, and nothing after it
        {0.04, -0.2, 1, rise},        // the far end 50 ms later still: held after a rise
        {0.04, -0.2, 1.5, rise + 0.05}, {0.04, -0.2, 4, rise + 0.05},
    };
    const auto still = [](double echo) { return std::vector<Step>{{std::nullopt, echo, 3, 0}, {0.04, echo, 6, 0}}; };
    const struct {
        std::string name;
        float far;
        bool nearEndAlone;
        std::vector<Step> steps;
    } cases[] = {
        {"far end stamped 150 ms after its echo", 0.1f, false, late},
        {"far end stamped 60 ms after its echo, 20 ms before it in the engine", 0.1f, false, still(-0.06)},
        {"far end silent", 0, false, still(-0.15)},
        {"near-end speech alone", 0.1f, true, still(-0.15)},
    };
    for (const auto& c : cases) {
        LeadRun run(1, c.far);
        for (const Step& s : c.steps) {
            run.engine->delay = s.delay;
            run.echo = c.nearEndAlone ? std::nullopt : std::optional(s.echo);
            run.play(s.seconds);
            EXPECT_NEAR(run.processor->leadMove(), s.move, 1e-9) << c.name << " at " << run.at;
        }
    }
}

// The order in which the engine sees the two sides, as the far end comes before, after or never.
// Frames are numbered by when they were taken (render r<n>, capture c<n>; s: silence in place of
// the far end).
class OrderRecorder final : public tandu::AECEngine {
public:
    double sampleRate() const override { return 16000; }
    std::int64_t frameLength() const override { return 160; }
    void processRender(std::span<const float> frame) override {
        add(frame[0] == 0 ? "s" : "r" + std::to_string(static_cast<int>(frame[0]) - 1));
    }
    std::vector<float> processCapture(std::vector<float> frame) override {
        add("c" + std::to_string(static_cast<int>(frame[0]) - 1));
        return frame;
    }
    void reset() override {}

    std::string order;

private:
    void add(const std::string& step) { order += (order.empty() ? "" : " ") + step; }
};

TEST(AECProcessor, FeedsBothSidesInTimeOrder) {
    // Buffers of 3 frames (30 ms); the far end's frame n is stamped 1000 s + n * 10 ms, the
    // microphone's so that it waits for the far end up to frame n + 1 (13 ms later, less the lead).
    // Arrival: 1000 s + `arrival`.
    struct Buffer {
        bool render;
        int first;  // number of its first frame
        double arrival;
        bool stamped = true;
    };
    struct Case {
        std::string name;
        std::vector<Buffer> buffers;
        std::string order;
        bool flush = false;
    };
    const std::vector<Case> cases = {
        {"far end first",
         {{true, 0, 0.03}, {false, 0, 0.031}, {true, 3, 0.06}, {false, 3, 0.061}},
         "r0 r1 c0 r2 c1 r3 c2 r4 c3 r5 c4"},
        {"far end right after its near end",
         {{false, 0, 0.03}, {true, 0, 0.031}, {false, 3, 0.06}, {true, 3, 0.061}},
         "r0 r1 c0 r2 c1 r3 c2 r4 c3 r5 c4"},
        {"far end two buffers late",
         {{false, 0, 0.03}, {false, 3, 0.06}, {true, 0, 0.061}, {true, 3, 0.062}, {false, 6, 0.09}, {true, 6, 0.091}},
         "r0 r1 c0 r2 c1 r3 c2 r4 c3 r5 c4 r6 c5 r7 c6 r8 c7"},
        // 270 ms of microphone without its far end: the oldest frames go with silence, and the
        // far end of their time, when it comes, is dropped.
        {"far end more than 250 ms late",
         {{false, 0, 0.03},
          {false, 3, 0.06},
          {false, 6, 0.09},
          {false, 9, 0.12},
          {false, 12, 0.15},
          {false, 15, 0.18},
          {false, 18, 0.21},
          {false, 21, 0.24},
          {false, 24, 0.27},
          {true, 0, 0.3},
          {true, 3, 0.31}},
         "s c0 s c1 r2 r3 c2 r4 c3 r5 c4"},
        {"flushed without a far end", {{false, 0, 0.03}}, "s c0 s c1 s c2", true},
        // Without stamps, by arrival, the far end leads by its last buffer (30 ms).
        {"no stamps",
         {{true, 0, 0.03, false}, {false, 0, 0.031, false}, {true, 3, 0.06, false}, {false, 3, 0.061, false}},
         "r0 r1 r2 r3 c0 r4 c1 r5 c2"},
        {"no stamps, the far end one buffer ahead",
         {{true, 0, 0.03, false},
          {true, 3, 0.06, false},
          {false, 0, 0.061, false},
          {true, 6, 0.09, false},
          {true, 9, 0.12, false}},
         "r0 r1 r2 r3 r4 r5 r6 c0 r7 c1 r8 c2"},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<OrderRecorder>();
        const auto processor = AECProcessor::make(engine, {});
        for (const auto& b : c.buffers) {
            std::vector<float> samples;
            for (int f = b.first; f < b.first + 3; ++f) samples.insert(samples.end(), 160, static_cast<float>(f + 1));
            const double stamp = 1000 + b.first * 0.01 + (b.render ? 0 : 0.013 - AECProcessor::kStampLeadSeconds);
            const tandu::BufferTiming timing{b.stamped ? std::optional(stamp) : std::nullopt, 1000 + b.arrival};
            const auto buffer = harness::planarBuffer(16000, {samples});
            b.render ? processor->feedRender(*buffer, timing) : processor->feedCapture(*buffer, timing);
        }
        if (c.flush) processor->flush();
        EXPECT_EQ(engine->order, c.order) << c.name;
    }
}

// The echo removed, over the last 8 s of 24 s, as the two sides reach the processor in every order
// a loaded machine gives them: white noise with a speech-like envelope plays, and the microphone
// hears it at half its level 50 ms later. The far end comes in buffers of 85 ms (4096 frames at
// 48 kHz), the microphone in buffers of 93 ms (4096 frames at 44.1 kHz), both at 16 kHz here.
struct EchoDelivery {
    double renderDelay = 0;   // from the end of a far-end buffer to its arrival
    double renderJitter = 0;  // and up to this much more, at random
    double captureDelay = 0;
    bool stamped = true;
};

struct EchoOutcome {
    double erleDb = 0;
    double meanAddedLatency = 0;  // from a microphone buffer's arrival to the cleaning of its frames
    double maxAddedLatency = 0;
};

EchoOutcome cancelEcho(const EchoDelivery& delivery, std::uint32_t seed) {
    constexpr double kRate = 16000;
    constexpr std::size_t kSeconds = 24;
    constexpr std::size_t kN = kSeconds * 16000;
    constexpr std::size_t kEchoDelay = 800;  // 50 ms
    constexpr std::size_t kRenderBuffer = 1365, kCaptureBuffer = 1486;
    std::vector<float> far = harness::whiteNoise(kN, 0.2, seed);
    for (std::size_t i = 0; i < kN; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Syllables of about 150 ms in talk spurts of 1.6 s.
        const double syllable = std::abs(std::sin(3.3 * M_PI * t));
        far[i] *= static_cast<float>((std::fmod(t, 2.0) < 1.6 ? 1.0 : 0.05) * (0.1 + 0.9 * syllable));
    }
    std::vector<float> mic = harness::whiteNoise(kN, 1e-4, seed + 1);
    for (std::size_t i = kEchoDelay; i < kN; ++i) mic[i] += 0.5f * far[i - kEchoDelay];

    struct Arrival {
        double at;
        bool render;
        std::size_t first, frames;
    };
    std::vector<Arrival> arrivals;
    std::uint32_t state = seed * 2654435761u + 1;
    const auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24);
    };
    double last = 0;
    for (std::size_t first = 0; first < kN; first += kRenderBuffer) {
        const std::size_t frames = std::min(kRenderBuffer, kN - first);
        const double end = static_cast<double>(first + frames) / kRate;
        last = std::max(last, end + delivery.renderDelay + delivery.renderJitter * uniform());
        arrivals.push_back({last, true, first, frames});
    }
    for (std::size_t first = 0; first < kN; first += kCaptureBuffer) {
        const std::size_t frames = std::min(kCaptureBuffer, kN - first);
        arrivals.push_back({static_cast<double>(first + frames) / kRate + delivery.captureDelay, false, first, frames});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

    const auto processor = AECProcessor::make(TevrinAECEngine::make(kRate, {}), {});
    std::vector<float> cleaned;
    std::vector<double> arrivedAt;  // of each microphone sample
    EchoOutcome outcome;
    double latencySum = 0;
    std::size_t latencyCount = 0;
    const auto take = [&](double now) {
        const CleanedCapture out = processor->takeCleaned();
        for (std::size_t i = 0; i < out.cleaned.size(); i += 160) {
            const double added = now - arrivedAt.at(cleaned.size() + i);
            latencySum += added;
            ++latencyCount;
            outcome.maxAddedLatency = std::max(outcome.maxAddedLatency, added);
        }
        cleaned.insert(cleaned.end(), out.cleaned.begin(), out.cleaned.end());
    };
    for (const auto& a : arrivals) {
        const auto& source = a.render ? far : mic;
        const std::vector<float> samples(source.begin() + static_cast<std::ptrdiff_t>(a.first),
                                         source.begin() + static_cast<std::ptrdiff_t>(a.first + a.frames));
        const double taken = 500 + static_cast<double>(a.first) / kRate;
        const tandu::BufferTiming timing{delivery.stamped ? std::optional(taken) : std::nullopt, 500 + a.at};
        const auto buffer = harness::planarBuffer(kRate, {samples});
        if (a.render) {
            processor->feedRender(*buffer, timing);
        } else {
            arrivedAt.insert(arrivedAt.end(), a.frames, a.at);
            processor->feedCapture(*buffer, timing);
        }
        take(a.at);
    }
    processor->flush();
    take(arrivals.back().at);
    outcome.meanAddedLatency = latencySum / static_cast<double>(std::max<std::size_t>(latencyCount, 1));
    const std::size_t from = kN - 8 * 16000;
    if (cleaned.size() <= from) return outcome;
    const std::span<const float> in(mic.data() + from, cleaned.size() - from);
    const std::span<const float> out(cleaned.data() + from, cleaned.size() - from);
    outcome.erleDb = harness::db(harness::rms(in) / std::max(harness::rms(out), 1e-12));
    return outcome;
}

TEST(AECProcessor, CancelsTheEchoWhateverOrderTheSidesArriveIn) {
    struct Case {
        std::string name;
        EchoDelivery delivery;
    };
    // The far end's buffer arrives a whole buffer before the microphone's that holds its echo.
    const EchoDelivery inOrder{0, 0, 0.1};
    const std::vector<Case> cases = {
        {"far end right after its near end", {0.005, 0, 0}},
        {"far end 0-100 ms after the microphone, at random", {0, 0.1, 0}},
        // Without stamps the far end is kept a buffer ahead on arrival, which holds while delivery
        // keeps its pace.
        {"far end right after its near end, no stamps", {0.005, 0, 0, false}},
    };
    for (const std::uint32_t seed : {1u}) {
        const EchoOutcome reference = cancelEcho(inOrder, seed);
        EXPECT_GT(reference.erleDb, 30) << seed;
        for (const auto& c : cases) {
            const EchoOutcome outcome = cancelEcho(c.delivery, seed);
            EXPECT_NEAR(outcome.erleDb, reference.erleDb, 3) << c.name << ", seed " << seed;
            // A microphone frame waits for its far end, never longer than the bounded wait and the
            // buffer that tells it is over.
            EXPECT_LE(outcome.maxAddedLatency, AECProcessor::kMaxRenderWaitSeconds + 0.1) << c.name;
            std::cout << "[ latency  ] " << c.name << ", seed " << seed << ": ERLE " << outcome.erleDb
                      << " dB (in order " << reference.erleDb << " dB), added latency mean "
                      << outcome.meanAddedLatency * 1000 << " ms, max " << outcome.maxAddedLatency * 1000 << " ms\n";
        }
    }
}

// The echo lead as the echo path moves and two devices' stamps part, through the converters the
// sidecar uses (tools/harness/echo/TwoDeviceEcho.hpp): every echo path the sweep knows, with the far end
// stamped 200 ms early and 120 ms late, one of the two also with near-end speech over it (10 dB under,
// as loud as or 10 dB over the echo, and the stamp errors, in turn), and the far end unstamped with
// buffers up to 30 ms late on both sides (the benchmark audiotap_echo_lead_bench runs every stamp error
// 20 ms apart with the far end alone and at every level).
// Each path, once it has held 5 s, keeps at least 20 dB in every half-second reading of the far end
// alone, and the microphone waits for its far end within its bound. Near-end speech keeps the
// microphone's energy, which the lead must not take for a lost echo: over it, the lead rises no more
// than it does over the same stretches with the far end alone. It slows the engine's answers, so the
// lead may come down later: the added latency from 5 s on grows by at most kNearLatencyGrowth (a lead
// raised for a lost echo that was not would add some 80 ms for seconds).
TEST(AECProcessor, TheLeadKeepsTheEchoWhereverThePathAndTheStampsGo) {
    constexpr double kNearLatencyGrowth = 0.04;
    struct Cell {
        std::string name;
        harness::TwoDeviceEcho feed;
        std::optional<std::size_t> alone;  // the same cell with the far end alone
    };
    std::vector<Cell> cells;
    std::uint32_t seed = 1;
    const double nearLevels[] = {-10, 0, 10};
    std::size_t path = 0;
    for (const auto& trajectory : harness::echoPathTrajectories()) {
        for (const double error : {-0.2, 0.12}) {
            cells.push_back({trajectory.name + ", stamp error " + std::to_string(std::lround(error * 1000)) +
                                 " ms, seed " + std::to_string(seed),
                             {trajectory.path, error, true, 0, trajectory.seconds, seed++, std::nullopt},
                             std::nullopt});
        }
        // Near-end speech over one of the two, the stamp errors and the levels in turn.
        const std::size_t alone = cells.size() - 2 + path % 2;
        harness::TwoDeviceEcho near = cells[alone].feed;
        near.nearLevelDb = nearLevels[path++ % std::size(nearLevels)];
        cells.push_back(
            {cells[alone].name + ", near end " + std::to_string(std::lround(*near.nearLevelDb)) + " dB", near, alone});
    }
    cells.push_back({"steady 20 ms, no stamps, 0-30 ms late on both sides",
                     {{{0, 0.02}}, 0, false, 0.03, 14, seed, std::nullopt},
                     std::nullopt});
    // The cells are independent runs of the real engine, a second or two each under the sanitizers.
    std::vector<harness::TwoDeviceOutcome> outcomes(cells.size());
    platform::forEachBounded(cells.size(), 2, {}, [&](std::size_t i, std::stop_token) {
        outcomes[i] = harness::runTwoDeviceEcho(cells[i].feed);
    });
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        const harness::TwoDeviceOutcome& outcome = outcomes[i];
        const double worst = harness::worstJudgedReadingDb(outcome, cell.feed);
        const auto [mean, most] = outcome.latencyFrom(harness::kEchoSettleSeconds);
        EXPECT_GT(worst, 20) << cell.name;
        EXPECT_LE(most, AECProcessor::kMaxRenderWaitSeconds + 0.1) << cell.name;
        std::cout << "[ echo     ] " << cell.name << ": least removed " << worst << " dB; added latency mean "
                  << mean * 1000 << " ms, max " << most * 1000 << " ms";
        if (cell.alone) {
            const harness::TwoDeviceOutcome& alone = outcomes[*cell.alone];
            const double rise = outcome.leadRiseInNearTalk(harness::kEchoSettleSeconds);
            const double riseAlone = alone.leadRiseInNearTalk(harness::kEchoSettleSeconds);
            const double growth = mean - alone.latencyFrom(harness::kEchoSettleSeconds).first;
            EXPECT_LE(rise, riseAlone + 1e-9) << cell.name;
            EXPECT_LE(growth, kNearLatencyGrowth) << cell.name;
            std::cout << "; over near-end speech the lead rose " << rise * 1000 << " ms (far end alone "
                      << riseAlone * 1000 << " ms), added latency grew " << growth * 1000 << " ms";
        }
        std::cout << "\n";
    }
}

}  // namespace

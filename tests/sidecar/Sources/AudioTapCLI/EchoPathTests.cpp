#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/EchoEngines.hpp"
#include "tools/harness/PlanarBuffer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using tandu::AECProcessor;
using tandu::FilterEnergy;
using tandu::TevrinAECEngine;
using Side = AECProcessor::Side;
using Lines = std::vector<std::string>;

tandu::DiagnosticWriter into(Lines& lines) {
    return [&lines](std::string_view line) { lines.emplace_back(line); };
}

// Records every frame; the capture side returns the frame scaled by `gain`.
class ScriptedEngine final : public tandu::AECEngine {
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
    EXPECT_FALSE(processor->processCapture(*testsupport::planarBuffer(16000, {counting(100)})));
    EXPECT_EQ(processor->pendingSamples(Side::capture), 100);
    const auto out = processor->processCapture(*testsupport::planarBuffer(16000, {counting(100, 100)}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->frameLength(), 160u);
    EXPECT_EQ(out->frameCapacity(), 160u);
    EXPECT_EQ(out->format(), processor->engineFormat());
    EXPECT_EQ(processor->pendingSamples(Side::capture), 40);
    ASSERT_EQ(engine->capture.size(), 1u);
    EXPECT_EQ(engine->capture[0], counting(160));

    processor->feedRender(*testsupport::planarBuffer(16000, {counting(1365)}));
    EXPECT_EQ(engine->render.size(), 8u);
    EXPECT_EQ(processor->pendingSamples(Side::render), 85);
    EXPECT_EQ(engine->render[7], counting(160, 1120));
    EXPECT_TRUE(log.empty());
}

TEST(AECProcessor, StereoKeepsChannelZeroAndAFormatChangeReplacesOnlyThatSide) {
    auto engine = std::make_shared<ScriptedEngine>();
    const auto processor = AECProcessor::make(engine, {});
    const auto left = counting(320);
    const std::vector<float> right(320, 0.9f);
    processor->feedRender(*testsupport::planarBuffer(16000, {left, right}));
    ASSERT_EQ(engine->render.size(), 2u);
    EXPECT_EQ(engine->render[1], counting(160, 160));
    processor->processCapture(*testsupport::planarBuffer(16000, {counting(160)}));
    EXPECT_EQ(processor->convertersMade(Side::render), 1);
    EXPECT_EQ(processor->convertersMade(Side::capture), 1);

    processor->feedRender(*testsupport::planarBuffer(16000, {left, right}));
    EXPECT_EQ(processor->convertersMade(Side::render), 1);  // same format: reused
    processor->feedRender(*testsupport::planarBuffer(48000, {std::vector<float>(4800, 0.1f)}));
    EXPECT_EQ(processor->convertersMade(Side::render), 2);
    EXPECT_EQ(processor->convertersMade(Side::capture), 1);
    // 4800 frames at 48 kHz become about 1600 at 16 kHz (the resampler holds part back).
    EXPECT_GT(engine->render.size(), 4u);
    processor->processCapture(*testsupport::planarBuffer(44100, {std::vector<float>(441, 0.1f)}));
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
        processor->processCapture(*testsupport::planarBuffer(16000, {std::vector<float>(400, c.level)}));
        const FilterEnergy energy = processor->takeFilterEnergy();
        EXPECT_EQ(energy.samples, 320);
        ASSERT_EQ(energy.keptShare().has_value(), c.share.has_value()) << c.gain << " " << c.level;
        if (c.share) EXPECT_FLOAT_EQ(*energy.keptShare(), *c.share);
        EXPECT_EQ(processor->takeFilterEnergy(), FilterEnergy{});

        processor->processCapture(*testsupport::planarBuffer(16000, {std::vector<float>(400, c.level)}));
        processor->feedRender(*testsupport::planarBuffer(16000, {std::vector<float>(100, c.level)}));
        processor->reset();
        EXPECT_EQ(engine->resets, 1);
        EXPECT_EQ(processor->pendingSamples(Side::capture), 0);
        EXPECT_EQ(processor->pendingSamples(Side::render), 0);
        EXPECT_EQ(processor->takeFilterEnergy(), FilterEnergy{});
        EXPECT_EQ(processor->convertersMade(Side::capture), 1);
    }
}

TEST(AECProcessor, OverThePassthroughEngineTheShareIsOne) {
    const auto processor = AECProcessor::make(std::make_shared<tandu::PassthroughAECEngine>(160, 16000), {});
    processor->feedRender(*testsupport::planarBuffer(48000, {std::vector<float>(4800, 0.3f)}));
    const auto out = processor->processCapture(*testsupport::planarBuffer(48000, {std::vector<float>(4800, 0.2f)}));
    ASSERT_TRUE(out);
    EXPECT_EQ(processor->takeFilterEnergy().keptShare(), 1.0f);
}

}  // namespace

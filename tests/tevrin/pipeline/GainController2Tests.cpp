/*
 * Feeds synthetic 10 ms frames through a GainController2 and checks both the samples it writes
 * back and the state of its inner estimators. Helpers fill the buffer with a sine or a constant
 * and wrap a fixed list of speech probabilities as the detector, so the adaptive tests do not
 * depend on a real one. process() works in place and the controller carries gain, envelope and
 * level estimates from frame to frame, so a test refills the buffer wherever it needs a known
 * input level. A volume recommendation also needs analyze() with the applied volume before
 * process().
 */
#include "tests/tevrin/agc2/ScriptedVad.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tevrin/pipeline/GainController2.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace {

using tevrin::AudioBuffer;
using tevrin::GainController2;
using tevrin::GainController2Config;
using tevrin::InputVolumeControllerConfig;
using tevrin::VoiceActivityDetectorWrapper;
using tevrin::testing::ScriptedVad;

// Equals 20·log10(1/32768), the level of a sample of magnitude 1 when full scale is 32768.
constexpr float kMinLevel = -90.30899810791016f;

AudioBuffer makeBuffer(int rate, std::size_t channels) { return AudioBuffer(rate, channels, rate, channels, rate); }

// Fills every channel with a sine whose RMS is `rmsDbfs`.
void fillSine(AudioBuffer& audio, float rmsDbfs, int frameIndex) {
    // A sine's RMS is its peak divided by √2, hence the √2 here. At −20 dBFS the RMS is 3276.8 and
    // the peak about 4634.
    const double amplitude = std::sqrt(2.0) * 32768.0 * std::pow(10.0, rmsDbfs / 20.0);
    const std::size_t n = audio.numFrames();
    for (std::size_t c = 0; c < audio.numChannels(); ++c) {
        const std::span<float> x = audio.channel(c);
        for (std::size_t j = 0; j < n; ++j) {
            // 250 Hz at any rate: whole periods per frame.
            const double phase = 2.0 * std::numbers::pi * 250.0 * static_cast<double>(j) / static_cast<double>(n * 100);
            x[j] = static_cast<float>(amplitude * std::sin(phase + frameIndex * 0.0));
        }
    }
}

void fillConstant(AudioBuffer& audio, float value) {
    for (std::size_t c = 0; c < audio.numChannels(); ++c) {
        const std::span<float> x = audio.channel(c);
        std::fill(x.begin(), x.end(), value);
    }
}

// Without a caller's log a fresh one is created, so ScriptedVad is handed a valid log in either
// case. The rate must match that of the controller the wrapper goes into.
std::optional<VoiceActivityDetectorWrapper> scripted(std::vector<float> probabilities, int rate,
                                                     std::shared_ptr<ScriptedVad::Log> log = nullptr) {
    if (!log) log = std::make_shared<ScriptedVad::Log>();
    return VoiceActivityDetectorWrapper::withVad(1500, std::make_unique<ScriptedVad>(std::move(probabilities), log),
                                                 rate);
}

GainController2Config adaptiveConfig() {
    GainController2Config config;
    config.adaptive_digital_enabled = true;
    return config;
}

TEST(PipelineGainController2, ComponentsFollowTheConfiguration) {
    struct Case {
        bool adaptive;
        bool inputVolume;
    };
    // All four on/off pairs are tried because the speech level estimator serves both features and
    // must exist if either is on, while the noise estimator and saturation protector belong to the
    // adaptive gain alone.
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        GainController2Config config;
        config.adaptive_digital_enabled = c.adaptive;
        config.input_volume_controller_enabled = c.inputVolume;
        GainController2 controller(config, InputVolumeControllerConfig::defaults(), 16000, 1, false);
        EXPECT_EQ(controller.speechLevelEstimator() != nullptr, c.adaptive || c.inputVolume);
        EXPECT_EQ(controller.noiseLevelEstimator() != nullptr, c.adaptive);
        EXPECT_EQ(controller.saturationProtector() != nullptr, c.adaptive);
        EXPECT_EQ(controller.adaptiveDigitalController() != nullptr, c.adaptive);
        EXPECT_EQ(controller.inputVolumeController() != nullptr, c.inputVolume);
        EXPECT_FALSE(controller.hasVad());

        AudioBuffer audio = makeBuffer(16000, 1);
        fillSine(audio, -30.0f, 0);
        // The applied volume is handed over in every case, so a missing recommendation can only
        // come from the disabled volume controller, not from a missing input.
        controller.analyze(100, audio);
        controller.process(false, audio);
        EXPECT_EQ(controller.recommendedInputVolume().has_value(), c.inputVolume);
    }
}

TEST(PipelineGainController2, FixedGainOnlyScalesBeforeTheLimiter) {
    for (const int rate : {16000, 32000, 48000}) {
        GainController2Config config;
        config.fixed_digital_gain_db = 6.0f;
        GainController2 controller(config, InputVolumeControllerConfig::defaults(), rate, 2, true);
        EXPECT_TRUE(controller.hasVad());
        AudioBuffer audio = makeBuffer(rate, 2);
        fillConstant(audio, 1000.0f);
        controller.process(false, audio);
        const float factor = std::pow(10.0f, 6.0f / 20.0f);
        // A gain set through the configuration applies from the first sample, without a ramp: 6 dB
        // is a factor of about 1.995, so 1000 becomes about 1995 at both ends of the frame. That
        // is low enough for the limiter to leave it alone.
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_FLOAT_EQ(audio.channel(c)[0], 1000.0f * factor);
            EXPECT_FLOAT_EQ(audio.channel(c)[audio.numFrames() - 1], 1000.0f * factor);
        }
        // The limiter still bounds the output.
        fillConstant(audio, 30000.0f);
        // With the gain, 30000 would reach about 59860. The buffer is not refilled, so later
        // passes amplify output that was already limited, and the bound must still hold.
        for (int i = 0; i < 3; ++i) controller.process(false, audio);
        for (std::size_t j = 0; j < audio.numFrames(); ++j) ASSERT_LE(audio.channel(0)[j], 32767.0f);
    }
}

TEST(PipelineGainController2, SilentFramesMeasureTheMinimumLevel) {
    // Magnitudes up to 1 must all report the same floor. For 1.0 the formula gives exactly that
    // level; 0.5 would fall about 6 dB lower and 0 would give minus infinity, so both need the
    // clamp.
    for (const float value : {0.0f, 1.0f, -1.0f, 0.5f}) {
        GainController2 controller(GainController2Config::defaults(), InputVolumeControllerConfig::defaults(), 16000, 1,
                                   scripted({0.0f}, 16000));
        AudioBuffer audio = makeBuffer(16000, 1);
        fillConstant(audio, value);
        controller.process(false, audio);
        EXPECT_EQ(controller.lastPeakDbfs(), kMinLevel) << value;
        EXPECT_EQ(controller.lastRmsDbfs(), kMinLevel) << value;
    }
    GainController2 controller(GainController2Config::defaults(), InputVolumeControllerConfig::defaults(), 16000, 1,
                               scripted({0.0f}, 16000));
    AudioBuffer audio = makeBuffer(16000, 1);
    fillSine(audio, -20.0f, 0);
    // The sine's first crest is at sample 16 (64 samples per period at 16 kHz), so overwriting
    // sample 3 leaves the true peak in place. The expected peak is the RMS level plus 3.01 dB.
    audio.channel(0)[3] = std::nanf("");  // ignored by the peak
    controller.process(false, audio);
    EXPECT_NEAR(controller.lastPeakDbfs(), -20.0f + 3.0103f, 0.01f);
}

TEST(PipelineGainController2, FixedGainChangeResetsTheEnvelopeOnlyWhenTheFactorChanges) {
    GainController2 controller(GainController2Config::defaults(), InputVolumeControllerConfig::defaults(), 16000, 1,
                               std::nullopt);
    AudioBuffer audio = makeBuffer(16000, 1);
    fillConstant(audio, 20000.0f);
    controller.process(false, audio);
    const float envelope = controller.limiter().levelEstimator().envelopeState();
    ASSERT_GT(envelope, 19000.0f);
    // The default gain is already 0 dB, so the factor stays at 1 and the limiter's envelope must
    // survive. Only the step to 6 dB below may clear it.
    controller.setFixedGainDb(0.0f);
    EXPECT_EQ(controller.limiter().levelEstimator().envelopeState(), envelope);
    controller.setFixedGainDb(6.0f);
    EXPECT_EQ(controller.limiter().levelEstimator().envelopeState(), 0.0f);
    // The next frame ramps from the old factor to the new one.
    fillConstant(audio, 1000.0f);
    controller.process(false, audio);
    const float factor = std::pow(10.0f, 6.0f / 20.0f);
    // The first sample still uses the old factor and sample 159 has covered 159/160 of the way,
    // giving about 1989. The full 1995 arrives only with the next frame.
    EXPECT_EQ(audio.channel(0)[0], 1000.0f);
    EXPECT_NEAR(audio.channel(0)[159], 1000.0f * (1.0f + (factor - 1.0f) * 159.0f / 160.0f), 1e-2f);
    fillConstant(audio, 1000.0f);
    controller.process(false, audio);
    EXPECT_FLOAT_EQ(audio.channel(0)[0], 1000.0f * factor);
}

// Frames of noise at −80 dBFS (not speech), then speech at −60 dBFS.
std::vector<float> runAdaptive(GainController2& controller, float speechProbability, int speechFrames) {
    AudioBuffer audio = makeBuffer(16000, 1);
    std::vector<float> gains;
    // These frames let the noise estimator see the background before speech starts. Their gains
    // are not recorded, so index 0 of the result is the first speech frame.
    for (int i = 0; i < 10; ++i) {
        fillSine(audio, -80.0f, i);
        controller.process(false, audio);
    }
    (void)speechProbability;
    for (int i = 0; i < speechFrames; ++i) {
        fillSine(audio, -60.0f, i);
        controller.process(false, audio);
        gains.push_back(controller.adaptiveDigitalController()->gainDb());
    }
    return gains;
}

TEST(PipelineGainController2, AdaptiveGainRisesOnlyOnSpeech) {
    // Ten zeros line up with the ten noise frames that runAdaptive() sends first, so the 1.0 falls
    // on the first speech frame.
    std::vector<float> speechScript(10, 0.0f);
    speechScript.push_back(1.0f);
    GainController2 speech(adaptiveConfig(), InputVolumeControllerConfig::defaults(), 16000, 1,
                           scripted(speechScript, 16000));
    const std::vector<float> gains = runAdaptive(speech, 1.0f, 600);
    // The gain holds its starting 15 dB through the eleventh speech frame and first moves on the
    // twelfth, so a single burst of speech is not enough to raise it.
    EXPECT_EQ(gains[10], 15.0f);
    EXPECT_NEAR(gains[11], 15.72f, 1e-4f);
    // The noise floor of −80 dBFS caps the gain at 30 dB.
    EXPECT_NEAR(gains.back(), 30.0f, 0.01f);
    EXPECT_NEAR(speech.noiseLevelEstimator()->energyFloor(), 640.0f, 0.0f);
    EXPECT_TRUE(speech.speechLevelEstimator()->isConfident());
    EXPECT_NEAR(speech.speechLevelEstimator()->levelDbfs(), -60.0f, 0.5f);

    // A probability of 0.9 does not count as speech here: the estimate stays exactly at its
    // initial −40 dBFS although the signal is at −60, and the gain never climbs above its starting
    // value.
    GainController2 quiet(adaptiveConfig(), InputVolumeControllerConfig::defaults(), 16000, 1, scripted({0.9f}, 16000));
    for (const float g : runAdaptive(quiet, 0.9f, 200)) ASSERT_LE(g, 15.0f);
    EXPECT_EQ(quiet.speechLevelEstimator()->levelDbfs(), -40.0f);
}

TEST(PipelineGainController2, VolumeChangeResetsTheSpeechLevel) {
    // Thirty speech frames pull the estimate down from −40 towards −60. The closing 0.0 belongs to
    // the frame that reports the volume change, so that frame cannot move the estimate again after
    // the reset and the exact comparisons hold.
    std::vector<float> script(30, 1.0f);
    script.push_back(0.0f);
    GainController2 controller(adaptiveConfig(), InputVolumeControllerConfig::defaults(), 16000, 1,
                               scripted(script, 16000));
    AudioBuffer audio = makeBuffer(16000, 1);
    for (int i = 0; i < 30; ++i) {
        fillSine(audio, -60.0f, i);
        controller.process(false, audio);
    }
    EXPECT_LT(controller.speechLevelEstimator()->levelDbfs(), -50.0f);
    fillSine(audio, -60.0f, 30);
    // The true argument reports the volume change. Levels learned at the old volume no longer
    // describe the input, so both the speech level and the headroom return to their initial
    // values.
    controller.process(true, audio);
    EXPECT_EQ(controller.speechLevelEstimator()->levelDbfs(), -40.0f);
    EXPECT_EQ(controller.saturationProtector()->headroomDb(), 20.0f);
}

TEST(PipelineGainController2, RecommendsAVolumeForQuietSpeech) {
    GainController2Config config;
    config.input_volume_controller_enabled = true;
    GainController2 controller(config, InputVolumeControllerConfig::defaults(), 16000, 1, scripted({1.0f}, 16000));
    AudioBuffer audio = makeBuffer(16000, 1);
    // Without an applied volume there is no recommendation.
    fillSine(audio, -40.0f, 0);
    controller.process(false, audio);
    EXPECT_EQ(controller.recommendedInputVolume(), std::nullopt);

    int applied = 100;
    std::optional<int> firstChange;
    // The applied volume stays at 100 and the loop ends at the first differing recommendation, so
    // the check sees one adjustment rather than a chain of them. If none comes within 60 frames,
    // firstChange stays empty and the comparison below fails.
    for (int i = 0; i < 60 && !firstChange; ++i) {
        fillSine(audio, -40.0f, i);
        controller.analyze(applied, audio);
        controller.process(false, audio);
        ASSERT_TRUE(controller.recommendedInputVolume().has_value());
        if (*controller.recommendedInputVolume() != applied) firstChange = controller.recommendedInputVolume();
    }
    // A −40 dBFS level once the estimate is confident: +10 dB from gain 23 at 100 → 134.
    EXPECT_EQ(firstChange, 134);

    // When the capture output is not used, the controller must hand back the applied volume
    // unchanged, 77 here, instead of adjusting it.
    controller.setCaptureOutputUsed(false);
    controller.analyze(77, audio);
    controller.process(false, audio);
    EXPECT_EQ(controller.recommendedInputVolume(), 77);
}

}  // namespace

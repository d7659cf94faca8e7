#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tevrin/pipeline/InputVolumeController.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using tevrin::AudioBuffer;
using tevrin::InputVolumeController;
using tevrin::InputVolumeControllerConfig;

struct Fixture {
    InputVolumeController controller;
    AudioBuffer audio;
    explicit Fixture(std::size_t channels = 1, InputVolumeControllerConfig config = {})
        : controller(channels, config), audio(16000, channels, 16000, channels, 16000) {
        controller.initialize();
        setClipped(0);
    }
    // `count` samples of every channel at full scale, the rest quiet.
    void setClipped(std::size_t count, std::size_t channel = 0) {
        for (std::size_t c = 0; c < audio.numChannels(); ++c) {
            const std::span<float> x = audio.channel(c);
            std::fill(x.begin(), x.end(), 100.0f);
            if (c == channel) {
                for (std::size_t j = 0; j < count; ++j) x[j] = j % 2 == 0 ? 32767.0f : -32768.0f;
            }
        }
    }
    std::optional<int> frame(int applied, float probability = 1.0f, std::optional<float> level = std::nullopt) {
        controller.analyzeInputAudio(applied, audio);
        return controller.recommendInputVolume(probability, level);
    }
};

TEST(PipelineInputVolumeController, QuietSpeechRaisesTheVolumeAlongTheGainMap) {
    struct Case {
        int volume;
        float level;
        int expected;
    };
    // Gains: volume 100 → 23 dB; 134 → 33; 152 → 38 (+15, the largest step); 64 → 8; 255 → 64.
    // Errors round half away from zero: −30.5 → +1 (103, 24 dB), −17.5 → −1 (99, 22 dB); ±0.4 → 0.
    for (const Case& c : {Case{100, -40.0f, 134}, Case{100, -30.0f, 100}, Case{100, -18.0f, 100},
                          Case{100, -30.5f, 103}, Case{100, -30.4f, 100}, Case{100, -17.5f, 99}, Case{100, -17.6f, 100},
                          Case{100, -90.0f, 152}, Case{100, 0.0f, 64}, Case{250, -40.0f, 255}, Case{30, 0.0f, 20}}) {
        Fixture f;
        EXPECT_EQ(f.frame(c.volume, 1.0f, c.level), c.volume);  // first frame after the volume check
        EXPECT_EQ(f.frame(c.volume, 1.0f, c.level), c.expected) << c.volume << " " << c.level;
    }
}

TEST(PipelineInputVolumeController, NoUpdateWithoutSpeechOrLevel) {
    struct Case {
        float probability;
        std::optional<float> level;
    };
    for (const Case& c : {Case{0.49f, -40.0f}, Case{1.0f, std::nullopt}}) {
        Fixture f;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(f.frame(100, c.probability, c.level), 100);
    }
    Fixture f;
    f.frame(100, 0.5f, -40.0f);
    EXPECT_EQ(f.frame(100, 0.5f, -40.0f), 134);  // 0.5 counts as speech
}

TEST(PipelineInputVolumeController, LargeJumpsAreTheUsersOwn) {
    struct Case {
        int applied;
        int expected;
    };
    // After recommending 134: an applied volume within 25 of it is ours (the level update walks
    // from 134 to 172); further away it is followed and this frame does not update.
    for (const Case& c : {Case{109, 172}, Case{108, 108}, Case{159, 172}, Case{160, 160}}) {
        Fixture f;
        f.frame(100, 1.0f, -40.0f);
        ASSERT_EQ(f.frame(100, 1.0f, -40.0f), 134);
        EXPECT_EQ(f.frame(c.applied, 1.0f, -40.0f), c.expected) << c.applied;
    }
    Fixture f;
    f.frame(100, 1.0f, -40.0f);
    f.frame(100, 1.0f, -40.0f);
    EXPECT_EQ(f.frame(200, 1.0f, -40.0f), 200);
    EXPECT_EQ(f.frame(200, 1.0f, -40.0f), 239);  // the user's volume (50 dB) is the new start
}

TEST(PipelineInputVolumeController, ClippingLowersTheVolumeAfterTheHold) {
    Fixture f;
    EXPECT_EQ(f.frame(200, 0.0f), 200);
    f.setClipped(17);  // 17 of 160 samples: above 10 %
    EXPECT_EQ(f.frame(200, 0.0f), 185);
    EXPECT_EQ(f.controller.channel(0).maxVolume(), 240);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(f.frame(185, 0.0f), 185) << i;  // held
    EXPECT_EQ(f.frame(185, 0.0f), 170);
    EXPECT_EQ(f.controller.channel(0).maxVolume(), 225);
}

TEST(PipelineInputVolumeController, ClippingThresholdAndFloor) {
    struct Case {
        std::size_t clipped;
        int volume;
        int expected;
    };
    for (const Case& c :
         {Case{16, 200, 200}, Case{17, 200, 185}, Case{160, 80, 70}, Case{160, 70, 70}, Case{160, 60, 60}}) {
        Fixture f;
        f.frame(c.volume, 0.0f);
        f.setClipped(c.clipped);
        EXPECT_EQ(f.frame(c.volume, 0.0f), c.expected) << c.clipped << " " << c.volume;
    }
    // The ceiling falls by 15 per event but not below 70.
    Fixture f;
    f.frame(80, 0.0f);
    f.setClipped(160);
    std::vector<int> ceilings;
    for (int event = 0; event < 14; ++event) {
        f.frame(70, 0.0f);
        ceilings.push_back(f.controller.channel(0).maxVolume());
        for (int i = 0; i < 300; ++i) f.frame(70, 0.0f);
    }
    EXPECT_EQ(ceilings.front(), 240);
    EXPECT_EQ(ceilings[10], 90);
    EXPECT_EQ(ceilings.back(), 70);
}

TEST(PipelineInputVolumeController, MultiChannelTakesTheLowestRecommendation) {
    Fixture f(2);
    f.frame(200, 0.0f);
    f.setClipped(40, 1);  // only channel 1 clips; the largest count decides for all
    EXPECT_EQ(f.frame(200, 0.0f), 185);
    EXPECT_EQ(f.controller.channel(0).maxVolume(), 240);
    EXPECT_EQ(f.controller.channel(1).maxVolume(), 240);
}

TEST(PipelineInputVolumeController, UnusedCaptureOutputReturnsTheAppliedVolume) {
    Fixture f;
    f.frame(100, 1.0f, -40.0f);
    f.controller.handleCaptureOutputUsedChange(false);
    f.setClipped(160);
    for (const int applied : {100, 3, 250, 0}) EXPECT_EQ(f.frame(applied, 1.0f, -40.0f), applied);
    EXPECT_EQ(f.controller.channel(0).maxVolume(), 255);  // clipping was not evaluated
    // The applied volume stays until the next one arrives.
    EXPECT_EQ(f.controller.recommendInputVolume(1.0f, -40.0f), 0);
}

TEST(PipelineInputVolumeController, CaptureOutputUsedRaisesAVolumeCheckOnlyOnChange) {
    Fixture f;
    EXPECT_TRUE(f.controller.channel(0).volumeCheckPending());
    f.frame(100, 0.0f);
    EXPECT_FALSE(f.controller.channel(0).volumeCheckPending());
    f.controller.handleCaptureOutputUsedChange(true);
    EXPECT_FALSE(f.controller.channel(0).volumeCheckPending());
    f.controller.handleCaptureOutputUsedChange(false);
    f.controller.handleCaptureOutputUsedChange(true);
    EXPECT_TRUE(f.controller.channel(0).volumeCheckPending());
}

TEST(PipelineInputVolumeController, MinimumVolumeAndZeroAfterStartup) {
    struct Case {
        int applied;
        int firstCheck;
        int laterCheck;
    };
    // A volume check raises the applied volume to at least 20, except an applied 0 after start-up
    // (the user muted) and volumes outside 0..255, which pass through unchanged.
    for (const Case& c : {Case{5, 20, 20}, Case{0, 20, 0}, Case{300, 300, 300}, Case{-4, -4, -4}}) {
        Fixture f;
        EXPECT_EQ(f.frame(c.applied, 0.0f), c.firstCheck) << c.applied;
        f.controller.handleCaptureOutputUsedChange(false);
        f.controller.handleCaptureOutputUsedChange(true);
        EXPECT_EQ(f.frame(c.applied, 0.0f), c.laterCheck) << c.applied;
    }
}

TEST(PipelineInputVolumeController, ClippingPredictorStepsIn) {
    InputVolumeControllerConfig config;
    config.clipping_predictor_enabled = true;
    Fixture f(1, config);
    ASSERT_NE(f.controller.clippingPredictor(), nullptr);
    EXPECT_EQ(f.controller.warningsLogged(), 0);
    f.frame(200, 0.0f);
    // Quiet frames with a spike (high crest factor), then a loud flat signal below the clipping
    // ratio: the predictor, not the clip count, lowers the volume.
    auto fill = [&](float peak, float rest) {
        const std::span<float> x = f.audio.channel(0);
        std::fill(x.begin(), x.end(), rest);
        x[0] = peak;
    };
    fill(20000.0f, 500.0f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.frame(200, 0.0f), 200);
    fill(32000.0f, 32000.0f);
    std::vector<int> volumes;
    int applied = 200;
    for (int i = 0; i < 5; ++i) {
        applied = *f.frame(applied, 0.0f);
        volumes.push_back(applied);
    }
    // The reference window is complete after the fourth loud frame.
    EXPECT_EQ(volumes, (std::vector<int>{200, 200, 200, 185, 185}));
}

TEST(PipelineInputVolumeControllerDeathTest, NeedsAChannel) {
    EXPECT_DEATH(InputVolumeController(0, InputVolumeControllerConfig::defaults()), "at least one channel");
}

}  // namespace

#include "tests/tevrin/aec3/SidecarTuning.hpp"
#include "tests/tevrin/aec3/state/AecStateFixture.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"
#include "tevrin/aec3/state/AecState.hpp"
#include "tevrin/aec3/suppression/NearendDetector.hpp"
#include "tevrin/aec3/suppression/SuppressionGain.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tevrin {
namespace {

using Spectrum = SuppressionGain::Spectrum;

Spectrum flatSpectrum(float v) {
    Spectrum s;
    s.fill(v);
    return s;
}

TEST(Aec3SuppressionGain, BandThresholdsBlendLowAndHighMasks) {
    struct Case {
        std::size_t k;
        float weight;
    };
    for (const Case& c :
         {Case{0, 0.f}, Case{5, 0.f}, Case{6, 1.f / 3.f}, Case{7, 2.f / 3.f}, Case{8, 1.f}, Case{64, 1.f}}) {
        EXPECT_FLOAT_EQ(bandThresholdWeight(c.k, 5, 8), c.weight) << c.k;
    }
    const EchoCanceller3Config config;
    const BandThresholds normal(config.suppressor.normal_tuning, 5, 8);
    EXPECT_FLOAT_EQ(normal.enr_transparent[3], 0.3f);
    EXPECT_FLOAT_EQ(normal.enr_transparent[6], 0.3f * 2.f / 3.f + 0.07f / 3.f);
    EXPECT_FLOAT_EQ(normal.enr_suppress[20], 0.1f);
    EXPECT_EQ(normal.max_inc_factor, 2.f);
    EXPECT_EQ(normal.max_dec_factor_lf, 0.25f);
}

// Six qualifying blocks set the state; it holds 98 blocks past the last one and clears in the 99th.
TEST(Aec3DominantNearendDetector, TriggerAndHold) {
    const EchoCanceller3Config config = testing::sidecarConfig();
    struct Case {
        const char* name;
        int qualifying;
        bool initialState;
        bool useDuringInitialPhase;
        int firstTrueBlock;  // 0: never
        int lastTrueBlock;
    };
    for (const Case& c : {Case{"six", 6, false, true, 6, 6 + 98}, Case{"twenty", 20, false, true, 6, 20 + 98},
                          Case{"five", 5, false, true, 0, 0}, Case{"initial, allowed", 6, true, true, 6, 104},
                          Case{"initial, not allowed", 20, true, false, 0, 0}}) {
        auto d = config.suppressor.dominant_nearend_detection;
        d.use_during_initial_phase = c.useDuringInitialPhase;
        DominantNearendDetector detector(d, 1);
        // ne = 15 x 1000, ec below half of it, noise far below ne / 15.
        const std::vector<Spectrum> nearend = {flatSpectrum(1000.f)};
        const std::vector<Spectrum> weakEcho = {flatSpectrum(100.f)};
        const std::vector<Spectrum> noise = {flatSpectrum(10.f)};
        const std::vector<Spectrum> silent = {flatSpectrum(0.f)};
        int firstTrue = 0;
        int lastTrue = 0;
        for (int block = 1; block <= 300; ++block) {
            if (block <= c.qualifying) {
                detector.update(nearend, weakEcho, noise, c.initialState);
            } else {
                detector.update(silent, silent, noise, c.initialState);
            }
            if (detector.isNearendState()) {
                if (firstTrue == 0) firstTrue = block;
                lastTrue = block;
            }
        }
        EXPECT_EQ(firstTrue, c.firstTrueBlock) << c.name;
        EXPECT_EQ(lastTrue, c.lastTrueBlock) << c.name;
    }
}

TEST(Aec3DominantNearendDetector, StrongEchoClearsTheHoldAndAnyChannelSuffices) {
    const EchoCanceller3Config config = testing::sidecarConfig();
    DominantNearendDetector detector(config.suppressor.dominant_nearend_detection, 2);
    const std::vector<Spectrum> nearend = {flatSpectrum(0.f), flatSpectrum(1000.f)};
    const std::vector<Spectrum> echo = {flatSpectrum(0.f), flatSpectrum(100.f)};
    const std::vector<Spectrum> noise = {flatSpectrum(10.f), flatSpectrum(10.f)};
    for (int block = 0; block < 6; ++block) detector.update(nearend, echo, noise, false);
    EXPECT_TRUE(detector.isNearendState());
    // Echo above 10 x near end and 15 x noise in channel 1.
    const std::vector<Spectrum> strongEcho = {flatSpectrum(0.f), flatSpectrum(20000.f)};
    detector.update(nearend, strongEcho, noise, false);
    EXPECT_FALSE(detector.isNearendState());
}

struct GainFixture {
    explicit GainFixture(const EchoCanceller3Config& config = testing::sidecarConfig(), std::size_t bands = 1)
        : driver(config), state(driver.state), gain(config, 16000, 1), render(bands, 1) {}

    float run(const Spectrum& nearendSpectrum, const Spectrum& echoSpectrum, const Spectrum& noiseSpectrum,
              bool clockDrift = false) {
        const std::vector<Spectrum> nearend = {nearendSpectrum};
        const std::vector<Spectrum> echo = {echoSpectrum};
        const std::vector<Spectrum> noise = {noiseSpectrum};
        float highBands = -1.f;
        gain.getGain(nearend, echo, echo, echo, noise, analyzer, state, render, clockDrift, highBands, G);
        return highBands;
    }

    // Drives the canceller state where a case needs it (saturated echo).
    testing::AecStateDriver driver;
    AecState& state;
    SuppressionGain gain;
    RenderSignalAnalyzer analyzer;
    Block render;
    std::array<float, kFftLengthBy2Plus1> G{};
};

// Saturated capture while the aligned render peak times the echo path gain is far above full scale.
void saturateEcho(GainFixture& f) {
    f.driver.h[0][10] = 0.2f;
    for (int block = 0; block < 40; ++block) f.driver.step(5000.f, std::nullopt, true);
    ASSERT_TRUE(f.state.saturatedEcho());
}

TEST(Aec3SuppressionGain, NoEchoGivesUnitGain) {
    GainFixture f;
    const float high = f.run(flatSpectrum(1.0e6f), flatSpectrum(0.f), flatSpectrum(100.f));
    for (float g : f.G) EXPECT_EQ(g, 1.f);
    // A one-band render leaves the upper bands' gain at 1 whatever the echo.
    EXPECT_EQ(high, 1.f);
    const float highWithEcho = f.run(flatSpectrum(100.f), flatSpectrum(1.0e8f), flatSpectrum(100.f));
    EXPECT_EQ(highWithEcho, 1.f);
}

TEST(Aec3SuppressionGain, StrongEchoIsSuppressedAndGainRecoversGradually) {
    GainFixture f;
    // Echo far above near end and noise: the gain falls to the audibility floor (64 / W).
    for (int block = 0; block < 20; ++block) f.run(flatSpectrum(1000.f), flatSpectrum(1.0e7f), flatSpectrum(100.f));
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) EXPECT_LT(f.G[k], 0.01f) << k;
    // Once the near end masks the echo the power gain may at most double per block.
    const Spectrum previous = f.G;
    f.run(flatSpectrum(1.0e9f), flatSpectrum(1.0e7f), flatSpectrum(100.f));
    for (std::size_t k = 20; k < 40; ++k) {
        EXPECT_NEAR(f.G[k] * f.G[k], 2.f * previous[k] * previous[k], 1e-6f) << k;
    }
}

// Strong echo leaves the audibility floor P / W as power gain: P = 256 after long low-noise render,
// 64 otherwise.
TEST(Aec3SuppressionGain, LowNoiseRenderRaisesTheFloor) {
    struct Case {
        const char* name;
        float renderSample;
        float floor;
    };
    for (const Case& c :
         {Case{"silent render", 0.f, 256.f}, Case{"render at 10", 10.f, 256.f}, Case{"render at 60", 60.f, 64.f}}) {
        GainFixture f;
        for (float& v : f.render.data()) v = c.renderSample;
        for (int block = 0; block < 300; ++block)
            f.run(flatSpectrum(1000.f), flatSpectrum(1.0e7f), flatSpectrum(100.f));
        EXPECT_NEAR(f.G[30] * f.G[30], c.floor / 1.0e7f, c.floor / 1.0e7f * 1e-3f) << c.name;
    }
}

// With the high-frequency limit running, no bin above 16 keeps more power gain than bin 16.
TEST(Aec3SuppressionGain, HighFrequencyLimitFollowsBin16) {
    struct Case {
        const char* name;
        int bandsInLimitingGain;
        bool limitsAbove16;
    };
    for (const Case& c : {Case{"default", 1, true}, Case{"no limiting bands", 0, false}}) {
        EchoCanceller3Config config = testing::sidecarConfig();
        config.suppressor.high_frequency_suppression.bands_in_limiting_gain = c.bandsInLimitingGain;
        GainFixture f(config);
        // Echo only around bin 16: its gain falls, the higher bins have none.
        Spectrum echo = flatSpectrum(0.f);
        for (std::size_t k = 14; k <= 18; ++k) echo[k] = 1.0e7f;
        echo[63] = 5.0e6f;
        for (int block = 0; block < 10; ++block) f.run(flatSpectrum(1000.f), echo, flatSpectrum(100.f));
        ASSERT_LT(f.G[16], 0.05f) << c.name;
        for (std::size_t k = 17; k < kFftLengthBy2Plus1; ++k) {
            if (c.limitsAbove16) {
                EXPECT_LE(f.G[k], f.G[16]) << c.name << " bin " << k;
            }
        }
        EXPECT_EQ(f.G[64], f.G[63]) << c.name;
        if (!c.limitsAbove16) {
            EXPECT_EQ(f.G[40], 1.f);
        }
    }
}

TEST(Aec3SuppressionGain, UpperBandsGain) {
    struct Case {
        const char* name;
        float renderLow;
        float renderHigh;
        float echo;
        float maxGainDuringEcho;
        float expected;
    };
    // Anti-howling: high-band render stronger than band 0 and above 64 x 400 scales by sqrt(low / high);
    // echo above the noise in bins 1 .. 15 bounds the gain while no near end is detected.
    // Saturated echo overrides both: at most 0.001 of the band gain's upper half.
    for (const Case& c :
         {Case{"quiet", 0.f, 0.f, 0.f, 0.5f, 1.f}, Case{"howling", 100.f, 400.f, 0.f, 1.f, 0.25f},
          Case{"high band below band 0", 400.f, 100.f, 0.f, 1.f, 1.f}, Case{"echo", 0.f, 0.f, 1.0e4f, 0.5f, 0.5f},
          Case{"echo below noise", 0.f, 0.f, 10.f, 0.5f, 1.f}, Case{"saturated echo", 0.f, 0.f, 0.f, 0.5f, 0.001f},
          Case{"saturated howling echo", 100.f, 400.f, 1.0e4f, 0.5f, 0.001f}}) {
        EchoCanceller3Config config = testing::sidecarConfig();
        config.suppressor.high_bands_suppression.max_gain_during_echo = c.maxGainDuringEcho;
        GainFixture f(config, 3);
        if (std::string(c.name).starts_with("saturated")) saturateEcho(f);
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            f.render.view(0, 0)[n] = c.renderLow;
            f.render.view(1, 0)[n] = c.renderHigh;
        }
        const float high = f.run(flatSpectrum(1.0e6f), flatSpectrum(c.echo), flatSpectrum(100.f));
        EXPECT_FLOAT_EQ(high, c.expected) << c.name;
    }
}

// With saturated echo the upper bands take the smaller of 0.001 and the lowest band gain from bin 32 up.
TEST(Aec3SuppressionGain, SaturatedEchoCapsTheUpperBandsBelowTheBandGain) {
    GainFixture f(testing::sidecarConfig(), 3);
    saturateEcho(f);
    // Strong echo in the upper half of band 0 drives its gain to 0 there (saturated echo: no floor).
    Spectrum echo = flatSpectrum(0.f);
    for (std::size_t k = 32; k < kFftLengthBy2Plus1; ++k) echo[k] = 1.0e9f;
    float high = 1.f;
    for (int block = 0; block < 20; ++block) high = f.run(flatSpectrum(100.f), echo, flatSpectrum(100.f));
    float lowest = 1.f;
    for (std::size_t k = 32; k < kFftLengthBy2Plus1; ++k) lowest = std::fmin(lowest, f.G[k]);
    ASSERT_LT(lowest, 0.001f);
    EXPECT_EQ(high, lowest);
}

// An echo-to-near-end ratio exactly at the transparent threshold keeps the gain at 1; above, it drops.
TEST(Aec3SuppressionGain, EchoAtTransparentThresholdKeepsFullGain) {
    const float enrTransparent = testing::sidecarConfig().suppressor.normal_tuning.mask_hf.enr_transparent;
    struct Case {
        float echo;
        bool full;
    };
    const float atThreshold = enrTransparent * 16384.f;
    for (const Case& c : {Case{atThreshold, true}, Case{1.5f * atThreshold, false}}) {
        GainFixture f;
        Spectrum echo = flatSpectrum(0.f);
        echo[30] = c.echo;
        // Four equal blocks fill the near-end average (N + 1 = 2^14); the gain then climbs to its target.
        for (int block = 0; block < 8; ++block) f.run(flatSpectrum(16383.f), echo, flatSpectrum(0.f));
        EXPECT_EQ(f.G[30] == 1.f, c.full) << c.echo;
    }
}

}  // namespace
}  // namespace tevrin

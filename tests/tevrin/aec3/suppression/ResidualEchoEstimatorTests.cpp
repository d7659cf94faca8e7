#include "tests/tevrin/aec3/state/AecStateFixture.hpp"
#include "tevrin/aec3/suppression/ResidualEchoEstimator.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

using Spectrum = ResidualEchoEstimator::Spectrum;

// A render view whose every spectrum is the same flat power.
struct FlatRender {
    explicit FlatRender(float power) : blocks(30, 1, 1), spectra(30, 1), ffts(30, 1), view(blocks, spectra, ffts) {
        set(power);
    }
    void set(float power) {
        for (auto& entry : spectra.buffer) entry[0].fill(power);
    }
    BlockBuffer blocks;
    SpectrumBuffer spectra;
    FftBuffer ffts;
    RenderBuffer view;
};

TEST(Aec3ResidualEchoEstimator, RenderNoiseFloorFollowsDropsAndRisesAfterHold) {
    const EchoCanceller3Config config;
    testing::AecStateDriver driver;
    ResidualEchoEstimator estimator(config, 1);
    std::vector<Spectrum> S2(1), Y2(1), R2(1), R2u(1);

    FlatRender loud(2.0e6f);
    estimator.estimate(driver.state, loud.view, S2, Y2, false, R2, R2u);
    // The hold starts full: a fresh floor rises by 10 % at once.
    EXPECT_FLOAT_EQ(estimator.renderNoiseFloor()[4], 1.1f * 1638400.f);

    FlatRender quiet(1000.f);
    struct Step {
        int block;
        float floor;
    };
    int block = 0;
    for (const Step& s : {Step{1, 1000.f}, Step{51, 1000.f}, Step{52, 1638400.f}, Step{53, 1000.f}}) {
        while (block < s.block) {
            estimator.estimate(driver.state, quiet.view, S2, Y2, false, R2, R2u);
            ++block;
        }
        EXPECT_EQ(estimator.renderNoiseFloor()[9], s.floor) << s.block;
    }
}

// Without a usable linear filter the echo is the render power over the window around the delay, gated
// and cleared of the stationary render floor, times the squared early gain, plus reverberation.
TEST(Aec3ResidualEchoEstimator, NonLinearModelWithAndWithoutTransparency) {
    const EchoCanceller3Config config;
    testing::AecStateDriver normal;
    testing::AecStateDriver transparent;
    for (int block = 0; block < 1501; ++block) transparent.step(1000.f);
    ASSERT_TRUE(transparent.state.transparentModeActive());
    ASSERT_FALSE(normal.state.usableLinearEstimate());
    ASSERT_FALSE(transparent.state.usableLinearEstimate());

    struct Case {
        const char* name;
        const AecState* state;
        float gain2;
        bool reverb;
    };
    for (const Case& c :
         {Case{"normal", &normal.state, 1.f, true}, Case{"transparent", &transparent.state, 0.0001f, false}}) {
        ResidualEchoEstimator estimator(config, 1);
        FlatRender render(1.0e9f);
        std::vector<Spectrum> S2(1), Y2(1), R2(1), R2u(1);
        for (int block = 1; block <= 3; ++block) {
            estimator.estimate(*c.state, render.view, S2, Y2, false, R2, R2u);
            const float floor = estimator.renderNoiseFloor()[20];
            const float x2 = (1.0e9f - 10.f * floor) * c.gain2;
            const float reverb = estimator.reverb()[20];
            if (c.reverb) {
                // Decay 0.83 per block of the render power one block past the delay.
                float expectedReverb = 0.f;
                for (int i = 0; i < block; ++i) expectedReverb = 0.83f * (expectedReverb + 1.0e9f);
                EXPECT_NEAR(reverb, expectedReverb, expectedReverb * 1e-5f) << c.name;
            } else {
                EXPECT_EQ(reverb, 0.f) << c.name;
            }
            EXPECT_NEAR(R2[0][20], x2 + reverb, (x2 + reverb) * 1e-5f) << c.name << " block " << block;
            EXPECT_EQ(R2u[0][20], R2[0][20]);
        }
    }
}

}  // namespace
}  // namespace tevrin

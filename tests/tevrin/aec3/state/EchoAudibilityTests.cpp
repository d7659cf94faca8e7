#include "tevrin/aec3/state/EchoAudibility.hpp"
#include "tevrin/aec3/state/StationarityEstimator.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace tevrin {
namespace {

constexpr std::array<float, kFftLengthBy2Plus1> kNoReverb{};

// A render buffer fed by hand: blocks are written at increasing, spectra at decreasing indices, and
// read follows write.
struct Render {
    Render() : blocks(30, 1, 1), spectra(30, 1), ffts(30, 1), view(blocks, spectra, ffts) {}

    void push(float sampleLevel, float spectrumLevel) {
        blocks.write = blocks.incIndex(blocks.write);
        blocks.read = blocks.write;
        Block& block = blocks.buffer[blocks.write];
        std::fill(block.data().begin(), block.data().end(), 0.f);
        block.view(0, 0)[17] = -sampleLevel;
        spectra.write = spectra.decIndex(spectra.write);
        spectra.read = spectra.write;
        spectra.buffer[spectra.write][0].fill(spectrumLevel);
        ffts.write = ffts.decIndex(ffts.write);
        ffts.read = ffts.write;
    }

    BlockBuffer blocks;
    SpectrumBuffer spectra;
    FftBuffer ffts;
    RenderBuffer view;
};

TEST(Aec3EchoAudibility, NoiseEstimateStartsWithAudibleRender) {
    struct Case {
        const char* name;
        float quietLevel;  // largest sample of the first 30 blocks
        float expectedAfterQuiet;
    };
    // Each call feeds the spectra written since the previous one and judges the blocks written before the
    // previous call (the fresh buffer's silent block first); the first call only records positions.
    for (const Case& c :
         {Case{"too low", 9.5f, 10.f}, Case{"audible", 10.f, 10.f + 50.f}, Case{"audible, negative", -12.f, 60.f}}) {
        Render render;
        for (std::size_t i = 0; i < render.spectra.size; ++i) render.spectra.buffer[i][0].fill(50.f);
        EchoAudibility audibility(false);
        audibility.update(render.view, kNoReverb, 0, false);
        EXPECT_EQ(audibility.renderStationarity().noiseSpectrum()[3], 10.f);
        for (int block = 0; block < 21; ++block) {
            render.push(c.quietLevel, 50.f);
            audibility.update(render.view, kNoReverb, 0, false);
        }
        // Twenty averaging updates add 0.05 P each to the initial 10.
        for (float n : audibility.renderStationarity().noiseSpectrum()) {
            ASSERT_FLOAT_EQ(n, c.expectedAfterQuiet) << c.name;
        }
    }
}

TEST(Aec3EchoAudibility, OnceAudibleRenderWasSeenQuietRenderStillFeedsTheEstimate) {
    Render render;
    EchoAudibility audibility(false);
    audibility.update(render.view, kNoReverb, 0, false);
    render.push(100.f, 40.f);
    audibility.update(render.view, kNoReverb, 0, false);
    for (int block = 0; block < 40; ++block) {
        render.push(0.f, 40.f);
        audibility.update(render.view, kNoReverb, 0, false);
    }
    EXPECT_GT(audibility.renderStationarity().noiseSpectrum()[7], 40.f);
}

// Raw flags cleared in bins 0 .. lastLoud; the neighbour smoothing also clears bin lastLoud + 1.
TEST(Aec3StationarityEstimator, BlockIsStationaryFrom49Bands) {
    struct Case {
        std::size_t lastLoud;
        int stationaryBands;
        bool blockStationary;
    };
    for (const Case& c : {Case{14, 49, true}, Case{15, 48, false}, Case{0, 63, true}}) {
        StationarityEstimator estimator;
        SpectrumBuffer spectra(20, 1);
        for (auto& entry : spectra.buffer) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) entry[0][k] = k <= c.lastLoud ? 1000.f : 1.f;
        }
        estimator.updateStationarityFlags(spectra, kNoReverb, 0, 12);
        int stationary = 0;
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) stationary += estimator.isBandStationary(k) ? 1 : 0;
        EXPECT_EQ(stationary, c.stationaryBands) << c.lastLoud;

        EchoAudibility audibility(true);
        Render render;
        for (auto& entry : render.spectra.buffer) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) entry[0][k] = k <= c.lastLoud ? 1000.f : 1.f;
        }
        audibility.update(render.view, kNoReverb, 0, false);
        EXPECT_EQ(audibility.isBlockStationary(), c.blockStationary) << c.lastLoud;
        std::array<float, kFftLengthBy2Plus1> scaling;
        audibility.getResidualEchoScaling(false, scaling);
        EXPECT_EQ(scaling[30], 0.f);
        EXPECT_EQ(scaling[c.lastLoud], 1.f);
    }
}

TEST(Aec3StationarityEstimator, HangoverCountsDownOnlyWhileAllBandsAreStationary) {
    StationarityEstimator estimator;
    SpectrumBuffer loud(20, 1);
    for (auto& entry : loud.buffer) entry[0].fill(1000.f);
    SpectrumBuffer quiet(20, 1);
    SpectrumBuffer oneLoudBand(20, 1);
    for (auto& entry : oneLoudBand.buffer) entry[0][40] = 1000.f;

    estimator.updateStationarityFlags(loud, kNoReverb, 0, 12);
    EXPECT_EQ(estimator.hangovers()[5], 12);
    for (int update = 1; update <= 11; ++update) {
        estimator.updateStationarityFlags(quiet, kNoReverb, 0, 12);
        ASSERT_FALSE(estimator.isBandStationary(5)) << update;
    }
    // A single loud band stops the countdown everywhere.
    estimator.updateStationarityFlags(oneLoudBand, kNoReverb, 0, 12);
    EXPECT_EQ(estimator.hangovers()[5], 1);
    EXPECT_EQ(estimator.hangovers()[40], 12);
    estimator.updateStationarityFlags(quiet, kNoReverb, 0, 12);
    EXPECT_TRUE(estimator.isBandStationary(5));
    EXPECT_FALSE(estimator.isBandStationary(40));

    // Reverberation counts as render power.
    std::array<float, kFftLengthBy2Plus1> reverb;
    reverb.fill(2000.f);
    StationarityEstimator fresh;
    fresh.updateStationarityFlags(quiet, reverb, 0, 12);
    EXPECT_FALSE(fresh.isBandStationary(5));
}

TEST(Aec3StationarityEstimator, NoiseRisesSlowlyAndFallsToTheFloor) {
    StationarityEstimator estimator;
    std::vector<RenderSpectrum> spectrum(1);
    spectrum[0].fill(100.f);
    for (int i = 0; i < 20; ++i) estimator.updateNoiseEstimator(spectrum);
    EXPECT_FLOAT_EQ(estimator.noiseSpectrum()[0], 110.f);
    // Falls with alpha = 0.04 - 0.000072 (c - 20): at c = 21 the gap shrinks by 0.039928.
    spectrum[0].fill(0.f);
    estimator.updateNoiseEstimator(spectrum);
    EXPECT_NEAR(estimator.noiseSpectrum()[0], 110.f * (1.f - 0.039928f), 1e-3f);
    for (int i = 0; i < 600; ++i) estimator.updateNoiseEstimator(spectrum);
    EXPECT_EQ(estimator.noiseSpectrum()[0], 10.f);
    // A rise is slowed by N / P.
    spectrum[0].fill(1000.f);
    estimator.updateNoiseEstimator(spectrum);
    EXPECT_NEAR(estimator.noiseSpectrum()[0], 10.f + 0.004f * 0.01f * 0.1f * 990.f, 1e-4f);
    // Multichannel: bin 0 comes from channel 0 only, the others are the channel mean.
    StationarityEstimator two;
    std::vector<RenderSpectrum> pair(2);
    pair[0].fill(20.f);
    pair[1].fill(60.f);
    two.updateNoiseEstimator(pair);
    EXPECT_FLOAT_EQ(two.noiseSpectrum()[0], 11.f);
    EXPECT_FLOAT_EQ(two.noiseSpectrum()[1], 12.f);
}

}  // namespace
}  // namespace tevrin

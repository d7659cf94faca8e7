/*
 * Checks how the analyzer turns narrow peaks in the render spectrum into masked bins, a poor
 * excitation flag and a held peak band. Each test fills small render buffers with fixed contents,
 * calls update once per simulated block and then queries the analyzer. The analyzer carries state
 * from one update to the next, so the number of updates decides what a test may expect.
 */
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"

#include <array>
#include <cmath>
#include <gtest/gtest.h>

namespace tevrin {
namespace {

// One render channel; the analyzer reads the spectrum at the read position (and at the delay
// offset) and the block at the read position.
struct RenderScene {
    RenderScene() : blocks(4, 2, 1), spectra(4, 1), ffts(4, 1), view(blocks, spectra, ffts) {}

    void setSpectrum(const std::array<float, 65>& x) {
        // All entries get the same spectrum, so the result depends neither on the read position
        // nor on the delay offset.
        for (auto& entry : spectra.buffer) entry[0] = x;
    }
    void setBlockAmplitude(float band0, float band1 = 0.f) {
        for (auto& block : blocks.buffer) {
            for (std::size_t n = 0; n < 64; ++n) {
                block.view(0, 0)[n] = n % 2 == 0 ? band0 : -band0;
                block.view(1, 0)[n] = band1;
            }
        }
    }

    BlockBuffer blocks;
    SpectrumBuffer spectra;
    FftBuffer ffts;
    RenderBuffer view;
};

std::array<float, 65> flatWithPeak(std::size_t bin, float peak) {
    std::array<float, 65> x;
    x.fill(1.f);
    x[bin] = peak;
    return x;
}

TEST(Aec3RenderSignalAnalyzer, PersistentNarrowPeakMasksThenMeansPoorExcitation) {
    RenderScene scene;
    scene.setSpectrum(flatWithPeak(20, 3.5f));
    RenderSignalAnalyzer analyzer;
    for (int block = 1; block <= 11; ++block) {
        analyzer.update(scene.view, 0);
        std::array<float, 65> v;
        v.fill(1.f);
        analyzer.maskRegionsAroundNarrowBands(v);
        for (std::size_t k = 0; k < 65; ++k) {
            // Five blocks pass unmasked. From the sixth, the peak bin and two bins on either side
            // are zeroed, here 20 - 2 = 18 up to 20 + 2 = 22.
            const bool masked = block >= 6 && k >= 18 && k <= 22;
            ASSERT_EQ(v[k], masked ? 0.f : 1.f) << "block " << block << " bin " << k;
        }
        EXPECT_EQ(analyzer.poorSignalExcitation(), block >= 11) << block;
    }
    // One update without a delay drops the history at once, which ends both the flag and the
    // masking built up over eleven blocks.
    analyzer.update(scene.view, std::nullopt);
    EXPECT_FALSE(analyzer.poorSignalExcitation());
    std::array<float, 65> v;
    v.fill(1.f);
    analyzer.maskRegionsAroundNarrowBands(v);
    for (float value : v) EXPECT_EQ(value, 1.f);
}

TEST(Aec3RenderSignalAnalyzer, EdgeBinsMaskTheirEnds) {
    RenderScene scene;
    auto x = flatWithPeak(1, 10.f);
    x[63] = 10.f;
    scene.setSpectrum(x);
    RenderSignalAnalyzer analyzer;
    // Six updates are enough to mask a lasting peak. At bins 1 and 63 the mask covers the peak and
    // the outermost bin beside it, so bins 2 and 62 keep their value.
    for (int i = 0; i < 6; ++i) analyzer.update(scene.view, 0);
    std::array<float, 65> v;
    v.fill(1.f);
    analyzer.maskRegionsAroundNarrowBands(v);
    EXPECT_EQ(v[0], 0.f);
    EXPECT_EQ(v[1], 0.f);
    EXPECT_EQ(v[2], 1.f);
    EXPECT_EQ(v[62], 1.f);
    EXPECT_EQ(v[63], 0.f);
    EXPECT_EQ(v[64], 0.f);
}

TEST(Aec3RenderSignalAnalyzer, StrongNarrowBandComponent) {
    struct Case {
        const char* name;
        std::size_t bin;
        float band0;
        float band1;
        bool found;
    };
    // The spectral peak is 1000 over a floor of 1 in each case, so only its bin and the sample
    // level decide. A level of 100 is too low, while 500 in the upper band alone is enough.
    const Case cases[] = {
        {"tone with loud samples", 30, 1000.f, 0.f, true},
        {"tone at DC", 0, 1000.f, 0.f, false},
        {"quiet samples", 30, 100.f, 0.f, false},
        {"loud upper band counts", 30, 10.f, 500.f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderScene scene;
        scene.setSpectrum(flatWithPeak(c.bin, 1000.f));
        scene.setBlockAmplitude(c.band0, c.band1);
        RenderSignalAnalyzer analyzer;
        analyzer.update(scene.view, 0);
        EXPECT_EQ(analyzer.narrowPeakBand().has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*analyzer.narrowPeakBand(), c.bin);
        }
    }
}

TEST(Aec3RenderSignalAnalyzer, StrongPeakHoldsFor13Blocks) {
    RenderScene scene;
    scene.setSpectrum(flatWithPeak(30, 1000.f));
    scene.setBlockAmplitude(1000.f);
    RenderSignalAnalyzer analyzer;
    analyzer.update(scene.view, 0);
    ASSERT_EQ(analyzer.narrowPeakBand(), 30u);
    // A peak of 1 makes the spectrum flat while the samples stay loud. The band is then only held:
    // 13 updates still report bin 30 and the 14th clears it.
    scene.setSpectrum(flatWithPeak(30, 1.f));
    for (int i = 1; i <= 13; ++i) {
        analyzer.update(scene.view, 0);
        EXPECT_EQ(analyzer.narrowPeakBand(), 30u) << i;
    }
    analyzer.update(scene.view, 0);
    EXPECT_FALSE(analyzer.narrowPeakBand().has_value());
}

}  // namespace
}  // namespace tevrin

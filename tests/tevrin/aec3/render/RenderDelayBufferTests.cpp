#include "tevrin/aec3/render/RenderDelayBuffer.hpp"

#include <gtest/gtest.h>
#include <random>

namespace tevrin {
namespace {

Block delayNoiseBlock(std::mt19937& rng, std::size_t bands = 1, std::size_t channels = 1) {
    std::uniform_real_distribution<float> dist(-5000.f, 5000.f);
    Block block(bands, channels);
    for (float& v : block.data()) v = dist(rng);
    return block;
}

TEST(Aec3RenderDelayBuffer, OverrunWhenRenderRunsAroundTheDecimatedBuffer) {
    RenderDelayBuffer buffer(SimdBackend::Neon, EchoCanceller3Config{}, 1, 1);
    std::mt19937 rng(1);
    // 153 decimated sub-blocks; one is already available after a reset.
    for (int i = 1; i <= 151; ++i) ASSERT_EQ(buffer.insert(delayNoiseBlock(rng)), BufferingEvent::None) << i;
    EXPECT_EQ(buffer.insert(delayNoiseBlock(rng)), BufferingEvent::RenderOverrun);
    // The reset leaves one sub-block to read and the default delay.
    EXPECT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::None);
    EXPECT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::RenderUnderrun);
}

TEST(Aec3RenderDelayBuffer, UnderrunLowersTheDelayByOneBlock) {
    RenderDelayBuffer buffer(SimdBackend::Neon, EchoCanceller3Config{}, 1, 1);
    std::mt19937 rng(2);
    EXPECT_TRUE(buffer.alignFromDelay(6));
    EXPECT_FALSE(buffer.alignFromDelay(6));
    EXPECT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::None);
    EXPECT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::RenderUnderrun);
    EXPECT_EQ(buffer.delay(), 5u);
    buffer.insert(delayNoiseBlock(rng));
    EXPECT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::None);
    EXPECT_EQ(buffer.delay(), 5u);
}

TEST(Aec3RenderDelayBuffer, ExcessRenderResetsToTheDefaultDelay) {
    RenderDelayBuffer buffer(SimdBackend::Neon, EchoCanceller3Config{}, 1, 1);
    std::mt19937 rng(3);
    for (int i = 0; i < 10; ++i) buffer.insert(delayNoiseBlock(rng));
    buffer.alignFromDelay(7);
    // The first interval after a reset starts from a smallest latency of 0, so the excess is
    // found at the end of the second interval of 250 capture blocks.
    for (int i = 1; i <= 500; ++i) {
        buffer.insert(delayNoiseBlock(rng));
        ASSERT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::None);
        if (i < 500) {
            ASSERT_EQ(buffer.delay(), 7u) << i;
            ASSERT_EQ(buffer.computeDelay(), 7) << i;
        }
    }
    EXPECT_FALSE(buffer.delay().has_value());
    EXPECT_EQ(buffer.computeDelay(), 4);  // default delay 5 with one block waiting
}

TEST(Aec3RenderDelayBuffer, RenderAheadWithinTheLimitIsKept) {
    RenderDelayBuffer buffer(SimdBackend::Neon, EchoCanceller3Config{}, 1, 1);
    std::mt19937 rng(4);
    // Eight blocks waiting at every capture: at the limit, not above it.
    for (int i = 0; i < 6; ++i) buffer.insert(delayNoiseBlock(rng));
    buffer.alignFromDelay(3);
    for (int i = 0; i < 1000; ++i) {
        buffer.insert(delayNoiseBlock(rng));
        ASSERT_EQ(buffer.prepareCaptureProcessing(), BufferingEvent::None);
    }
    EXPECT_EQ(buffer.delay(), 3u);
}

// The read positions of the three buffers stay in step: the spectrum at offset k belongs to the
// block at offset -k, and the power gain applies to everything stored.
TEST(Aec3RenderDelayBuffer, BlocksSpectraAndTransformsStayAligned) {
    EchoCanceller3Config config;
    config.render_levels.render_power_gain_db = 6.0206f;  // amplitude x2
    RenderDelayBuffer buffer(SimdBackend::Scalar, config, 2, 2);
    std::mt19937 rng(5);
    std::vector<Block> inserted;
    for (int i = 0; i < 20; ++i) {
        inserted.push_back(delayNoiseBlock(rng, 2, 2));
        buffer.insert(inserted.back());
        buffer.prepareCaptureProcessing();
    }
    // One render block is always waiting ahead of capture here, so delay 4 reads 5 blocks back.
    buffer.alignFromDelay(4);
    EXPECT_EQ(buffer.computeDelay(), 4);
    const RenderBuffer& view = buffer.getRenderBuffer();
    Aec3Fft fft;
    for (int k = 0; k < 6; ++k) {
        const Block& original = inserted[inserted.size() - 1 - 5 - static_cast<std::size_t>(k)];
        const Block& older = inserted[inserted.size() - 2 - 5 - static_cast<std::size_t>(k)];
        const Block& stored = view.getBlock(-k);
        for (std::size_t i = 0; i < stored.data().size(); ++i) {
            ASSERT_NEAR(stored.data()[i], 2.f * original.data()[i], 0.01f);
        }
        for (std::size_t channel = 0; channel < 2; ++channel) {
            std::array<float, 64> x;
            std::array<float, 64> xOld;
            for (std::size_t n = 0; n < 64; ++n) {
                x[n] = stored.view(0, channel)[n];
                xOld[n] = view.getBlock(-k - 1).view(0, channel)[n];
                ASSERT_NEAR(xOld[n], 2.f * older.view(0, channel)[n], 0.01f);
            }
            FftData expected;
            fft.paddedFftRect(x, xOld, expected);
            const auto& ffts = view.getFftBuffer();
            const FftData& actual = ffts.buffer[ffts.offsetIndex(ffts.read, k)][channel];
            std::array<float, 65> power;
            expected.spectrum(SimdBackend::Scalar, power);
            for (std::size_t bin = 0; bin < 65; ++bin) {
                ASSERT_EQ(actual.re[bin], expected.re[bin]);
                ASSERT_EQ(actual.im[bin], expected.im[bin]);
                ASSERT_EQ(view.spectrum(k)[channel][bin], power[bin]);
            }
        }
    }
}

}  // namespace
}  // namespace tevrin

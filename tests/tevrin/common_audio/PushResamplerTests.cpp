/*
 * Checks the chunk-wise resampler in its mono form: equal rates copy the samples, and halving the
 * rate keeps the level of a sine. The death tests pin the limits on frame and channel counts.
 */
#include "tools/harness/Signals.hpp"
#include "tevrin/common_audio/PushResampler.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tevrin::PushResampler;
using harness::rms;
using harness::sine;

TEST(CommonAudioPushResampler, MonoResamplingAndSameRateCopy) {
    PushResampler same(160, 160, 1);
    const std::vector<float> x = sine(300.0, 16000, 160, 1000.0);
    // Longer than the 160 samples produced; the -1 markers show that the tail is left alone.
    std::vector<float> y(200, -1.0f);
    same.resampleMono(x, y);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin()));
    EXPECT_EQ(y[160], -1.0f);

    PushResampler down(480, 240, 1);
    std::vector<float> produced;
    for (std::size_t frame = 0; frame < 30; ++frame) {
        // frame * 480 is the number of samples already fed, so the sine runs on from chunk to
        // chunk.
        const std::vector<float> in = sine(1000.0, 48000, 480, 1000.0, frame * 480);
        std::vector<float> out(240);
        down.resampleMono(in, out);
        produced.insert(produced.end(), out.begin(), out.end());
    }
    // A sine of amplitude 1000 has an RMS of about 707.1. The first half is left out because it
    // contains the filter's start-up.
    EXPECT_NEAR(rms(std::span(produced).subspan(produced.size() / 2)), 1000.0 / std::sqrt(2.0), 10.0);
}

TEST(CommonAudioPushResamplerDeathTest, Limits) {
    EXPECT_DEATH(PushResampler(0, 160, 1), "assertion failed: src_samples_per_channel > 0");
    EXPECT_DEATH(PushResampler(160, 0, 1), "assertion failed: dst_samples_per_channel > 0");
    EXPECT_DEATH(PushResampler(160, 160, 0), "assertion failed: num_channels > 0");
    EXPECT_DEATH(PushResampler(160, 160, 9), "max 8 channels supported");
    EXPECT_DEATH(PushResampler(3841, 160, 1), "source frames exceed maximum");
    EXPECT_DEATH(PushResampler(160, 3841, 1), "destination frames exceed maximum");
    // Two channels are valid for construction and both buffers have the right length, so the
    // channel count is what the mono call refuses.
    PushResampler stereo(160, 160, 2);
    std::vector<float> x(160), y(160);
    EXPECT_DEATH(stereo.resampleMono(x, y), "resample_mono requires 1 channel");
}

}  // namespace

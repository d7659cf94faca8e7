/*
 * Checks the windowed-sinc resampler at two levels. The core class pulls input through a callback
 * in requests of a fixed size, and the tests look at its kernels, block size, priming and flush.
 * The push wrapper takes one source chunk per call and returns a fixed number of frames; it is
 * tested with sines, constants and a square wave. Both keep history between calls, so output
 * depends on what was fed before, and the first samples reflect primed silence.
 */
#include "tevrin/common_audio/SincResampler.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using tevrin::PushSincResampler;
using tevrin::SincResampler;
using tevrin::SincResamplerCallback;

// Counts requests and feeds a ramp so that consumed input is traceable.
class CountingSource final : public SincResamplerCallback {
public:
    void run(std::size_t frames, std::span<float> destination) override {
        ++calls;
        lastFrames = frames;
        for (std::size_t i = 0; i < frames; ++i) destination[i] = 1.0f;
    }
    // Number of requests so far; it shows whether the resampler asked for input at all.
    int calls = 0;
    std::size_t lastFrames = 0;
};

TEST(SincResamplerCore, KernelHoldsScaledWindowAtCentreTap) {
    SincResampler resampler(160, 0.5);
    // Tap 16 is the centre of the first kernel, where the sinc argument is 0 and the window peaks
    // at 1, leaving the bare scale 0.9. A new resampler's block is the request less 16 frames: 160
    // - 16 = 144.
    EXPECT_FLOAT_EQ(resampler.kernels()[16], 0.9f);
    EXPECT_FLOAT_EQ(resampler.windows()[16], 1.0f);
    EXPECT_EQ(resampler.preSincs()[16], 0.0f);
    EXPECT_EQ(resampler.blockSize(), 144u);
}

TEST(SincResamplerCore, SetRatioRebuildsKernelsOnlyForRealChanges) {
    SincResampler resampler(160, 1.0 / 3.0);
    const std::vector<float> before(resampler.kernels().begin(), resampler.kernels().end());
    // 1e-16 is about two steps of a double near 1/3, so the argument really differs; the old ratio
    // must survive because the change is too small to count.
    resampler.setRatio(1.0 / 3.0 + 1e-16);
    EXPECT_EQ(resampler.ratio(), 1.0 / 3.0);

    SincResampler unity(160, 1.0);
    const std::vector<float> preSincs(unity.preSincs().begin(), unity.preSincs().end());
    const std::vector<float> windows(unity.windows().begin(), unity.windows().end());
    const std::vector<float> kernels(unity.kernels().begin(), unity.kernels().end());
    // The sinc arguments and the window do not depend on the ratio, so only the kernels may
    // change. Above a ratio of 1 the scale is divided by it: 0.9 / 2 = 0.45 at the centre tap.
    unity.setRatio(2.0);
    EXPECT_EQ(unity.ratio(), 2.0);
    EXPECT_FLOAT_EQ(unity.kernels()[16], 0.45f);
    EXPECT_EQ(std::vector<float>(unity.preSincs().begin(), unity.preSincs().end()), preSincs);
    EXPECT_EQ(std::vector<float>(unity.windows().begin(), unity.windows().end()), windows);
    std::size_t changed = 0;
    // Adds 1 for each differing tap. The limit is 90 percent rather than all, since some taps may
    // coincide at both ratios.
    for (std::size_t i = 0; i < kernels.size(); ++i) changed += unity.kernels()[i] != kernels[i];
    EXPECT_GT(changed, kernels.size() * 9 / 10);
}

TEST(SincResamplerCore, ZeroFramesNeitherPrimesNorPulls) {
    SincResampler resampler(160, 1.0);
    CountingSource source;
    std::vector<float> out(10);
    resampler.resample(0, out, source);
    EXPECT_EQ(source.calls, 0);
    // A single output frame still triggers one full request of 160, as input is fetched by the
    // block.
    resampler.resample(1, out, source);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(source.lastFrames, 160u);
}

TEST(SincResamplerCore, FlushForgetsInputAndRegions) {
    SincResampler resampler(64, 0.7);
    CountingSource source;
    std::vector<float> first(300);
    // 300 outputs at ratio 0.7 use about 210 input frames, well over one request of 64, so the
    // buffer has moved past its initial layout before the flush.
    resampler.resample(first.size(), first, source);
    resampler.flush();
    // 64 - 16 = 48, the block size of an instance that has not yet been primed.
    EXPECT_EQ(resampler.blockSize(), 48u);
    SincResampler fresh(64, 0.7);
    CountingSource freshSource;
    std::vector<float> again(300);
    std::vector<float> expected(300);
    resampler.resample(again.size(), again, source);
    fresh.resample(expected.size(), expected, freshSource);
    EXPECT_EQ(again, expected);
}

TEST(SincResamplerCoreDeathTest, ConstructionChecks) {
    EXPECT_DEATH(SincResampler(160, 0.0), "io_sample_rate_ratio must be positive and finite, got 0");
    EXPECT_DEATH(SincResampler(160, -1.0), "io_sample_rate_ratio must be positive and finite, got -1");
    EXPECT_DEATH(SincResampler(160, std::numeric_limits<double>::quiet_NaN()),
                 "io_sample_rate_ratio must be positive and finite, got NaN");
    EXPECT_DEATH(SincResampler(160, std::numeric_limits<double>::infinity()),
                 "io_sample_rate_ratio must be positive and finite, got inf");
    EXPECT_DEATH(SincResampler(0, 1.0), "request_frames must be > 0");
    // 48 - 16 = 32 is not above the kernel size of 32, while 49 below gives 33 and is accepted.
    EXPECT_DEATH(SincResampler(48, 1.0), "assertion failed: resampler.block_size > KERNEL_SIZE");
    // Here the request is smaller than the 16 taken off it. A plain unsigned subtraction would
    // wrap to a huge block and pass, so the check has to hold without that.
    EXPECT_DEATH(SincResampler(10, 1.0), "assertion failed: resampler.block_size > KERNEL_SIZE");
    SincResampler accepted(49, 1.0);
    EXPECT_EQ(accepted.blockSize(), 33u);
    EXPECT_DEATH(accepted.setRatio(0.0), "io_sample_rate_ratio must be positive and finite");
    CountingSource source;
    std::vector<float> out(3);
    EXPECT_DEATH(accepted.resample(4, out, source), "destination too short: 3 < 4");
}

// Feeds a sinusoid chunk by chunk and checks that the output, after the resampler's delay, is
// one clean sinusoid of the same amplitude: a chunk consumed twice or skipped would show up as
// a large residual.
void expectCleanSinusoid(std::size_t sourceFrames, std::size_t destinationFrames, double frequency) {
    PushSincResampler resampler(sourceFrames, destinationFrames);
    // Chunks count as 10 ms of audio, so 160 frames mean 16000 Hz.
    const double inputRate = static_cast<double>(sourceFrames) * 100.0;
    const double outputRate = static_cast<double>(destinationFrames) * 100.0;
    const std::size_t chunks = 40;
    std::vector<float> output;
    std::vector<float> chunk(sourceFrames);
    std::vector<float> produced(destinationFrames);
    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t i = 0; i < sourceFrames; ++i) {
            // The time comes from the index in the whole stream, not in the chunk, so the input
            // itself has no jump at chunk borders.
            const double t = static_cast<double>(c * sourceFrames + i) / inputRate;
            chunk[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * t));
        }
        ASSERT_EQ(resampler.resample(chunk, produced), destinationFrames);
        output.insert(output.end(), produced.begin(), produced.end());
    }
    // Least-squares fit of a sinusoid over the steady second half.
    const std::size_t begin = output.size() / 2;
    // Sums for the normal equations of the model a sin + b cos. Fitting both terms leaves the
    // phase free, so the resampler's delay need not be known.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t n = begin; n < output.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / outputRate;
        const double s = std::sin(phase);
        const double co = std::cos(phase);
        ss += s * s;
        cc += co * co;
        sc += s * co;
        ys += output[n] * s;
        yc += output[n] * co;
    }
    // Solves the two equations by Cramer's rule; the amplitude is then the length of (a, b).
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    EXPECT_NEAR(std::hypot(a, b), 0.5, 0.005);
    double worst = 0.0;
    for (std::size_t n = begin; n < output.size(); ++n) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / outputRate;
        // The largest single deviation is kept rather than a mean, so that one bad sample at a
        // seam is not averaged away.
        worst = std::max(worst, std::abs(output[n] - (a * std::sin(phase) + b * std::cos(phase))));
    }
    EXPECT_LT(worst, 0.005);
}

TEST(PushSincResamplerStream, UpsamplesWithoutSeams) { expectCleanSinusoid(160, 480, 440.0); }

// The step of 441 / 160 = 2.75625 input frames per output is not whole, so the read position falls
// between samples and its fraction must carry over between chunks.
TEST(PushSincResamplerStream, DownsamplesWithoutSeams) { expectCleanSinusoid(441, 160, 1000.0); }

TEST(PushSincResamplerStream, ConstantSettlesToTheSameConstant) {
    PushSincResampler resampler(160, 480);
    const std::vector<float> ones(160, 1000.0f);
    std::vector<float> out(480);
    for (int call = 0; call < 10; ++call) {
        ASSERT_EQ(resampler.resample(ones, out), 480u);
        // The first two calls still contain the transition from silence and are not judged.
        if (call >= 2) {
            for (float v : out) EXPECT_NEAR(v, 1000.0f, 1.0f);
        }
    }
}

TEST(PushSincResamplerStream, FirstOutputStartsWithTheDelay) {
    PushSincResampler resampler(160, 480);
    const std::vector<float> ones(160, 1.0f);
    std::vector<float> out(480);
    resampler.resample(ones, out);
    EXPECT_NEAR(out[0], 0.0f, 1e-3f);  // the primed silence
    EXPECT_NEAR(out[479], 1.0f, 1e-2f);
}

TEST(PushSincResamplerStream, IntegerFormStaysInRangeAndMatchesFloatForm) {
    PushSincResampler integer(160, 480);
    PushSincResampler floating(160, 480);
    std::vector<std::int16_t> in(160);
    std::vector<float> inFloat(160);
    std::vector<std::int16_t> out(480);
    std::vector<float> outFloat(480);
    for (int call = 0; call < 5; ++call) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            // The level flips every three samples and the pattern inverts from one call to the
            // next. Such steps make the filter overshoot the 16-bit range, which the integer form
            // must clamp.
            in[i] = (i / 3 + static_cast<std::size_t>(call)) % 2 == 0 ? 32767 : -32768;  // full-scale square wave
            inFloat[i] = in[i];
        }
        ASSERT_EQ(integer.resampleI16(in, out), 480u);
        floating.resample(inFloat, outFloat);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The float form is not limited, so it is clamped here before comparing; rounding to
            // an integer then accounts for at most 0.5.
            const float clamped = std::clamp(outFloat[i], -32768.0f, 32767.0f);
            EXPECT_NEAR(out[i], clamped, 0.5f) << i;
        }
    }
}

TEST(PushSincResamplerDeathTest, Checks) {
    EXPECT_DEATH(PushSincResampler(0, 480), "assertion failed: source_frames > 0");
    EXPECT_DEATH(PushSincResampler(160, 0), "assertion failed: destination_frames > 0");
    PushSincResampler resampler(160, 480);
    std::vector<float> shortSource(159);
    std::vector<float> source(160);
    std::vector<float> out(480);
    std::vector<float> shortOut(479);
    EXPECT_DEATH(resampler.resample(shortSource, out), "callback requested 160 frames but source has 159");
    // The pattern is a regular expression, so the parentheses are escaped to match literally.
    EXPECT_DEATH(resampler.resample(source, shortOut),
                 "assertion failed: destination.len\\(\\) >= self.destination_frames");
}

}  // namespace

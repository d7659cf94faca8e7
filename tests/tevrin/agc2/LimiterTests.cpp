/*
 * Checks the limiter from its parts up to whole frames: a level estimator gives one envelope value
 * per sub-frame, a gain curve turns levels into gains, and the limiter ramps between those gains
 * over the samples. A 10 ms frame has 20 sub-frames, 8 samples long at 16 kHz and 24 at 48 kHz,
 * and many expected values rest on that split. Envelope and last gain carry over between frames,
 * so several tests feed settling frames before they measure. Samples are floats on the 16-bit
 * scale.
 */
#include "tests/tevrin/agc2/Agc2TestUtil.hpp"
#include "tevrin/agc2/FixedDigitalLevelEstimator.hpp"
#include "tevrin/agc2/GainApplier.hpp"
#include "tevrin/agc2/InterpolatedGainCurve.hpp"
#include "tevrin/agc2/Limiter.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace {

using tevrin::FixedDigitalLevelEstimator;
using tevrin::GainApplier;
using tevrin::InterpolatedGainCurve;
using tevrin::Limiter;
using tevrin::testing::Frame;

// Bounds of the curve's knee: up to the first level the gain is exactly 1, and from the second on
// it is 32768 / level.
constexpr float kIdentityEnd = 30057.2969f;
constexpr float kLimiterEnd = 36766.3008f;

Frame sine(int rate, float amplitude, int frameIndex, std::size_t channels = 1) {
    const std::size_t n = static_cast<std::size_t>(rate / 100);
    Frame f(channels, n);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t j = 0; j < n; ++j) {
            // Time runs on from frame to frame, so consecutive frames join without a phase jump
            // that could disturb the envelope.
            const double t = static_cast<double>(frameIndex * static_cast<int>(n) + static_cast<int>(j)) / rate;
            // Shifts each channel by c radians so that the channels differ.
            f[c][j] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * t + c));
        }
    }
    // Returning by move keeps the sample buffers, so the views stay valid.
    return f;
}

TEST(Agc2Limiter, QuietFramesPassUnchanged) {
    struct Case {
        int rate;
        float amplitude;
        std::size_t channels;
    };
    // 30000 and 30057 lie just under the end of the identity region, about 30057.3, so the samples
    // must come out bit for bit the same.
    for (const Case& c :
         {Case{16000, 30000.0f, 1}, Case{32000, 1000.0f, 2}, Case{48000, 30057.0f, 3}, Case{48000, 0.0f, 1}}) {
        Limiter limiter(c.rate);
        for (int frame = 0; frame < 20; ++frame) {
            Frame f = sine(c.rate, c.amplitude, frame, c.channels);
            // The copy has its own samples, but its copied views still point into f. Compare with
            // before.samples, because before.views would show the processed audio.
            const Frame before = f;
            limiter.process(f.views);
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                ASSERT_EQ(f[ch], before.samples[ch]) << c.rate << " Hz, amplitude " << c.amplitude;
            }
        }
        EXPECT_EQ(limiter.lastGain(), 1.0f);
    }
}

TEST(Agc2Limiter, LoudSquareWaveLandsOnFullScale) {
    for (const float amplitude : {kLimiterEnd, 40000.0f, 65536.0f, 1e6f}) {
        for (const int rate : {16000, 48000}) {
            Limiter limiter(rate);
            const std::size_t n = static_cast<std::size_t>(rate / 100);
            for (int frame = 0; frame < 5; ++frame) {
                Frame f(1, n);
                // Four samples up and four down, so a sub-frame reaches the full amplitude at
                // either rate and the envelope stays constant.
                for (std::size_t j = 0; j < n; ++j) f[0][j] = (j / 4) % 2 == 0 ? amplitude : -amplitude;
                limiter.process(f.views);
                if (frame < 2) continue;  // the envelope has risen after the first frame
                EXPECT_FLOAT_EQ(limiter.lastGain(), 32768.0f / amplitude);
                for (std::size_t j = 0; j < n; ++j) {
                    // The product is ±32768, but the positive side is clipped to 32767, the top of
                    // the 16-bit range.
                    ASSERT_NEAR(f[0][j], (j / 4) % 2 == 0 ? 32767.0f : -32768.0f, 0.02f) << amplitude << " " << j;
                }
            }
        }
    }
}

// DC of `base` with one peak sample per marked sub-frame; gains are read from the base samples.
struct OnsetResult {
    std::vector<float> gains;  // per sample, NaN where the peak sat
};

// Returns the gain per sample by dividing the output by a known base. The base of 10000 lies in
// the identity region, so any gain below 1 comes from the peaks.
OnsetResult runOnset(int rate, int loudFrom, float peak) {
    Limiter limiter(rate);
    const std::size_t n = static_cast<std::size_t>(rate / 100);
    const std::size_t length = n / 20;
    constexpr float kBase = 10000.0f;
    // Settles envelope and last gain on the base level, so that the measured frame starts from
    // unity gain.
    for (int frame = 0; frame < 3; ++frame) {
        Frame quiet(1, n, kBase);
        limiter.process(quiet.views);
    }
    Frame f(1, n, kBase);
    // The peak takes the last sample of its sub-frame, which leaves the samples before it free for
    // reading the gain.
    for (std::size_t k = static_cast<std::size_t>(loudFrom); k < 20; ++k) f[0][k * length + length - 1] = peak;
    limiter.process(f.views);
    OnsetResult result;
    for (std::size_t j = 0; j < n; ++j) {
        // Must match the placement of the peaks above, since a peak sample divided by the base
        // would not be the gain.
        const bool isPeak = j % length == length - 1 && j / length >= static_cast<std::size_t>(loudFrom);
        result.gains.push_back(isPeak ? std::nanf("") : f[0][j] / kBase);
    }
    return result;
}

TEST(Agc2Limiter, LoudOnsetLowersTheGainOneSubFrameEarly) {
    for (const int rate : {16000, 32000, 48000}) {
        const std::size_t length = static_cast<std::size_t>(rate / 100 / 20);
        const int onset = 10;
        const OnsetResult r = runOnset(rate, onset, 40000.0f);
        const float target = 32768.0f / 40000.0f;
        // Sub-frames before the one preceding the onset keep unity gain.
        for (std::size_t j = 0; j < (onset - 1) * length; ++j) ASSERT_EQ(r.gains[j], 1.0f) << rate << " " << j;
        // The sub-frame before the onset ramps from 1 towards the loud gain.
        const std::size_t start = (onset - 1) * length;
        // The envelope looks one sub-frame ahead, so the gain is already down when the peak
        // arrives. At 16 kHz sub-frame 9 falls by 0.1808 / 8 a sample, from 1 to 0.9774 after the
        // first, and reaches 0.8192 at the onset.
        EXPECT_EQ(r.gains[start], 1.0f);
        for (std::size_t j = 1; j < length; ++j) {
            EXPECT_NEAR(r.gains[start + j], 1.0f + (target - 1.0f) * static_cast<float>(j) / length, 1e-4f);
        }
        // From the onset on, the gain holds.
        for (std::size_t j = onset * length; j < r.gains.size(); ++j) {
            if (!std::isnan(r.gains[j])) {
                ASSERT_NEAR(r.gains[j], target, 1e-4f) << rate << " " << j;
            }
        }
    }
}

// A peak in the first sub-frame leaves no earlier one in the frame to ramp in, so the gain falls
// along an eighth-power curve instead. At 16 kHz it is (7/8)^8 × 0.1808 + 0.8192 ≈ 0.881 after one
// sample.
TEST(Agc2Limiter, OnsetAtFrameStartFollowsThePowerAttack) {
    for (const int rate : {16000, 48000}) {
        const std::size_t length = static_cast<std::size_t>(rate / 100 / 20);
        const OnsetResult r = runOnset(rate, 0, 40000.0f);
        const float target = 32768.0f / 40000.0f;
        // Stops before the last sample, which holds the peak.
        for (std::size_t j = 0; j + 1 < length; ++j) {
            const double x = 1.0 - static_cast<double>(j) / static_cast<double>(length);
            const double expected = std::pow(x, 8.0) * (1.0 - target) + target;
            EXPECT_NEAR(r.gains[j], expected, 1e-4) << rate << " " << j;
        }
        // A linear ramp would still be at 1 − (1 − target)/L after one sample.
        EXPECT_LT(r.gains[1], 1.0f - 2.0f * (1.0f - target) / static_cast<float>(length));
    }
}

TEST(Agc2Limiter, EnvelopeDecaysPerSubFrameAfterLoudAudio) {
    FixedDigitalLevelEstimator estimator(16000);
    Frame loud(2, 160);
    // Negative and on the last sample of the second channel, so that absolute value, channel
    // maximum and the end of the frame are all covered.
    loud[1][159] = -20000.0f;  // the second channel's peak counts
    estimator.computeLevel(loud.views);
    EXPECT_NEAR(estimator.envelopeState(), 20000.0f, 0.01f);
    // Tracks the expected value across frames: three frames of 20 sub-frames make 60 decay steps,
    // from 20000 to about 16828.
    double expected = 20000.0;
    for (int frame = 0; frame < 3; ++frame) {
        Frame silence(2, 160);
        const auto envelope = estimator.computeLevel(silence.views);
        for (const float e : envelope) {
            expected *= 0.997125924;
            EXPECT_NEAR(e, expected, expected * 1e-5);
        }
    }
    EXPECT_NEAR(estimator.envelopeState(), 20000.0 * std::pow(0.997125924, 60), 1.0);
}

// A rise takes effect at once and one sub-frame early, while a fall is smoothed. Sub-frame 5 peaks
// at 1000 but reports 3000 because of sub-frame 6, and sub-frame 7 gives 5.75 + 2991.38 ≈ 2997.1.
TEST(Agc2Limiter, LevelEstimatorLooksAheadOneSubFrameOnly) {
    FixedDigitalLevelEstimator estimator(16000);
    Frame f(1, 160);
    f[0][5 * 8] = 1000.0f;  // sub-frame 5
    f[0][6 * 8] = 3000.0f;  // sub-frame 6
    f[0][7 * 8] = 2000.0f;  // sub-frame 7
    const auto e = estimator.computeLevel(f.views);
    EXPECT_EQ(e[3], 0.0f);  // two ahead of the rise: not yet
    EXPECT_EQ(e[4], 1000.0f);
    EXPECT_EQ(e[5], 3000.0f);
    EXPECT_EQ(e[6], 3000.0f);
    // Sub-frame 7 falls back from 3000 by one decay step.
    EXPECT_NEAR(e[7], 2000.0f * 0.00287407637f + 3000.0f * 0.997125924f, 1e-3f);
}

TEST(Agc2Limiter, GainCurveRegionsAndKnots) {
    const InterpolatedGainCurve curve;
    EXPECT_EQ(curve.lookUpGainToApply(0.0f), 1.0f);
    EXPECT_EQ(curve.lookUpGainToApply(kIdentityEnd), 1.0f);
    EXPECT_EQ(curve.lookUpGainToApply(kLimiterEnd), 32768.0f / kLimiterEnd);
    EXPECT_EQ(curve.lookUpGainToApply(50000.0f), 32768.0f / 50000.0f);
    // Knot level → the segment ending there (slope and offset of the previous row).
    struct Case {
        float level;
        float slope;
        float offset;
    };
    // A level exactly on a knot belongs to the segment that ends there, and 30148.99, just past
    // it, to the next one. Both give about 0.999968, so the curve has no jump.
    for (const Case& c :
         {Case{30148.9863f, -3.51523568e-07f, 1.01056588f}, Case{30148.99f, -1.05025163e-06f, 1.03163183f},
          Case{33724.8438f, -2.22249691e-05f, 1.70452619f}, Case{33800.0f, -2.26537468e-05f, 1.71898663f},
          Case{36700.0f, -1.9392779e-05f, 1.60425174f}}) {
        // Exact comparison, so the slope and offset used here must equal the curve's own and the
        // sum be formed in float.
        EXPECT_EQ(curve.lookUpGainToApply(c.level), c.slope * c.level + c.offset) << c.level;
    }
    // Continuous and falling through the knee.
    float previous = 1.0f;
    for (float x = kIdentityEnd; x < kLimiterEnd + 100.0f; x += 10.0f) {
        const float g = curve.lookUpGainToApply(x);
        // The small tolerance allows for rounding where two segments meet.
        ASSERT_LE(g, previous + 1e-6f) << x;
        ASSERT_GT(g, 0.85f);
        previous = g;
    }
}

TEST(Agc2GainApplier, NearUnityLeavesSamplesUntouched) {
    struct Case {
        float gain;
        bool touched;
    };
    // The dead zone reaches 1/32768 to either side of unity, which would shift a full-scale sample
    // by at most 1. At 1/16384 the gain is applied.
    for (const Case& c : {Case{1.0f, false}, Case{1.000030517578125f, false}, Case{0.999969482421875f, false},
                          Case{1.00006103515625f, true}, Case{0.99993896484375f, true}}) {
        GainApplier applier(false, c.gain);
        Frame f(2, 160);
        // Large fractional values make even a tiny gain show up in the comparison.
        for (std::size_t j = 0; j < 160; ++j) f[0][j] = f[1][j] = 12345.678f + static_cast<float>(j);
        const Frame before = f;
        applier.applyGain(f.views);
        EXPECT_EQ(f.samples == before.samples, !c.touched) << c.gain;
    }
}

TEST(Agc2GainApplier, ReturningToUnityRampsOnce) {
    // Starting at 2 and then asking for 1 leaves a ramp to be done, so the unity shortcut must not
    // apply to the first frame although the new gain is 1.
    GainApplier applier(false, 2.0f);
    applier.setGainFactor(1.0f);
    Frame f(2, 160, 100.0f);
    applier.applyGain(f.views);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(f[c][0], 200.0f);
        EXPECT_NEAR(f[c][80], 150.0f, 1e-3f);
        // One step short of the new gain.
        EXPECT_NEAR(f[c][159], 100.0f * (1.0f + 1.0f / 160.0f), 1e-3f);
    }
    Frame g(1, 160, 100.0f);
    applier.applyGain(g.views);
    // The ramp was used up by the first frame, so the second passes unchanged.
    EXPECT_EQ(g[0], std::vector<float>(160, 100.0f));
}

TEST(Agc2GainApplier, HardClipBoundsTheOutput) {
    GainApplier applier(true, 4.0f);
    Frame f(1, 4);
    // The list has as many samples as the frame, so the vector keeps its buffer and the view stays
    // valid. A longer list could move it.
    f[0] = {10000.0f, -10000.0f, 100.0f, -100.0f};
    applier.applyGain(f.views);
    // ±40000 is cut to the 16-bit limits, while ±400 shows that samples in range are only scaled.
    EXPECT_EQ(f[0], (std::vector<float>{32767.0f, -32768.0f, 400.0f, -400.0f}));
}

// A bad frame length ends the process with a message instead of returning an error. The bounds are
// sharp: one sample over 480, and one under the 20 × 8 = 160 needed at 16 kHz.
TEST(Agc2LimiterDeathTest, FrameLengthLimits) {
    Limiter limiter(48000);
    Frame tooLong(1, 481);
    EXPECT_DEATH(limiter.process(tooLong.views), "more than 480");
    Limiter limiter16(16000);
    Frame tooShort(1, 159);
    EXPECT_DEATH(limiter16.process(tooShort.views), "shorter than 20 sub-frames");
}

}  // namespace

/*
 * Checks the high-pass filter against tone gains and an independent reference cascade, and the
 * sample scaler against hand-computed ramps. Both process 10 ms frames in place and keep state
 * between calls: the filter its section memories, the scaler its current gain. The tests therefore
 * run many consecutive frames through one object and judge the result after it has settled, or
 * compare it sample by sample.
 */
#include "tests/tevrin/common_audio/BiQuadReference.hpp"
#include "tools/harness/Signals.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"
#include "tevrin/pipeline/AudioSamplesScaler.hpp"
#include "tevrin/pipeline/HighPassFilter.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

using tevrin::AudioBuffer;
using tevrin::AudioSamplesScaler;
using tevrin::HighPassFilter;
using tevrin::StreamConfig;
using harness::db;
using tevrin::testing::ReferenceBiQuad;
using tevrin::testing::ReferenceCascade;
using harness::rms;
using harness::sine;

// The three sections per rate as b0, b1, b2, a1, a2, written out independently of the engine's tables.
template <typename T>
ReferenceCascade<T> referenceHighPass(int rate) {
    using S = ReferenceBiQuad<T>;
    // The rates are those the filter accepts; 48000 takes the default branch. Each b1 is slightly
    // off −2·b0, which keeps the zeros just away from DC.
    switch (rate) {
        case 16000:
            return {{S{0.87735397, -1.754684, 0.87735397, -1.8816873, 0.8880585},
                     S{1, -1.9998101, 1, -1.9760355, 0.97797084}, S{1, -1.9996692, 1, -1.9942658, 0.99548614}}};
        case 32000:
            return {{S{0.91020554, -1.8204049, 0.91020554, -1.9407109, 0.9423513},
                     S{1, -1.9999526, 1, -1.9884346, 0.9889212}, S{1, -1.9999173, 1, -1.9974347, 0.9977402}}};
        default:
            return {{S{0.921379, -1.8427552, 0.921379, -1.96045, 0.9611863}, S{1, -1.9999789, 1, -1.9923834, 0.9926001},
                     S{1, -1.9999633, 1, -1.998357, 0.99849284}}};
    }
}

// The fixed seed makes a run repeatable, and different seeds give the loud parts before and after
// the silence different samples.
std::vector<float> noise(std::size_t n, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(dist(rng));
    return x;
}

// Stricter than ==, which treats 0.0 and −0.0 as equal and a NaN as unequal to itself.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Gain in dB of the filter for a tone, measured over the last second of three.
double gainDb(int rate, double frequency) {
    const std::size_t n = static_cast<std::size_t>(rate / 100);
    HighPassFilter filter(rate, 1);
    std::vector<float> out;
    for (std::size_t frame = 0; frame < 300; ++frame) {
        // The start offset frame * n keeps the tone continuous across frames; restarting it each
        // time would add jumps that the measurement would pick up.
        std::vector<float> x = sine(frequency, rate, n, 10000.0, frame * n);
        const std::array<std::span<float>, 1> runs{x};
        filter.processChannels(runs);
        // The first 200 frames, two seconds, are dropped so the start-up transient does not count.
        // The rest is compared with the input's RMS, 10000/√2.
        if (frame >= 200) out.insert(out.end(), x.begin(), x.end());
    }
    return db(rms(out) / (10000.0 / std::sqrt(2.0)));
}

TEST(PipelineHighPassFilter, AttenuatesHumAndPassesSpeechAtEveryRate) {
    for (const int rate : {16000, 32000, 48000}) {
        EXPECT_NEAR(gainDb(rate, 50.0), -68.0, 2.0) << rate;
        EXPECT_NEAR(gainDb(rate, 1000.0), 0.0, 0.5) << rate;
        EXPECT_NEAR(gainDb(rate, 100.0), 0.0, 0.5) << rate;
        // The −3 dB point lies near 87 Hz, so the response has to climb from −68 dB at 50 Hz to
        // nearly flat at 100 Hz.
        EXPECT_NEAR(gainDb(rate, 87.0), -3.0, 0.7) << rate;
    }
}

// The sections' zeros sit just off DC, so a constant input settles near -80 dB, not at 0.
TEST(PipelineHighPassFilter, DcDecaysBelowMinus75Db) {
    HighPassFilter filter(16000, 1);
    std::vector<float> x;
    for (int frame = 0; frame < 200; ++frame) {
        x.assign(160, 1000.0f);
        const std::array<std::span<float>, 1> runs{x};
        filter.processChannels(runs);
    }
    // At 16 kHz the three sections' DC gains are about 0.0038, 0.098 and 0.27, together about
    // 1e-4, so 1000 settles near 0.1. The limit of 0.18 corresponds to −75 dB.
    EXPECT_LT(std::fabs(x.back()), 1000.0f * 1.8e-4f);
}

// A muted microphone after loud input: the state must reach exact zero instead of cycling in the
// subnormal range, and nothing above that range may change, before, during or after the silence.
TEST(PipelineHighPassFilter, SilenceAfterLoudInputDecaysToExactZero) {
    for (const int rate : {16000, 32000, 48000}) {
        const std::size_t n = static_cast<std::size_t>(rate / 100);
        std::vector<float> x = noise(200 * n, 20000.0, 7);
        x.resize(x.size() + 6000 * n, 0.0f);  // 60 s
        const std::size_t silenceEnd = x.size();
        const std::vector<float> again = noise(100 * n, 20000.0, 8);
        x.insert(x.end(), again.begin(), again.end());

        // The reference runs in float over the whole signal in one go, so the filter, fed frame by
        // frame, must match it bit for bit wherever values are in the normal range.
        const std::vector<float> unflushed = referenceHighPass<float>(rate).run(x);
        HighPassFilter filter(rate, 1);
        std::size_t differing = 0;
        for (std::size_t start = 0; start < x.size(); start += n) {
            std::vector<float> frame(x.begin() + start, x.begin() + start + n);
            const std::array<std::span<float>, 1> runs{frame};
            filter.processChannels(runs);
            for (std::size_t i = 0; i < n; ++i) {
                const float expected = unflushed[start + i];
                if (sameBits(frame[i], expected)) continue;
                ++differing;
                // A difference is allowed only where both values are below the smallest normal
                // float, about 1.2e-38. This also covers the noise after the silence, so clearing
                // the state must not disturb later output.
                ASSERT_LT(std::fabs(expected), std::numeric_limits<float>::min()) << rate << " at " << start + i;
                ASSERT_LT(std::fabs(frame[i]), std::numeric_limits<float>::min()) << rate << " at " << start + i;
            }
            if (start + n == silenceEnd) {
                // Exact zeros over a whole frame of zero input leave no state in any section.
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(frame[i], 0.0f) << rate << " at " << i;
                // Guards the test itself: if the plain recurrence also reached zero, the exact
                // zeros above would prove nothing. Arithmetic that flushes subnormals to zero
                // would make this check fail.
                bool stuck = false;
                for (std::size_t i = 0; i < n; ++i) stuck = stuck || unflushed[start + i] != 0.0f;
                EXPECT_TRUE(stuck) << "the plain recurrence no longer shows the fault at " << rate;
            }
        }
        EXPECT_GT(differing, 0u) << rate;
    }
}

TEST(PipelineHighPassFilter, FiltersBandZeroOrTheFullBand) {
    AudioBuffer buffer(32000, 1, 32000, 1, 32000);
    const std::vector<float> dc(320, 0.5f);
    const std::array<std::span<const float>, 1> in{dc};
    buffer.copyFromFloat(in, StreamConfig{32000, 1});
    buffer.splitIntoFrequencyBands();
    // Copied, because splitBand() gives a view into the buffer that would follow any change made
    // by the filter.
    const std::vector<float> upper(buffer.splitBand(0, 1).begin(), buffer.splitBand(0, 1).end());
    const float lowBefore = buffer.splitBand(0, 0)[159];

    // Each of the two bands of a 32 kHz signal runs at 16 kHz, so the filter for split processing
    // is built for 16000 and the full-band one below for 32000.
    HighPassFilter split(16000, 1);
    split.process(buffer, true);
    EXPECT_NE(buffer.splitBand(0, 0)[159], lowBefore);
    EXPECT_EQ(std::vector<float>(buffer.splitBand(0, 1).begin(), buffer.splitBand(0, 1).end()), upper);

    HighPassFilter full(32000, 1);
    const float fullBefore = buffer.channel(0)[319];
    full.process(buffer, false);
    EXPECT_NE(buffer.channel(0)[319], fullBefore);
}

TEST(PipelineHighPassFilterDeathTest, RatesMustMatch) {
    // An unsupported rate dies in the constructor. A supported rate that does not fit the buffer
    // is only caught in process(), which is why the 48 kHz filter is built outside the death
    // check.
    EXPECT_DEATH(HighPassFilter(44100, 1), "unsupported sample rate: 44100; expected 16000, 32000, or 48000");
    // A filter built for 48 kHz must not run on a 32 kHz full band.
    AudioBuffer buffer(32000, 1, 32000, 1, 32000);
    HighPassFilter wrong(48000, 1);
    EXPECT_DEATH(wrong.process(buffer, false), "high-pass filter rate does not match");
}

std::vector<float> scaleOneFrame(AudioSamplesScaler& scaler, AudioBuffer& buffer, float value) {
    // Refilling before each call gives the scaler a known input, while its gain carries over from
    // the previous call.
    for (float& v : buffer.channel(0)) v = value;
    scaler.process(buffer);
    return {buffer.channel(0).begin(), buffer.channel(0).end()};
}

TEST(PipelineAudioSamplesScaler, UnityLeavesSamplesUntouched) {
    AudioBuffer buffer(16000, 1, 16000, 1, 16000);
    AudioSamplesScaler scaler(1.0f);
    // 40000 is beyond the 16-bit range yet comes back unchanged, so unity gain skips the clamp as
    // well as the multiplication.
    EXPECT_EQ(scaleOneFrame(scaler, buffer, 40000.0f), std::vector<float>(160, 40000.0f));
}

TEST(PipelineAudioSamplesScaler, RampsToTheTargetWithinOneFrame) {
    AudioBuffer buffer(16000, 1, 16000, 1, 16000);
    AudioSamplesScaler scaler(1.0f);
    scaler.setGain(0.0f);
    const std::vector<float> ramp = scaleOneFrame(scaler, buffer, 1000.0f);
    const float step = (0.0f - 1.0f) * (1.0f / 160.0f);
    float g = 1.0f;
    for (std::size_t i = 0; i < 160; ++i) {
        // The step is added before the sample is scaled, so the first output is already 993.75 and
        // the last reaches the target. fmax keeps accumulated rounding from carrying the gain
        // below 0, and exact equality requires the scaler to add up its steps in the same way.
        g = std::fmax(g + step, 0.0f);
        EXPECT_EQ(ramp[i], 1000.0f * g) << i;
    }
    EXPECT_EQ(ramp.back(), 0.0f);
    EXPECT_EQ(scaleOneFrame(scaler, buffer, 1000.0f), std::vector<float>(160, 0.0f));

    scaler.setGain(2.0f);
    const std::vector<float> up = scaleOneFrame(scaler, buffer, 100.0f);
    // Rising from 0 to 2 takes steps of 0.0125, so the frame starts near 1.25 and must end at
    // exactly 200.
    EXPECT_EQ(up.back(), 200.0f);
    EXPECT_LT(up.front(), up.back());
}

TEST(PipelineAudioSamplesScaler, ConstantGainSaturates) {
    AudioBuffer buffer(16000, 1, 16000, 1, 16000);
    AudioSamplesScaler scaler(2.0f);
    // A gain given to the constructor applies at once, so the first sample would be 40000 and is
    // clamped. The limits are the asymmetric 16-bit ones, 32767 and −32768.
    EXPECT_EQ(scaleOneFrame(scaler, buffer, 20000.0f).front(), 32767.0f);
    EXPECT_EQ(scaleOneFrame(scaler, buffer, -20000.0f).front(), -32768.0f);
    EXPECT_EQ(scaleOneFrame(scaler, buffer, 100.0f).back(), 200.0f);
}

}  // namespace

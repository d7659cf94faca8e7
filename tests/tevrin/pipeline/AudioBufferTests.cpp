/*
 * Drives AudioBuffer one 10 ms frame at a time: load float or interleaved 16-bit samples,
 * optionally split and merge bands or reduce the channel count, then copy out. Callers see floats
 * on the ±1 scale while the channels hold values scaled by 32768, so expectations differ by that
 * factor depending on which side they read. Where rates are equal the round trips are compared
 * exactly; where a resampler or band filter is involved, a continuous tone runs over many frames
 * and the level of the second half is compared within a tolerance.
 */
#include "tools/harness/Signals.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tevrin::AudioBuffer;
using tevrin::StreamConfig;
using harness::rms;
using harness::sine;

StreamConfig config(int rate, std::uint16_t channels) { return StreamConfig{rate, channels}; }

TEST(PipelineAudioBuffer, BandLayoutFollowsTheRate) {
    struct Case {
        int rate;
        std::size_t bands;
    };
    // Each band holds 160 samples of a 10 ms frame, so the band count is the frame length over
    // 160: 48000 / 100 = 480 samples make 3 bands.
    for (const Case c : {Case{16000, 1}, Case{32000, 2}, Case{48000, 3}}) {
        AudioBuffer buffer(c.rate, 1, c.rate, 2, c.rate);
        EXPECT_EQ(buffer.numBands(), c.bands) << c.rate;
        EXPECT_EQ(buffer.numFramesPerBand(), 160u) << c.rate;
        // Asking for the last band of the second channel shows that the layout covers every
        // channel, not just the first.
        EXPECT_EQ(buffer.splitBand(1, c.bands - 1).size(), 160u);
        EXPECT_EQ(buffer.hasSplitData(), c.bands > 1);
    }
    AudioBuffer wide(16000, 1, 16000, 1, 16000);
    // With one band the band view is the channel's own memory, so a write through either is seen
    // through the other.
    EXPECT_EQ(wide.splitBand(0, 0).data(), wide.channel(0).data());
}

TEST(PipelineAudioBuffer, FloatAndI16RoundTripsAtEveryRate) {
    for (const int rate : {8000, 16000, 32000, 44100, 48000}) {
        const std::size_t n = static_cast<std::size_t>(rate / 100);
        const StreamConfig stereo = config(rate, 2);
        AudioBuffer buffer(rate, 2, rate, 2, rate);

        // The tones differ in frequency, level and sign, so swapped or mixed channels cannot pass
        // the comparisons below.
        std::vector<float> left = sine(440.0, rate, n, 0.5);
        std::vector<float> right = sine(1000.0, rate, n, -0.25);
        const std::array<std::span<const float>, 2> in{left, right};
        buffer.copyFromFloat(in, stereo);
        EXPECT_FLOAT_EQ(buffer.channel(0)[5], left[5] * 32768.0f) << rate;
        std::vector<float> outLeft(n), outRight(n);
        const std::array<std::span<float>, 2> out{outLeft, outRight};
        buffer.copyToFloat(stereo, out);
        // Exact equality is possible because input, processing and output rates agree, and because
        // 32768 is a power of two: scaling there and back changes just the exponent of these
        // floats.
        EXPECT_EQ(outLeft, left) << rate;
        EXPECT_EQ(outRight, right) << rate;

        std::vector<std::int16_t> interleaved(2 * n);
        for (std::size_t i = 0; i < interleaved.size(); ++i) {
            // The ramp starts at -32768, the lowest 16-bit value, and climbs by 37 per sample. At
            // 48 kHz the last index is 959, giving 35483 - 32768 = 2715, so both signs occur
            // there.
            interleaved[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
        }
        // The same buffer is loaded again without a reset; a load replaces the previous frame
        // whatever its sample format.
        buffer.copyFromInterleavedI16(interleaved, stereo);
        std::vector<std::int16_t> back(2 * n);
        buffer.copyToInterleavedI16(stereo, back);
        EXPECT_EQ(back, interleaved) << rate;
    }
}

TEST(PipelineAudioBuffer, ResamplingRoundTripKeepsAToneLevel) {
    for (const int rate : {8000, 44100}) {
        const int processing = rate == 8000 ? 16000 : 48000;
        const std::size_t n = static_cast<std::size_t>(rate / 100);
        AudioBuffer buffer(rate, 1, processing, 1, rate);
        const StreamConfig mono = config(rate, 1);
        std::vector<float> produced;
        for (std::size_t frame = 0; frame < 50; ++frame) {
            // The offset frame * n continues the phase from the previous frame. Restarting the
            // sine each time would add jumps at frame boundaries wherever a frame does not hold
            // whole cycles.
            const std::vector<float> x = sine(1000.0, rate, n, 0.5, frame * n);
            const std::array<std::span<const float>, 1> in{x};
            buffer.copyFromFloat(in, mono);
            // After a load the buffer's length follows the processing rate, not the input rate: 80
            // samples at 8 kHz become 160, and 441 at 44.1 kHz become 480.
            EXPECT_EQ(buffer.numFrames(), static_cast<std::size_t>(processing / 100));
            std::vector<float> y(n);
            const std::array<std::span<float>, 1> out{y};
            buffer.copyToFloat(mono, out);
            produced.insert(produced.end(), y.begin(), y.end());
        }
        // The first 25 of the 50 frames are left out so that the start of the resampled signal
        // does not pull the level down.
        const std::span<const float> settled(produced.data() + produced.size() / 2, produced.size() / 2);
        EXPECT_NEAR(rms(settled), 0.5 / std::sqrt(2.0), 0.01) << rate;
    }
}

TEST(PipelineAudioBuffer, FloatLoadingClampsAndDownmixes) {
    AudioBuffer mono(16000, 2, 16000, 1, 16000);
    std::vector<float> left(160, 0.5f), right(160, -0.5f);
    left[3] = 1.5f;
    // Both channels exceed full scale here, so the mono sample must come out as 32768 rather than
    // 1.5 * 32768 = 49152. At index 0, by contrast, 0.5 and -0.5 cancel to zero.
    right[3] = 1.5f;
    const std::array<std::span<const float>, 2> in{left, right};
    mono.copyFromFloat(in, config(16000, 2));
    EXPECT_EQ(mono.channel(0)[0], 0.0f);
    EXPECT_EQ(mono.channel(0)[3], 32768.0f);

    AudioBuffer single(16000, 1, 16000, 1, 16000);
    const std::array<std::span<const float>, 1> one{left};
    single.copyFromFloat(one, config(16000, 1));
    EXPECT_EQ(single.channel(0)[3], 32768.0f);
    // Writing straight into the channel bypasses the clamp on loading, which leaves values that
    // the two output paths have to deal with themselves: 40000 / 32768 is about 1.22 and must
    // leave as 1.0.
    single.channel(0)[4] = 40000.0f;
    single.channel(0)[5] = 2.5f;
    single.channel(0)[6] = -2.5f;
    single.channel(0)[7] = 32767.6f;
    std::vector<float> out(160);
    const std::array<std::span<float>, 1> outs{out};
    single.copyToFloat(config(16000, 1), outs);
    EXPECT_EQ(out[4], 1.0f);
    std::vector<std::int16_t> samples(160);
    single.copyToInterleavedI16(config(16000, 1), samples);
    EXPECT_EQ(samples[4], 32767);
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. At index 7, 32767.6 would
    // round to 32768, which does not fit in 16 bits, so it is limited to 32767.
    EXPECT_EQ(samples[5], 3);
    EXPECT_EQ(samples[6], -3);
    EXPECT_EQ(samples[7], 32767);
}

TEST(PipelineAudioBuffer, I16StereoAveragesIntoMono) {
    AudioBuffer mono(16000, 2, 16000, 1, 16000);
    std::vector<std::int16_t> interleaved(320);
    for (std::size_t i = 0; i < 160; ++i) {
        interleaved[2 * i] = 1;
        interleaved[2 * i + 1] = 2;
    }
    interleaved[2] = 32767;
    interleaved[3] = 32767;
    mono.copyFromInterleavedI16(interleaved, config(16000, 2));
    // The 16-bit samples enter without scaling and are averaged as floats, so (1 + 2) / 2 keeps
    // its half. The sum 32767 + 32767 at the next index would overflow 16 bits, yet its average is
    // exact.
    EXPECT_EQ(mono.channel(0)[0], 1.5f);
    EXPECT_EQ(mono.channel(0)[1], 32767.0f);
}

TEST(PipelineAudioBuffer, ReducedChannelsFillEveryOutputChannel) {
    AudioBuffer buffer(16000, 2, 16000, 2, 16000);
    const std::vector<float> left = sine(300.0, 16000, 160, 0.3);
    const std::vector<float> right(160, 0.7f);
    const std::array<std::span<const float>, 2> in{left, right};
    buffer.copyFromFloat(in, config(16000, 2));
    // This lowers the active channel count but keeps the storage, which is why a later load can
    // bring the second channel back.
    buffer.setNumChannels(1);

    // The -1 fill makes a right channel that was skipped during output visible, since the left
    // tone does not hold that value throughout.
    std::vector<float> outLeft(160), outRight(160, -1.0f);
    const std::array<std::span<float>, 2> out{outLeft, outRight};
    buffer.copyToFloat(config(16000, 2), out);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(outRight, left);

    std::vector<std::int16_t> interleaved(320);
    buffer.copyToInterleavedI16(config(16000, 2), interleaved);
    for (std::size_t i = 0; i < 160; ++i) EXPECT_EQ(interleaved[2 * i], interleaved[2 * i + 1]);

    // The next load restores both channels.
    buffer.copyFromFloat(in, config(16000, 2));
    EXPECT_EQ(buffer.numChannels(), 2u);
    EXPECT_FLOAT_EQ(buffer.channel(1)[0], 0.7f * 32768.0f);
}

TEST(PipelineAudioBuffer, StereoI16OutputInterleavesBothChannels) {
    AudioBuffer buffer(16000, 2, 16000, 2, 16000);
    std::vector<std::int16_t> interleaved(320);
    // Both arms of the conditional become std::size_t, so the negative arm wraps to a large
    // unsigned value and the 16-bit cast brings it back to -i. The sequence is 0, -1, 2, -3, which
    // puts -3 at index 1 of the second channel.
    for (std::size_t i = 0; i < 320; ++i)
        interleaved[i] = static_cast<std::int16_t>(i % 2 == 0 ? i : -static_cast<int>(i));
    buffer.copyFromInterleavedI16(interleaved, config(16000, 2));
    EXPECT_EQ(buffer.channel(1)[1], -3.0f);
    std::vector<std::int16_t> back(320);
    buffer.copyToInterleavedI16(config(16000, 2), back);
    EXPECT_EQ(back, interleaved);
}

TEST(PipelineAudioBuffer, CopyToBufferResamplesToTheDestinationRate) {
    AudioBuffer capture(48000, 1, 16000, 1, 48000);
    AudioBuffer fullBand(48000, 1, 48000, 2, 48000);
    const StreamConfig mono = config(48000, 1);
    std::vector<float> produced;
    for (std::size_t frame = 0; frame < 40; ++frame) {
        const std::vector<float> x = sine(500.0, 48000, 480, 0.25, frame * 480);
        const std::array<std::span<const float>, 1> in{x};
        capture.copyFromFloat(in, mono);
        // The source holds 160 samples in one channel, the destination 480 in two, so this call
        // both resamples and copies the single channel into each destination channel.
        capture.copyToBuffer(fullBand);
        EXPECT_EQ(std::vector<float>(fullBand.channel(0).begin(), fullBand.channel(0).end()),
                  std::vector<float>(fullBand.channel(1).begin(), fullBand.channel(1).end()));
        produced.insert(produced.end(), fullBand.channel(0).begin(), fullBand.channel(0).end());
    }
    const std::span<const float> settled(produced.data() + produced.size() / 2, produced.size() / 2);
    // The samples are read from the buffer itself, so the expected level carries the factor 32768;
    // the tolerance is 2% of the amplitude.
    EXPECT_NEAR(rms(settled), 0.25 * 32768.0 / std::sqrt(2.0), 0.02 * 0.25 * 32768.0);
}

TEST(PipelineAudioBuffer, SplitAndMergeKeepATone) {
    for (const int rate : {32000, 48000}) {
        const std::size_t n = static_cast<std::size_t>(rate / 100);
        AudioBuffer buffer(rate, 1, rate, 1, rate);
        std::vector<float> produced;
        for (std::size_t frame = 0; frame < 30; ++frame) {
            const std::vector<float> x = sine(1000.0, rate, n, 0.5, frame * n);
            const std::array<std::span<const float>, 1> in{x};
            buffer.copyFromFloat(in, config(rate, 1));
            // Splitting fills the bands from the loaded channel and merging writes the channel
            // back from them, so the order load, split, merge has to hold for each frame.
            buffer.splitIntoFrequencyBands();
            buffer.mergeFrequencyBands();
            produced.insert(produced.end(), buffer.channel(0).begin(), buffer.channel(0).end());
        }
        const std::span<const float> settled(produced.data() + produced.size() / 2, produced.size() / 2);
        // The comparison is in decibels with 1 dB allowed, because the band filters preserve the
        // tone's level but not its exact samples.
        EXPECT_NEAR(harness::db(rms(settled) / (0.5 * 32768.0 / std::sqrt(2.0))), 0.0, 1.0) << rate;
    }
}

TEST(PipelineAudioBufferDeathTest, ChannelLimits) {
    EXPECT_DEATH(AudioBuffer(16000, 1, 16000, 0, 16000), "num_channels must be > 0");
    AudioBuffer buffer(16000, 1, 16000, 2, 16000);
    // The death check runs in a child process, so this buffer stays usable in the parent. The
    // pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(buffer.setNumChannels(3), "num_channels \\(3\\) exceeds allocated \\(2\\)");
    EXPECT_DEATH(tevrin::ChannelBuffer(161, 1, 2), "num_frames \\(161\\) must be divisible by num_bands \\(2\\)");
    EXPECT_DEATH(tevrin::ChannelBuffer(160, 1, 0), "num_bands must be > 0");
}

}  // namespace

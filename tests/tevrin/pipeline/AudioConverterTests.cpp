/*
 * Checks which conversion AudioConverter picks for a pair of formats and what each conversion does
 * to the samples. The choice depends on channel and frame counts alone, and the samples keep
 * whatever scale the caller uses. Conversions without a rate change are compared exactly, while
 * those that resample run a tone or a constant over many frames and are judged by level once
 * settled.
 */
#include "tevrin/pipeline/AudioConverter.hpp"
#include "tools/harness/Signals.hpp"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tevrin::AudioConverter;
using Kind = tevrin::AudioConverter::Kind;
using harness::rms;
using harness::sine;

TEST(PipelineAudioConverter, KindFollowsTheFormats) {
    struct Case {
        std::size_t srcChannels, srcFrames, dstChannels, dstFrames;
        Kind kind;
    };
    // Equal frame counts mean no resampling, so the channel counts decide among copy, upmix and
    // downmix. Different frame counts with equal channels give a plain resample, and a difference
    // in both gives a composition.
    const Case cases[] = {{2, 441, 2, 441, Kind::Copy},        {1, 160, 2, 160, Kind::Upmix},
                          {2, 480, 1, 480, Kind::Downmix},     {2, 160, 2, 480, Kind::Resample},
                          {2, 480, 1, 160, Kind::Composition}, {1, 160, 2, 480, Kind::Composition}};
    for (const Case& c : cases) {
        EXPECT_EQ(AudioConverter(c.srcChannels, c.srcFrames, c.dstChannels, c.dstFrames).kind(), c.kind);
    }
}

TEST(PipelineAudioConverter, MixingWithoutResampling) {
    const std::vector<float> left{1.0f, 2.0f, 3.0f, -4.0f};
    const std::vector<float> right{3.0f, 2.0f, -3.0f, 5.0f};
    const std::array<std::span<const float>, 2> stereo{left, right};

    AudioConverter down(2, 4, 1, 4);
    std::vector<float> mono(4), untouched(4, 9.0f);
    // One more output span is passed than the converter has destination channels. The extra one
    // must keep its 9s, so convert goes by its own channel count and not by the length of the
    // list.
    const std::array<std::span<float>, 2> outs{mono, untouched};
    down.convert(stereo, outs);
    // Downmixing averages the channels: (1 + 3) / 2 = 2 and (-4 + 5) / 2 = 0.5.
    EXPECT_EQ(mono, (std::vector<float>{2.0f, 2.0f, 0.0f, 0.5f}));
    EXPECT_EQ(untouched, std::vector<float>(4, 9.0f));

    AudioConverter up(1, 4, 2, 4);
    std::vector<float> a(4), b(4);
    const std::array<std::span<float>, 2> ups{a, b};
    up.convert(std::span(stereo).first(1), ups);
    EXPECT_EQ(a, left);
    EXPECT_EQ(b, left);

    AudioConverter copy(2, 4, 2, 4);
    copy.convert(stereo, ups);
    EXPECT_EQ(a, left);
    EXPECT_EQ(b, right);
}

TEST(PipelineAudioConverter, CompositionsResampleOnTheSmallerChannelCount) {
    // Stereo 48 kHz to mono 16 kHz and mono 16 kHz to stereo 48 kHz: a tone keeps its level.
    AudioConverter down(2, 480, 1, 160);
    AudioConverter up(1, 160, 2, 480);
    std::vector<float> monoOut, leftOut, rightOut;
    for (std::size_t frame = 0; frame < 40; ++frame) {
        const std::vector<float> x = sine(700.0, 48000, 480, 1000.0, frame * 480);
        // A silent second channel makes the averaging visible: the tone of amplitude 1000 comes
        // out at 500, which is why the downmix expectation is halved below.
        const std::vector<float> silence(480, 0.0f);
        const std::array<std::span<const float>, 2> in{x, silence};
        std::vector<float> mono(160);
        const std::array<std::span<float>, 1> monoSpan{mono};
        down.convert(in, monoSpan);
        monoOut.insert(monoOut.end(), mono.begin(), mono.end());

        const std::vector<float> y = sine(700.0, 16000, 160, 1000.0, frame * 160);
        const std::array<std::span<const float>, 1> yin{y};
        std::vector<float> l(480), r(480);
        const std::array<std::span<float>, 2> lr{l, r};
        up.convert(yin, lr);
        // The two outputs must match bit for bit, since both come from the same mono input.
        EXPECT_EQ(l, r);
        leftOut.insert(leftOut.end(), l.begin(), l.end());
    }
    const double expected = 1000.0 / std::sqrt(2.0);
    EXPECT_NEAR(rms(std::span(monoOut).subspan(monoOut.size() / 2)), expected / 2.0, expected * 0.02);
    EXPECT_NEAR(rms(std::span(leftOut).subspan(leftOut.size() / 2)), expected, expected * 0.02);
}

TEST(PipelineAudioConverter, MovedConverterKeepsWorking) {
    AudioConverter original(2, 480, 1, 160);
    // A composition needs more than one stage, so the move has to carry over everything convert
    // uses between them.
    AudioConverter moved = std::move(original);
    const std::vector<float> x(480, 100.0f);
    const std::array<std::span<const float>, 2> in{x, x};
    std::vector<float> y(160);
    const std::array<std::span<float>, 1> out{y};
    // Repeating a constant input lets the resampler settle; a sample in the middle of the last
    // frame must then be back at 100, as the average of two equal channels is the same value.
    for (int i = 0; i < 20; ++i) moved.convert(in, out);
    EXPECT_NEAR(y[80], 100.0f, 1.0f);
}

}  // namespace

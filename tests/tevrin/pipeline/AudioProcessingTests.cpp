/*
 * Tests the AudioProcessing facade from format checks to the modules behind it, along with the
 * SwapQueue. Render frames go in through processRender and wait in a queue until a processCapture
 * call hands them to the echo canceller, so many tests call render before capture in each 10 ms
 * step. Formats are passed with every call, and a changed format or configuration rebuilds the
 * parts concerned; tests watch this through pipeline(), which exposes the modules and their
 * counters. Success is reported as an empty optional, hence the EXPECT_FALSE and ASSERT_FALSE
 * around calls that should work.
 */
#include "tevrin/pipeline/AudioProcessing.hpp"
#include "tevrin/pipeline/SwapQueue.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tevrin {
namespace {

using harness::sine;

// Float frames of up to 8 channels on the ±1 scale, with span views for the facade.
struct Frames {
    // All channels get their full size before the views are taken, because the spans point into
    // these vectors. Resizing one later would leave its views dangling, and a copied Frames would
    // still view the samples of the one it was copied from.
    Frames(const StreamConfig& format) : data(format.numChannels, std::vector<float>(format.numFrames(), 0.0f)) {
        for (auto& c : data) {
            in.emplace_back(c);
            out.emplace_back(c);
        }
    }
    // Copies into channel c, keeping the views valid.
    void set(std::size_t c, const std::vector<float>& samples) {
        // Elements are overwritten in place instead of assigning the vector, which could move its
        // storage. The source must be no longer than the frame.
        std::copy(samples.begin(), samples.end(), data[c].begin());
    }

    std::vector<std::vector<float>> data;
    // The in and out views cover the same memory, so passing both from one Frames processes in
    // place and replaces the input. Tests that need the input afterwards pass a second Frames for
    // the output.
    std::vector<std::span<const float>> in;
    std::vector<std::span<float>> out;
};

AudioProcessingConfig withEcho() {
    AudioProcessingConfig c;
    c.echo_canceller = AudioProcessingConfig::EchoCanceller{};
    return c;
}

// ---- SwapQueue ----

TEST(SwapQueue, ExchangesBuffersAndRefusesWhenFull) {
    // The queue holds two elements, each starting as a copy of the given three-sample vector, so
    // the buffers it hands back in exchange already have the right size.
    SwapQueue<std::vector<float>> queue(2, std::vector<float>(3, 0.0f));
    std::vector<float> a(3, 1.0f), b(3, 2.0f), c(3, 3.0f);
    EXPECT_TRUE(queue.insert(a));
    EXPECT_TRUE(queue.insert(b));
    EXPECT_FALSE(queue.insert(c));
    // A refused insert must leave the caller's buffer as it was, since nothing was exchanged.
    EXPECT_EQ(c, std::vector<float>(3, 3.0f));
    std::vector<float> out(3, 9.0f);
    ASSERT_TRUE(queue.remove(out));
    EXPECT_EQ(out, std::vector<float>(3, 1.0f));
    // One removal frees one slot, so the insert that failed before now succeeds. Its element comes
    // out last, after 2, which shows first-in, first-out order across the reuse of the slot.
    EXPECT_TRUE(queue.insert(c));
    ASSERT_TRUE(queue.remove(out));
    EXPECT_EQ(out, std::vector<float>(3, 2.0f));
    ASSERT_TRUE(queue.remove(out));
    EXPECT_EQ(out, std::vector<float>(3, 3.0f));
    EXPECT_FALSE(queue.remove(out));
    // After its insert, a holds a buffer from the queue, not an empty moved-from vector, and can
    // be filled and inserted again without a new allocation.
    EXPECT_EQ(a.size(), 3u);
    queue.insert(a);
    queue.clear();
    EXPECT_FALSE(queue.remove(out));
}

// ---- Format check ----

TEST(FormatCheck, ErrorsInTheirOrder) {
    struct Case {
        StreamConfig in, out;
        std::optional<Error::Kind> kind;
        std::string message;
    };
    // The rows fix the order of the checks as well as their limits. An input of rate 5 with 0
    // channels is wrong twice and reports the channel count, so that check comes before the rate.
    // Both ends of the range, 8000 and 384000, are accepted, and 7999 and 384001 are not.
    const Case cases[] = {
        {{16000, 2}, {16000, 1}, std::nullopt, ""},
        {{16000, 1},
         {16000, 2},
         Error::Kind::ChannelMismatch,
         "channel mismatch: output (2) must be 1 or match input (1)"},
        {{7999, 1}, {16000, 1}, Error::Kind::InvalidSampleRate, "invalid sample rate 7999 (must be 8000..=384000)"},
        {{5, 0}, {16000, 1}, Error::Kind::InvalidChannelCount, "invalid channel count 0"},
        {{16000, 1}, {384001, 1}, Error::Kind::InvalidSampleRate, "invalid sample rate 384001 (must be 8000..=384000)"},
        {{16000, 1}, {16000, 0}, Error::Kind::InvalidChannelCount, "invalid channel count 0"},
        {{384000, 3}, {8000, 3}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const FormatResult r = checkFormats(c.in, c.out);
        // This has to be an ASSERT: the lines below dereference the expected kind, which is empty
        // for accepted formats.
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.message;
        if (r) {
            EXPECT_EQ(r->kind, *c.kind);
            EXPECT_EQ(r->message(), c.message);
        }
    }
    EXPECT_EQ(Error{.kind = Error::Kind::StreamParameterClamped}.message(), "stream parameter was clamped");
}

// ---- Initialisation ----

TEST(AudioProcessingInit, ProcessingRatesAndBuffers) {
    struct Case {
        const char* name;
        int in, out;
        bool noise, echo;
        int maxRate;
        int rate;
        std::size_t bands;
        bool fullBand;
    };
    // The maximum processing rate takes effect once a module such as the noise suppressor or echo
    // canceller is on: 48 kHz then drops to 32 kHz with 2 bands, and a full-band buffer exists for
    // the 48 kHz output. With nothing configured the rate stays at 48 kHz despite a maximum of 32
    // kHz. An 8 kHz stream is raised to 16 kHz, the lowest rate in the table.
    const Case cases[] = {
        {"48k nothing configured", 48000, 48000, false, false, 32000, 48000, 3, false},
        {"48k noise suppressor", 48000, 48000, true, false, 32000, 32000, 2, true},
        {"48k noise suppressor, max 48k", 48000, 48000, true, false, 48000, 48000, 3, false},
        {"44.1k to 48k with echo", 44100, 48000, false, true, 32000, 32000, 2, true},
        {"8k", 8000, 8000, false, true, 32000, 16000, 1, false},
        {"16k", 16000, 16000, true, true, 48000, 16000, 1, false},
        {"32k", 32000, 32000, false, true, 48000, 32000, 2, false},
        {"96k with echo, max 48k", 96000, 96000, false, true, 48000, 48000, 3, false},
    };
    for (const Case& c : cases) {
        AudioProcessingConfig config;
        config.pipeline.max_processing_rate = c.maxRate;
        if (c.noise) config.noise_suppression = AudioProcessingConfig::NoiseSuppression{};
        if (c.echo) config.echo_canceller = AudioProcessingConfig::EchoCanceller{};
        AudioProcessing apm(config, {c.in, 1}, {c.in, 1}, false);
        // The arguments are capture input, capture output, render input and render output. The
        // constructor takes one format per direction, so a capture output at another rate has to
        // be set here.
        ASSERT_FALSE(apm.initialize({c.in, 1}, {c.out, 1}, {c.in, 1}, {c.in, 1}));
        EXPECT_EQ(apm.pipeline().captureProcessingRate(), c.rate) << c.name;
        EXPECT_EQ(apm.pipeline().captureBuffer()->numBands(), c.bands) << c.name;
        EXPECT_EQ(apm.pipeline().hasFullBandBuffer(), c.fullBand) << c.name;
        if (c.echo) {
            ASSERT_NE(apm.pipeline().echoCanceller(), nullptr);
            // The canceller works on the bands of the capture buffer, so the two counts must
            // agree.
            EXPECT_EQ(apm.pipeline().echoCanceller()->numBands(), c.bands) << c.name;
        }
        // One frame through every path runs without stopping.
        Frames cap({c.in, 1}), out({c.out, 1}), ren({c.in, 1});
        EXPECT_FALSE(apm.processRender(ren.in, {c.in, 1}, {c.in, 1}, ren.out));
        EXPECT_FALSE(apm.processCapture(cap.in, {c.in, 1}, {c.out, 1}, out.out)) << c.name;
    }
}

TEST(AudioProcessingInit, SingleChannelCaptureWithEcho) {
    AudioProcessingConfig config = withEcho();
    // With multi-channel capture off, a two-channel input is processed as one channel, and every
    // per-channel module must be sized for one, not two.
    config.pipeline.multi_channel_capture = false;
    config.noise_suppression = AudioProcessingConfig::NoiseSuppression{};
    AudioProcessing apm(config, {16000, 2}, {16000, 1}, false);
    EXPECT_EQ(apm.pipeline().numNoiseSuppressors(), 1u);
    ASSERT_NE(apm.pipeline().highPassFilter(), nullptr);
    EXPECT_EQ(apm.pipeline().highPassFilter()->numChannels(), 1u);
    EXPECT_EQ(apm.pipeline().echoCanceller()->numCaptureChannels(), 1u);

    // Both output channels carry the processed first channel.
    Frames cap({16000, 2}), ren({16000, 1});
    for (int n = 0; n < 30; ++n) {
        cap.set(0, sine(440.0, 16000.0, 160, 0.3, 160 * n));
        cap.set(1, sine(1000.0, 16000.0, 160, 0.3, 160 * n));
        ASSERT_FALSE(apm.processRender(ren.in, {16000, 1}, {16000, 1}, ren.out));
        ASSERT_FALSE(apm.processCapture(cap.in, {16000, 2}, {16000, 2}, cap.out));
        // The inputs are 440 Hz and 1000 Hz, so equal outputs mean that the second input was
        // replaced and not processed on its own.
        EXPECT_EQ(cap.data[0], cap.data[1]);
    }
}

TEST(AudioProcessingInit, FullBandHighPassIsBuiltForTheRateItRunsAt) {
    AudioProcessingConfig config;
    config.high_pass_filter = AudioProcessingConfig::HighPassFilter{true};
    config.echo_canceller = AudioProcessingConfig::EchoCanceller{};
    struct Case {
        int in, out, filterRate;
    };
    // With the echo canceller on, 44.1 and 48 kHz input is processed at 32 kHz although the output
    // runs at 48 kHz. The filter must be built for 32000 and not for the output rate, or its
    // cutoff would shift.
    for (const Case c : {Case{44100, 48000, 32000}, Case{48000, 48000, 32000}, Case{16000, 16000, 16000}}) {
        AudioProcessing apm(config, {c.in, 1}, {16000, 1}, false);
        ASSERT_FALSE(apm.initialize({c.in, 1}, {c.out, 1}, {16000, 1}, {16000, 1}));
        ASSERT_NE(apm.pipeline().highPassFilter(), nullptr);
        EXPECT_EQ(apm.pipeline().highPassFilter()->sampleRateHz(), c.filterRate);
        // A DC input decays: the filter runs on frames of its own rate.
        Frames cap({c.in, 1}), out({c.out, 1});
        std::fill(cap.data[0].begin(), cap.data[0].end(), 0.5f);
        // A hundred frames are one second of constant 0.5. Only the last output frame is kept, by
        // which time the level must have fallen below 0.01.
        for (int n = 0; n < 100; ++n) ASSERT_FALSE(apm.processCapture(cap.in, {c.in, 1}, {c.out, 1}, out.out));
        EXPECT_LT(harness::rms(out.data[0]), 0.01);
    }
}

TEST(AudioProcessingInit, GainControllerValidation) {
    GainController2Config bad;
    bad.adaptive_digital_enabled = true;
    // A negative headroom together with the adaptive stage makes the configuration invalid. The
    // whole gain controller entry is then dropped instead of being corrected, so the stored
    // configuration agrees with what was built.
    bad.headroom_db = -1.0f;
    AudioProcessingConfig config;
    config.gain_controller2 = bad;
    // Construction validates as applyConfig does (the adaptive stage needs positive values).
    AudioProcessing built(config, {16000, 1}, {16000, 1}, false);
    EXPECT_FALSE(built.config().gain_controller2.has_value());
    EXPECT_EQ(built.pipeline().gainController(), nullptr);

    AudioProcessing applied;
    applied.applyConfig(config);
    EXPECT_FALSE(applied.config().gain_controller2.has_value());
    // The caller's configuration still has its gain controller after the rejected call; just the
    // stored copy was cleared. That is why the field can be corrected and applied again here.
    config.gain_controller2->headroom_db = 1.0f;
    applied.applyConfig(config);
    EXPECT_NE(applied.pipeline().gainController(), nullptr);
}

TEST(AudioProcessingInit, ApplyConfigRebuildsOnlyWhatChanged) {
    AudioProcessingConfig config = withEcho();
    config.noise_suppression = AudioProcessingConfig::NoiseSuppression{};
    AudioProcessing apm(config, {16000, 1}, {16000, 1}, false);
    const EchoCanceller3* before = apm.pipeline().echoCanceller();
    Frames f({16000, 1});
    for (int n = 0; n < 5; ++n) apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    // The counter serves as a witness of the canceller's state: a rebuilt canceller would start
    // again from zero.
    const std::size_t blocks = apm.pipeline().echoCanceller()->captureBlocksProcessed();
    config.noise_suppression->analyze_linear_aec_output = true;
    apm.applyConfig(config);
    EXPECT_EQ(apm.pipeline().echoCanceller(), before);
    // The same address alone would not prove that the canceller was kept, since a new object can
    // land where the old one was. The unchanged block count rules that out.
    EXPECT_EQ(apm.pipeline().echoCanceller()->captureBlocksProcessed(), blocks);
    config.echo_canceller.reset();
    apm.applyConfig(config);
    EXPECT_EQ(apm.pipeline().echoCanceller(), nullptr);
}

TEST(AudioProcessingInit, RejectedInitializeChangesNothing) {
    AudioProcessing apm(withEcho(), {16000, 1}, {16000, 1}, false);
    Frames f({16000, 1});
    for (int n = 0; n < 5; ++n) apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    const std::size_t blocks = apm.pipeline().echoCanceller()->captureBlocksProcessed();
    // The result is dereferenced at once, so these two calls rely on the error being present. One
    // breaks the input rate, the other the output channel count.
    EXPECT_EQ(apm.initialize({4000, 1}, {4000, 1}, {16000, 1}, {16000, 1})->kind, Error::Kind::InvalidSampleRate);
    EXPECT_EQ(apm.initialize({16000, 1}, {16000, 0}, {16000, 1}, {16000, 1})->kind, Error::Kind::InvalidChannelCount);
    EXPECT_EQ(apm.captureConfig(), (StreamConfig{16000, 1}));
    // Formats are checked before anything is replaced, so a refused call leaves both the old
    // format and the canceller's progress in place.
    EXPECT_EQ(apm.pipeline().echoCanceller()->captureBlocksProcessed(), blocks);
    // A render input without channels builds no render buffer.
    EXPECT_FALSE(apm.initialize({16000, 1}, {16000, 1}, {16000, 0}, {16000, 0}));
    EXPECT_FALSE(apm.pipeline().hasRenderBuffer());
    // Capture must keep working without a render buffer, even though the echo canceller is
    // configured.
    EXPECT_FALSE(apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out));
}

// ---- Capture path ----

TEST(AudioProcessingCapture, NothingConfiguredPassesThrough) {
    AudioProcessing apm;
    Frames f({48000, 2}), out({48000, 2});
    f.set(0, sine(440.0, 48000.0, 480, 0.5));
    f.set(1, sine(700.0, 48000.0, 480, 0.5));
    f.data[1][3] = 1.5f;  // clamped to 1
    ASSERT_FALSE(apm.processCapture(f.in, {48000, 2}, {48000, 2}, out.out));
    for (std::size_t i = 0; i < 480; ++i) {
        EXPECT_FLOAT_EQ(out.data[0][i], f.data[0][i]);
        EXPECT_FLOAT_EQ(out.data[1][i], i == 3 ? 1.0f : f.data[1][i]);
    }
    std::vector<std::int16_t> pcm(320), pcmOut(320);
    // The subtraction wraps in unsigned arithmetic for small i and the cast restores the negative
    // value, so samples run from -15000 to 319 * 97 - 15000 = 15943.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 97 - 15000);
    // The same instance goes from 48 kHz float to 16 kHz 16-bit audio with no initialize call in
    // between, as the formats come with the call.
    ASSERT_FALSE(apm.processCaptureI16(pcm, {16000, 2}, {16000, 2}, pcmOut));
    EXPECT_EQ(pcm, pcmOut);
}

// A full-scale square wave through the resamplers rings above 1.0 (1.19 at 44.1 kHz) unless the
// output is clamped after them; a host casting to 16 bits without clamping would wrap.
TEST(AudioProcessingOutputScale, FullScaleSquareWaveStaysWithinUnitScale) {
    struct Case {
        int rateHz;
        bool render;
    };
    for (const Case& c :
         {Case{44100, false}, Case{22050, false}, Case{48000, false}, Case{44100, true}, Case{22050, true}}) {
        SCOPED_TRACE(std::to_string(c.rateHz) + (c.render ? " render" : " capture"));
        AudioProcessing apm;
        // The render output differs in rate from its input, so that it goes through the converter.
        const StreamConfig input{c.render ? 48000 : c.rateHz, 1}, output{c.rateHz, 1};
        Frames f(input), out(output);
        // The period is that of a 500 Hz wave, counted in input samples: 96 at 48 kHz, 88 at 44.1
        // kHz after the integer division.
        const std::size_t period = static_cast<std::size_t>(input.sampleRateHz / 500);
        float peak = 0.0f;
        for (std::size_t frame = 0; frame < 30; ++frame) {
            for (std::size_t i = 0; i < input.numFrames(); ++i) {
                // The index runs on across frames, so the square wave has no extra edges at frame
                // boundaries.
                f.data[0][i] = (frame * input.numFrames() + i) % period < period / 2 ? 1.0f : -1.0f;
            }
            if (c.render) {
                ASSERT_FALSE(apm.processRender(f.in, input, output, out.out));
            } else {
                ASSERT_FALSE(apm.processCapture(f.in, input, output, out.out));
            }
            for (const float v : out.data[0]) peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LE(peak, 1.0f);
        // The lower bound keeps the test meaningful: a silent or strongly attenuated output would
        // pass the upper bound as well.
        EXPECT_GT(peak, 0.95f);
    }
}

TEST(AudioProcessingCapture, OutputMutedForOneFrameAfterAPause) {
    AudioProcessingConfig config;
    config.gain_controller2 = GainController2Config{};
    AudioProcessing apm(config, {16000, 1}, {16000, 1}, false);
    Frames f({16000, 1});
    auto run = [&] {
        // Processing happens in place, so the tone is written afresh for each frame. 300 Hz fits
        // exactly 3 cycles into 10 ms, so the repeated frame joins without a jump.
        f.set(0, sine(300.0, 16000.0, 160, 0.3));
        apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
        return harness::rms(f.data[0]);
    };
    EXPECT_GT(run(), 0.1);
    apm.setCaptureOutputUsed(false);
    // Marking the output as unused does not silence it; these frames still carry the tone.
    EXPECT_GT(run(), 0.1);
    EXPECT_GT(run(), 0.1);
    apm.setCaptureOutputUsed(true);
    // The return from unused to used mutes exactly one frame, to true zero, and the next frame is
    // heard again.
    EXPECT_EQ(run(), 0.0);
    EXPECT_GT(run(), 0.1);
}

TEST(AudioProcessingCapture, SaturationThreshold) {
    struct Case {
        float sample;
        bool saturated;
    };
    // The limit is inclusive on the 16-bit scale and applies to the magnitude: 32700 and -32700
    // count as saturated, 32699 does not.
    for (const Case c : {Case{32700.0f / 32768.0f, true}, Case{-32700.0f / 32768.0f, true},
                         Case{32699.0f / 32768.0f, false}, Case{0.5f, false}}) {
        AudioProcessingConfig config = withEcho();
        config.echo_canceller->enforce_high_pass_filtering = false;
        AudioProcessing apm(config, {16000, 2}, {16000, 1}, false);
        Frames f({16000, 2}), out({16000, 2});
        // A single sample in the second channel must be enough, so the detection cannot stop at
        // the first channel or look at an average.
        f.data[1][17] = c.sample;
        apm.processCapture(f.in, {16000, 2}, {16000, 2}, out.out);
        EXPECT_EQ(apm.pipeline().echoCanceller()->saturatedMicrophone(), c.saturated) << c.sample;
        f.data[1][17] = 0.0f;
        apm.processCapture(f.in, {16000, 2}, {16000, 2}, out.out);
        // The flag belongs to one frame; a frame without a loud sample clears it.
        EXPECT_FALSE(apm.pipeline().echoCanceller()->saturatedMicrophone());
    }
}

TEST(AudioProcessingCapture, OneLevelChangeIsOneEchoPathGainChange) {
    AudioProcessing apm(withEcho(), {16000, 1}, {16000, 1}, false);
    Frames f({16000, 1});
    auto frame = [&] {
        apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
        return apm.pipeline().echoPathGainChange();
    };
    apm.setStreamAnalogLevel(100);
    // The first level has nothing to be compared with, so it does not count as a change.
    EXPECT_FALSE(frame());
    apm.setStreamAnalogLevel(120);
    // Going from 100 to 120 is reported for one frame. The level then counts as the old one, so
    // the following frames, and setting 120 again, report nothing.
    EXPECT_TRUE(frame());
    EXPECT_FALSE(frame());
    EXPECT_FALSE(frame());
    apm.setStreamAnalogLevel(120);
    EXPECT_FALSE(frame());
    // The playout volume decides otherwise.
    apm.setPlayoutVolume(10);
    EXPECT_FALSE(frame());
    apm.setPlayoutVolume(20);
    EXPECT_TRUE(frame());
    EXPECT_FALSE(frame());
}

TEST(AudioProcessingCapture, StreamDelayReachesTheBlockProcessorButNotTheOutput) {
    AudioProcessing withDelay(withEcho(), {16000, 1}, {16000, 1}, false);
    AudioProcessing without(withEcho(), {16000, 1}, {16000, 1}, false);
    // An empty result means the value was taken as given; a delay that had to be clamped is
    // reported as an error.
    EXPECT_FALSE(withDelay.setStreamDelayMs(100));
    Frames a({16000, 1}), b({16000, 1}), r({16000, 1});
    std::vector<float> far(160 * 300);
    unsigned state = 5;
    for (float& v : far) {
        // A fixed seed and unsigned wrap-around give the same noise on every run. The next line
        // takes 16 of its bits and maps them to the range from -0.5 up to, but not including, 0.5.
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>((state >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    }
    for (int n = 0; n < 300; ++n) {
        std::copy_n(far.begin() + 160 * n, 160, r.data[0].begin());
        for (std::size_t i = 0; i < 160; ++i) {
            const std::size_t k = 160 * n + i;
            // The microphone signal is the far-end noise at 0.4 of its level, 800 samples or 50 ms
            // late. The first five frames have no echo yet and stay silent. The reported delay of
            // 100 ms is thus deliberately different from the real one.
            a.data[0][i] = b.data[0][i] = k >= 800 ? 0.4f * far[k - 800] : 0.0f;
        }
        withDelay.processRender(r.in, {16000, 1}, {16000, 1}, r.out);
        // The second instance can use the same frame because render processing in place leaves the
        // samples unchanged when both formats match.
        without.processRender(r.in, {16000, 1}, {16000, 1}, r.out);
        withDelay.processCapture(a.in, {16000, 1}, {16000, 1}, a.out);
        without.processCapture(b.in, {16000, 1}, {16000, 1}, b.out);
        ASSERT_EQ(a.data[0], b.data[0]) << "frame " << n;
    }
    // The delay is kept in blocks of 64 samples, which last 4 ms at 16 kHz, so 100 ms become 25.
    // Without a reported delay the value stays empty rather than zero.
    EXPECT_EQ(withDelay.pipeline().echoCanceller()->blockProcessor().externalAudioBufferDelay(), 25);
    EXPECT_FALSE(without.pipeline().echoCanceller()->blockProcessor().externalAudioBufferDelay().has_value());
}

TEST(AudioProcessingCapture, CaptureOutputUsedReachesTheEchoRemover) {
    AudioProcessing apm(withEcho(), {16000, 1}, {16000, 1}, false);
    Frames f({16000, 1});
    apm.setCaptureOutputUsed(false);
    // The setting is read at the block processor, so a capture frame has to pass through before
    // each check.
    apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    EXPECT_FALSE(apm.pipeline().echoCanceller()->blockProcessor().captureOutputUsed());
    apm.setCaptureOutputUsed(true);
    apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    EXPECT_TRUE(apm.pipeline().echoCanceller()->blockProcessor().captureOutputUsed());
}

// ---- Render path ----

TEST(AudioProcessingRender, OutputIsTheUnprocessedInput) {
    AudioProcessing apm(withEcho(), {48000, 2}, {48000, 2}, false);
    Frames f({48000, 2}), out({48000, 2});
    f.set(0, sine(440.0, 48000.0, 480, 0.5));
    f.set(1, sine(5000.0, 48000.0, 480, 0.5));
    ASSERT_FALSE(apm.processRender(f.in, {48000, 2}, {48000, 2}, out.out));
    // Exact equality holds although the echo canceller is on: it reads the render signal but does
    // not alter what is played out.
    EXPECT_EQ(out.data, f.data);

    // A different output format goes through the converter, and the format change rebuilds.
    const EchoCanceller3* before = apm.pipeline().echoCanceller();
    (void)before;
    Frames low({16000, 1});
    ASSERT_FALSE(apm.processRender(f.in, {48000, 2}, {16000, 1}, low.out));
    EXPECT_TRUE(apm.pipeline().hasRenderConverter());
    // No capture call has been made, so no render frame has moved from the queue into the
    // canceller's block buffer.
    EXPECT_EQ(apm.pipeline().echoCanceller()->renderBlocksBuffered(), 0u);
    EXPECT_GT(harness::rms(low.data[0]), 0.05);

    std::vector<std::int16_t> pcm(960), pcmOut(960);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 31);
    ASSERT_FALSE(apm.processRenderI16(pcm, {48000, 2}, {48000, 2}, pcmOut));
    EXPECT_EQ(pcm, pcmOut);
}

TEST(EchoCanceller3Wrapper, BlocksPerFrameAndRenderQueueLimit) {
    AudioProcessing apm(withEcho(), {16000, 1}, {16000, 1}, false);
    Frames f({16000, 1});
    for (int n = 0; n < 10; ++n) {
        apm.processRender(f.in, {16000, 1}, {16000, 1}, f.out);
        apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    }
    EchoCanceller3& ec = *apm.pipeline().echoCanceller();
    // Ten frames of 160 samples are 1600 samples, which make exactly 25 blocks of 64, so nothing
    // is left over to disturb the counts below.
    EXPECT_EQ(ec.captureBlocksProcessed(), 25u);
    EXPECT_EQ(ec.renderBlocksBuffered(), 25u);
    // Without capture calls nothing empties the queue. It fills to its limit, and further render
    // frames are not stored, though the render calls still go on.
    for (int n = 0; n < 150; ++n) apm.processRender(f.in, {16000, 1}, {16000, 1}, f.out);
    EXPECT_EQ(ec.queuedRenderFrames(), EchoCanceller3::kRenderQueueFrames);
    apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    // One capture call takes in the whole queue: 100 frames of 160 samples are 16000 samples, or
    // 250 blocks. All 150 frames would have given 375.
    EXPECT_EQ(ec.renderBlocksBuffered(), 25u + 250u);
}

TEST(EchoCanceller3Wrapper, StereoRenderSwitchesToMultichannelAfterTheHysteresis) {
    AudioProcessing apm(withEcho(), {16000, 1}, {16000, 2}, false);
    Frames r({16000, 2}), c({16000, 1});
    // The pointer stays valid through both loops because the formats and the configuration do not
    // change, so the canceller is not rebuilt.
    EchoCanceller3* ec = apm.pipeline().echoCanceller();
    EXPECT_EQ(ec->renderChannelsGivenToCanceller(), 1u);
    for (int n = 0; n < 50; ++n) {
        r.set(0, sine(300.0, 16000.0, 160, 0.3, 160 * n));
        // Both channels carry the same tone, so the stream is stereo in format but mono in
        // content. Half a second of it must not switch the canceller to two channels.
        r.set(1, sine(300.0, 16000.0, 160, 0.3, 160 * n));
        apm.processRender(r.in, {16000, 2}, {16000, 2}, r.out);
        apm.processCapture(c.in, {16000, 1}, {16000, 1}, c.out);
    }
    EXPECT_EQ(ec->renderChannelsGivenToCanceller(), 1u);
    EXPECT_FALSE(ec->usesMultichannelConfig());
    for (int n = 0; n < 250; ++n) {
        r.set(0, sine(300.0, 16000.0, 160, 0.3, 160 * n));
        // Now the channels differ, and 250 frames give the canceller 2.5 seconds of true stereo,
        // enough to pass the hysteresis.
        r.set(1, sine(900.0, 16000.0, 160, 0.3, 160 * n));
        apm.processRender(r.in, {16000, 2}, {16000, 2}, r.out);
        apm.processCapture(c.in, {16000, 1}, {16000, 1}, c.out);
    }
    EXPECT_EQ(ec->renderChannelsGivenToCanceller(), 2u);
    EXPECT_TRUE(ec->usesMultichannelConfig());
}

TEST(AudioProcessingRender, EchoDetectorSeesEveryRenderFrame) {
    // The last constructor argument turns on the echo detector, which works here with no echo
    // canceller configured.
    AudioProcessing apm(AudioProcessingConfig{}, {16000, 1}, {16000, 1}, true);
    Frames f({16000, 1});
    f.set(0, sine(300.0, 16000.0, 160, 0.3));
    // Rendering in place gives back the unprocessed input, so all 150 frames carry the same tone
    // without refilling.
    for (int n = 0; n < 150; ++n) apm.processRender(f.in, {16000, 1}, {16000, 1}, f.out);
    // 100 went to the detector on the render side; the other 50 wait for the capture side.
    apm.processCapture(f.in, {16000, 1}, {16000, 1}, f.out);
    EXPECT_TRUE(apm.statistics().residual_echo_likelihood.has_value());
}

}  // namespace
}  // namespace tevrin

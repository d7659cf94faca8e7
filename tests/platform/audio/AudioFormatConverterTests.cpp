/*
 * Runs platform::AudioFormatConverter over generated signals and checks the length, timing, band
 * limit, channel choice and scaling of its output. The converter pulls its input: convert calls
 * back for a buffer, and the callback answers with haveData and a buffer, or with null and either
 * endOfStream or noDataNow. Most tests go through convertAll, which repeats convert and joins the
 * output slices until the status is no longer haveData. The last test calls convert itself to see
 * the statuses for missing and unsuitable input.
 */
#include "platform/audio/AudioFormatConverter.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace {

using platform::AudioFormat;
using platform::AudioFormatConverter;
using platform::CommonFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PcmBuffer;

// The default amplitude of 0.5 lets two tones be added without leaving the range from -1 to 1.
std::vector<float> sine(double frequency, double rate, std::size_t n, double amplitude = 0.5) {
    return harness::sine(frequency, rate, n, amplitude);
}

// Feeds the pieces one per request, then end of stream; collects channel 0 until drained.
std::vector<float> convertAll(AudioFormatConverter& converter, const std::vector<const PcmBuffer*>& pieces,
                              uint32_t slice) {
    // Reused for every slice, so its frames must be copied out before the next call to convert.
    auto out = PcmBuffer::make(converter.outputFormat(), slice);
    // Kept outside the callback because the position in pieces has to last from one convert call
    // to the next.
    std::size_t next = 0;
    std::vector<float> result;
    // Bounded so that a converter that reports data without end cannot hang the test run.
    for (int guard = 0; guard < 100000; ++guard) {
        std::string error;
        auto status = converter.convert(*out, error, [&](uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
            // Once the pieces are used up, every further request gets the same end-of-stream
            // answer. The buffers belong to the caller and must outlive this function.
            if (next == pieces.size()) {
                s = ConverterInputStatus::endOfStream;
                return nullptr;
            }
            s = ConverterInputStatus::haveData;
            return pieces[next++];
        });
        EXPECT_NE(status, ConverterOutputStatus::error) << error;
        EXPECT_LE(out->frameLength(), slice);
        // Appended before the status is looked at, so frames that arrive together with the final
        // status are kept.
        result.insert(result.end(), out->floatChannelData(0), out->floatChannelData(0) + out->frameLength());
        if (status != ConverterOutputStatus::haveData) break;
    }
    return result;
}

// Covers from up to but not including to, which lets a test leave out the ends of a signal. Needs
// from <= to <= x.size().
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return harness::rms(std::span(x).subspan(from, to - from));
}

TEST(PlatformAudioFormatConverter, DownsamplesWithTheRightLengthTimingAndBandLimit) {
    const std::size_t n = 48000;
    std::vector<float> mixed = sine(1000, 48000, n);
    const std::vector<float> high = sine(10000, 48000, n);
    for (std::size_t i = 0; i < n; ++i) mixed[i] += high[i];
    auto input = harness::planarBuffer(48000, {mixed});
    auto converter = AudioFormatConverter::make(input->format(), *AudioFormat::monoFloat32(16000));
    ASSERT_TRUE(converter);
    const std::vector<float> out = convertAll(*converter, {input.get()}, 4096);
    // One second of input at 48000 Hz should make one second at 16000 Hz, give or take two frames.
    EXPECT_NEAR(double(out.size()), 16000.0, 2.0);
    // The 10 kHz tone lies above the new Nyquist frequency and is gone; the 1 kHz tone keeps its
    // amplitude and its phase (no delay).
    const std::vector<float> expected = sine(1000, 16000, out.size());
    double worst = 0;
    // Compares sample by sample, away from both ends. A delay of a single sample would already
    // give errors near 0.2 (0.5 · 2π · 1000 / 16000), far over the limit.
    for (std::size_t i = 1000; i < 15000; ++i) worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
    EXPECT_LT(worst, 1e-3);
    // A sine of amplitude 0.5 has an RMS of about 0.354; with the 10 kHz tone still present it
    // would be about 0.5.
    EXPECT_NEAR(rms(out, 1000, 15000), 0.5 / std::sqrt(2.0), 1e-3);
}

TEST(PlatformAudioFormatConverter, StreamedPiecesEqualOneWholeBuffer) {
    const std::vector<float> signal = sine(440, 44100, 10000);
    auto whole = harness::planarBuffer(44100, {signal});
    std::vector<std::unique_ptr<PcmBuffer>> pieces;
    std::vector<const PcmBuffer*> pointers;
    // 777 does not divide 10000, so there are 12 full pieces and a last one of 676 samples.
    for (std::size_t at = 0; at < signal.size(); at += 777) {
        const std::size_t end = std::min(signal.size(), at + 777);
        pieces.push_back(harness::planarBuffer(
            44100, {std::vector<float>(signal.begin() + long(at), signal.begin() + long(end))}));
        // pieces owns the buffers and pointers only borrows them; the addresses stay valid when
        // pieces grows.
        pointers.push_back(pieces.back().get());
    }
    auto target = *AudioFormat::monoFloat32(16000);
    // One converter for each run, since a converter carries its place in the stream from call to
    // call.
    auto a = AudioFormatConverter::make(whole->format(), target);
    auto b = AudioFormatConverter::make(whole->format(), target);
    // The slice has room for the whole output, about 3628 frames, while the streamed run needs
    // many calls.
    const std::vector<float> once = convertAll(*a, {whole.get()}, 1 << 20);
    const std::vector<float> streamed = convertAll(*b, pointers, 100);  // small output slices too
    ASSERT_EQ(once.size(), streamed.size());
    for (std::size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(once[i], streamed[i], 1e-6) << i;
}

TEST(PlatformAudioFormatConverter, TwoChannelsToMonoKeepTheFirstChannel) {
    const std::vector<float> left = sine(300, 16000, 1000);
    // A constant second channel would shift every sample if it were mixed in. The rates are equal,
    // so the first channel must come through unchanged, to the bit.
    const std::vector<float> right(1000, 0.25f);
    auto input = harness::planarBuffer(16000, {left, right});
    auto converter = AudioFormatConverter::make(input->format(), *AudioFormat::monoFloat32(16000));
    EXPECT_EQ(convertAll(*converter, {input.get()}, 256), left);
}

TEST(PlatformAudioFormatConverter, ReadsIntegerAndInterleavedSamples) {
    struct Case {
        CommonFormat type;
        bool interleaved;
    };
    for (Case c : {Case{CommonFormat::pcmInt16, true}, Case{CommonFormat::pcmInt16, false},
                   Case{CommonFormat::pcmInt32, true}, Case{CommonFormat::pcmFloat64, false}}) {
        auto format = AudioFormat::make(c.type, 8000, 2, c.interleaved);
        auto buffer = PcmBuffer::make(*format, 3);
        // These values are exact in every type tested (0.5 is 16384 in 16 bits, -1.0 is -32768),
        // so the result can be compared for equality.
        const double values[3] = {0.5, -1.0, 0.25};
        for (int i = 0; i < 3; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                // The second channel holds a value that must not appear in the mono output.
                const double v = ch == 0 ? values[i] : 0.75;
                // For frame 2 of the second channel this is index 5 of plane 0 when interleaved,
                // and index 2 of plane 1 otherwise.
                const std::size_t at = c.interleaved ? std::size_t(i * 2 + ch) : std::size_t(i);
                void* plane = buffer->planeData(c.interleaved ? 0 : uint32_t(ch));
                // The cap concerns +1.0, which would scale to 32768, one more than the type holds;
                // -1.0 fits as it is.
                if (c.type == CommonFormat::pcmInt16)
                    static_cast<int16_t*>(plane)[at] = int16_t(v * 32768 > 32767 ? 32767 : v * 32768);
                if (c.type == CommonFormat::pcmInt32)
                    static_cast<int32_t*>(plane)[at] =
                        int32_t(v * 2147483648.0 > 2147483647.0 ? 2147483647.0 : v * 2147483648.0);
                if (c.type == CommonFormat::pcmFloat64) static_cast<double*>(plane)[at] = v;
            }
        }
        buffer->setFrameLength(3);
        auto converter = AudioFormatConverter::make(*format, *AudioFormat::monoFloat32(8000));
        ASSERT_TRUE(converter);
        EXPECT_EQ(convertAll(*converter, {buffer.get()}, 16), (std::vector<float>{0.5f, -1.0f, 0.25f}));
    }
}

TEST(PlatformAudioFormatConverter, ReportsInputRanDryAndRejectsForeignBuffers) {
    auto input = harness::planarBuffer(16000, {std::vector<float>(10, 0.1f)});
    auto converter = AudioFormatConverter::make(input->format(), *AudioFormat::monoFloat32(8000));
    auto out = PcmBuffer::make(converter->outputFormat(), 64);
    std::string error;
    // Having no data for now is not the end of the stream, and the status must tell the two apart.
    auto status = converter->convert(*out, error, [](uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        s = ConverterInputStatus::noDataNow;
        return nullptr;
    });
    EXPECT_EQ(status, ConverterOutputStatus::inputRanDry);

    // Mono float like the agreed input but at 44100 Hz instead of 16000, so convert has to check
    // the buffers it is handed.
    auto foreign = harness::planarBuffer(44100, {std::vector<float>(10, 0.1f)});
    status = converter->convert(*out, error, [&](uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        s = ConverterInputStatus::haveData;
        return foreign.get();
    });
    EXPECT_EQ(status, ConverterOutputStatus::error);
    EXPECT_FALSE(error.empty());

    // Integer samples are accepted as input above, but not as the output format.
    EXPECT_FALSE(
        AudioFormatConverter::make(input->format(), *AudioFormat::make(CommonFormat::pcmInt16, 8000, 1, false)));
}

}  // namespace

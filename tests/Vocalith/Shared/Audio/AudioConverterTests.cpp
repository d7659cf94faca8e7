/*
 * Pins the conversion of sample vectors, audio buffers and files to a converter's target rate,
 * down to exact sample values where the arithmetic allows it. One or two channels go through a
 * filtering path that takes the first channel; three or more are averaged and interpolated
 * linearly with no filter. Signals are chosen so that the wrong path shows: a 10 kHz tone would
 * fold down to 6 kHz in 16 kHz output if it were not filtered out. Later tests hold prefix reads
 * and extreme headers to a memory bound, and the last one fixes the error texts.
 */
#include "AudioFixtures.hpp"
#include "Vocalith/Shared/Audio/AudioConverter.hpp"
#include "Vocalith/Shared/Audio/AudioSourceFactory.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SlowRateWav.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>

namespace {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;
using vocalith::AudioConverter;
using vocalith::AudioConverterError;

// The range is half open, and from must not exceed to, as the difference is unsigned.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return harness::rms(std::span(x).subspan(from, to - from));
}

// A 1 kHz tone survives 48 kHz → 16 kHz with its amplitude and phase; a 10 kHz tone is removed.
void expectCleanOneKilohertz(const std::vector<float>& out, std::size_t inputFrames) {
    EXPECT_NEAR(double(out.size()), double(inputFrames) / 3.0, 2.0);
    const std::vector<float> expected = harness::sine(1000, 16000, out.size(), 0.4);
    double worst = 0;
    // The first and last 500 outputs are left out because the filter reaches past the ends of the
    // signal there. Adding 500 to i, instead of subtracting it from the size, keeps a short output
    // from wrapping round.
    for (std::size_t i = 500; i + 500 < out.size(); ++i)
        worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
    // The limit covers phase as well as amplitude: at 16 kHz this tone moves by up to 0.157 from
    // one sample to the next, so a delay of a single sample would fail.
    EXPECT_LT(worst, 2e-3);
    EXPECT_NEAR(rms(out, 500, out.size() - 500), 0.4 / std::sqrt(2.0), 2e-3);
}

// The sum of both tones stays within ±0.8, so it fits the float range of audio without clipping.
std::vector<float> oneAndTenKilohertz(std::size_t n) {
    std::vector<float> x = harness::sine(1000, 48000, n, 0.4);
    const std::vector<float> high = harness::sine(10000, 48000, n, 0.4);
    for (std::size_t i = 0; i < n; ++i) x[i] += high[i];
    return x;
}

TEST(AudioConverterResample, FortyEightToSixteenKilohertzKeepsTheToneAndRemovesTheHighOne) {
    AudioConverter converter(16000.0);
    expectCleanOneKilohertz(converter.resample(oneAndTenKilohertz(48000), 48000), 48000);
}

TEST(AudioConverterResample, EqualRatesAndEmptyInputReturnTheInput) {
    AudioConverter converter(16000.0);
    std::vector<float> many(2'500'000);
    // The values run from -1000 to 2498999, all exact in a float, so equality is fair. Being far
    // outside ±1, they also show that resample does not clamp.
    std::iota(many.begin(), many.end(), -1000.0f);
    EXPECT_EQ(converter.resample(many, 16000), many);
    EXPECT_TRUE(converter.resample({}, 48000).empty());
}

// One NaN resampled first would reach every output sample within the filter's reach.
TEST(AudioConverterResample, RecordableSamplesAtTheTargetRateAreCleanedBeforeResampling) {
    AudioConverter converter(16000.0);
    // NaN and infinity become 0, while finite values are clamped to ±1: -1e30 gives -1 and 7 gives
    // 1. A missing rate is taken to mean the target rate, so both calls give the same result.
    const std::vector<float> wild = {NAN, INFINITY, -1e30f, 7.0f, 0.25f};
    const std::vector<float> clean = {0, 0, -1, 1, 0.25f};
    EXPECT_EQ(converter.recordableAtTargetRate(wild, std::nullopt), clean);
    EXPECT_EQ(converter.recordableAtTargetRate(wild, 16000), clean);
    std::vector<float> tone = oneAndTenKilohertz(48000);
    const std::vector<float> expected = converter.resample(tone, 48000);
    // Input sample 24000 lines up with output 8000 at 3:1. Cleaned to zero first, it may alter
    // only the outputs within the filter's reach, which the limit of 200 below bounds; left as
    // NaN, it would fail the finite check.
    tone[24000] = NAN;
    const std::vector<float> resampled = converter.recordableAtTargetRate(tone, 48000);
    ASSERT_EQ(resampled.size(), expected.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < resampled.size(); ++i) {
        ASSERT_TRUE(std::isfinite(resampled[i])) << i;
        changed += resampled[i] != expected[i];
    }
    EXPECT_GT(changed, 0u);
    EXPECT_LT(changed, 200u);
}

TEST(AudioConverterResample, RatesOutsideTheFilesLimitsAreRefusedBeforeAnythingIsSized) {
    AudioConverter converter(16000.0);
    const std::vector<float> samples(1000, 0.25f);
    // 999 and 768001 lie just outside the accepted range of 1000 to 768000. NaN needs its own
    // case, since every ordered comparison with it is false and a plain "below or above" test
    // would let it pass.
    for (const double rate : {999.0, 768'001.0, 1.0, 2'147'483'647.0, -16000.0, std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(rate);
        try {
            converter.resample(samples, rate);
            ADD_FAILURE() << "accepted";
        } catch (const AudioConverterError& e) {
            EXPECT_EQ(e.errorCase(), AudioConverterError::Case::failedToCreateSourceFormat);
        }
    }
    // The limits themselves are rates of real files.
    EXPECT_NEAR(double(converter.resample(samples, 1000).size()), 16000.0, 16.0);
    // 48000 samples at 768 kHz last 0.0625 s, which is 1000 samples at 16 kHz; the 1000 samples at
    // 1 kHz above last a full second and give 16000.
    EXPECT_NEAR(double(converter.resample(std::vector<float>(48000, 0.25f), 768'000).size()), 1000.0, 16.0);
}

TEST(AudioConverterBuffer, TargetFormatIsCopiedAndEmptyGivesEmpty) {
    AudioConverter converter;  // 16 kHz mono float
    // The 7.0 must come back unchanged: a buffer already in the target format is copied without
    // the clamping that recordableAtTargetRate applies.
    const std::vector<float> samples{0.1f, -0.2f, 0.3f, 7.0f};
    EXPECT_EQ(converter.resampleBuffer(*harness::planarBuffer(16000, {samples})), samples);
    // Room for 16 frames is not 16 frames: with no frame length set, the buffer counts as empty.
    auto empty = PcmBuffer::make(*AudioFormat::monoFloat32(16000), 16);
    EXPECT_TRUE(converter.resampleBuffer(*empty).empty());
}

TEST(AudioConverterBuffer, TwoChannelsTakeTheFirstChannelNotADownmix) {
    const std::vector<float> left = oneAndTenKilohertz(24000);
    // A constant right channel makes a downmix obvious: averaging would halve the tone and add an
    // offset of 0.25. The result must also match the left channel converted alone, sample for
    // sample.
    const std::vector<float> right(24000, 0.5f);
    AudioConverter converter(16000.0);
    const std::vector<float> fromStereo = converter.resampleBuffer(*harness::planarBuffer(48000, {left, right}));
    expectCleanOneKilohertz(fromStereo, 24000);
    const std::vector<float> fromLeft = converter.resampleBuffer(*harness::planarBuffer(48000, {left}));
    ASSERT_EQ(fromStereo.size(), fromLeft.size());
    for (std::size_t i = 0; i < fromLeft.size(); ++i) ASSERT_EQ(fromStereo[i], fromLeft[i]) << i;
}

TEST(AudioConverterBuffer, SixChannelsAreAveragedWithoutFiltering) {
    std::vector<std::vector<float>> channels(6, std::vector<float>(4800));
    for (std::size_t c = 0; c < 6; ++c)
        for (std::size_t i = 0; i < 4800; ++i) channels[c][i] = float(std::sin(0.01 * double(i * (c + 1))));
    AudioConverter converter(16000.0);
    const std::vector<float> out = converter.resampleBuffer(*harness::planarBuffer(48000, channels));
    ASSERT_EQ(out.size(), 1600u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < 6; ++c) sum += channels[c][3 * i];
        // At 3:1, output i is exactly input frame 3i, with no neighbours mixed in as a filter
        // would do. The expected value sums in channel order and then multiplies by 1/6; another
        // order, or a division, could round differently and break the exact comparison.
        ASSERT_EQ(out[i], (1.0f / 6.0f) * sum) << i;
    }
}

TEST(AudioConverterBuffer, ThreeChannelsInterpolateLinearlyAndHoldTheLastFrame) {
    // Channels sum to 3 × frame index, so the mix is the index itself.
    std::vector<std::vector<float>> channels(3, std::vector<float>(10));
    for (std::size_t i = 0; i < 10; ++i) {
        channels[0][i] = float(i) * 2;
        channels[1][i] = float(i);
        channels[2][i] = 0;
    }
    const std::vector<float> mono{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Ten frames at 2.5 frames a step give four outputs, at positions 0, 2.5, 5 and 7.5. The
    // averaging path accepts rates as low as these, although resample refuses anything below 1000
    // Hz.
    AudioConverter down(10.0);  // 25 Hz → 10 Hz: ratio 2.5
    EXPECT_EQ(down.resampleBuffer(*harness::planarBuffer(25, channels)), (std::vector<float>{0, 2.5f, 5, 7.5f}));
    AudioConverter up(16.0);  // 8 Hz → 16 Hz: positions 0, 0.5, …, 9, 9.5; the last two hold frame 9
    const std::vector<float> out = up.resampleBuffer(*harness::planarBuffer(8, channels));
    ASSERT_EQ(out.size(), 20u);
    for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(out[i], float(i) / 2) << i;
    EXPECT_EQ(out[18], 9.0f);
    EXPECT_EQ(out[19], 9.0f);
    AudioConverter same(25.0);
    EXPECT_EQ(same.resampleBuffer(*harness::planarBuffer(25, channels)), mono);
}

TEST(AudioConverterBuffer, ThreeChannelsNeedFloatPlanes) {
    // Interleaved samples share one block, so there is no separate plane per channel for the
    // averaging path to read. The frame length is set so that the buffer does not count as empty.
    auto interleaved = PcmBuffer::make(*AudioFormat::make(CommonFormat::pcmFloat32, 48000, 3, true), 10);
    interleaved->setFrameLength(10);
    AudioConverter converter;
    try {
        converter.resampleBuffer(*interleaved);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateBuffer);
        EXPECT_STREQ(error.what(), "Failed to create conversion buffer");
    }
}

TEST(AudioConverterBuffer, DebugLinesName) {
    auto sink = platform::MemoryLogSink::install();
    // The second argument turns the debug lines on. Six channels produce the manual resampling
    // line and one channel the conversion line, so the two calls cover both paths.
    AudioConverter converter(16000.0, true);
    converter.resampleBuffer(
        *harness::planarBuffer(48000, std::vector<std::vector<float>>(6, std::vector<float>(480, 0.1f))));
    converter.resampleBuffer(*harness::planarBuffer(32000, {std::vector<float>(3200, 0.1f)}));
    std::vector<std::string> messages;
    for (const auto& r : sink->records()) {
        if (r.category == "AudioConverter") messages.push_back(r.message);
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz");
    // Only the beginning is compared, which leaves the reported output count free to vary with the
    // filter's edges.
    EXPECT_EQ(messages[1].rfind("Audio conversion: 3200 samples → ", 0), 0u) << messages[1];
    platform::installLogSink(nullptr);
}

class AudioConverterFile : public fixtures::TempFolder {};

TEST_F(AudioConverterFile, ReadsTheFirstChannelOfAFileAtTheTargetRate) {
    const std::vector<float> left = oneAndTenKilohertz(48000);
    const std::vector<float> right(48000, -0.5f);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved.push_back(left[i] / 2);  // keep the sum of both tones within 16 bits
        interleaved.push_back(right[i]);
    }
    fixtures::writeFile(dir / "stereo.wav", fixtures::pcm16Wav(48000, 2, fixtures::toPcm16(interleaved)));
    const std::vector<float> out = AudioConverter(16000.0).resampleAudioFile(dir / "stereo.wav");
    EXPECT_NEAR(double(out.size()), 16000.0, 2.0);
    // Halving the left channel before writing brings the 1 kHz tone from 0.4 down to 0.2. Rounding
    // to 16 bits adds an error of about 3e-5, far below the limit of 2e-3.
    const std::vector<float> expected = harness::sine(1000, 16000, out.size(), 0.2);
    double worst = 0;
    for (std::size_t i = 500; i + 500 < out.size(); ++i)
        worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
    EXPECT_LT(worst, 2e-3);
}

TEST_F(AudioConverterFile, AFileAtTheTargetRateIsReadAsIs) {
    // Samples are divided by 32768, so -32768 becomes exactly -1 while 32767 stays just below 1.
    // With equal rates no filter runs, and the comparison can be exact.
    const std::vector<int16_t> pcm{0, 16384, -32768, 32767, 1};
    fixtures::writeFile(dir / "m.wav", fixtures::pcm16Wav(8000, 1, pcm));
    const std::vector<float> out = AudioConverter(8000.0).resampleAudioFile(dir / "m.wav");
    ASSERT_EQ(out.size(), pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) EXPECT_EQ(out[i], float(pcm[i]) / 32768.0f);
}

TEST_F(AudioConverterFile, UnreadableFilesFailWithTheReadersError) {
    fixtures::writeFile(dir / "bad.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    AudioConverter converter;
    EXPECT_THROW(converter.resampleAudioFile(dir / "bad.wav"), platform::AudioFileError);
    EXPECT_THROW(converter.resampleAudioFile(dir / "missing.wav"), platform::AudioFileError);
}

// The first samples of a file, read alone, are those of the whole file, bit for bit: at every rate
// ratio, through either converter path, for counts around the end of the file.
TEST_F(AudioConverterFile, APrefixIsTheWholeConversionCut) {
    const std::vector<float> left = oneAndTenKilohertz(3 * 44100);
    std::vector<int16_t> stereo;
    for (const float sample : fixtures::toPcm16(left)) {
        stereo.push_back(sample);
        // The second channel is the first one inverted and halved, so mixing it in would change
        // the result.
        stereo.push_back(static_cast<int16_t>(-sample / 2));
    }
    fixtures::writeFile(dir / "stereo.wav", fixtures::pcm16Wav(44100, 2, stereo));
    fixtures::writeFile(dir / "mono.wav", fixtures::pcm16Wav(48000, 1, fixtures::toPcm16(oneAndTenKilohertz(70000))));
    testsupport::writeSlowRateWav(dir / "slow.wav", 10 * testsupport::slowWavRate);
    const struct {
        const char* name;
        double target;
        double seconds;
    } files[] = {
        {"stereo.wav", 24000, 3.0},            // 44.1 kHz → 24 kHz, the first channel
        {"mono.wav", 16000, 70000.0 / 48000},  // 48 kHz → 16 kHz
        {"mono.wav", 48000, 70000.0 / 48000},  // as it is
        {"slow.wav", 24000, 10.0},             // 1 kHz, 8-bit → 24 kHz
        {"slow.wav", 22050, 10.0},             // a ratio that is no whole number
    };
    for (const auto& file : files) {
        const AudioConverter converter(file.target);
        const std::vector<float> whole = converter.resampleAudioFile(dir / file.name);
        // The counts below reach 4097 and whole.size() - 1, so the whole has to be comfortably
        // longer; the shortest, 70000 frames from 48 to 16 kHz, gives about 23333.
        ASSERT_GT(whole.size(), 20'000u) << file.name;
        // Zero still opens the file and reports its length. A count beyond the end, up to
        // SIZE_MAX, yields the whole conversion, so the count must not be used to size a buffer or
        // be multiplied without care for overflow.
        for (const std::size_t count :
             {std::size_t{0}, std::size_t{1}, std::size_t{4097}, whole.size() - 1, whole.size(), SIZE_MAX}) {
            SCOPED_TRACE(std::string(file.name) + " at " + std::to_string(file.target) + ", " + std::to_string(count) +
                         " samples");
            const auto prefix = converter.resampleAudioFilePrefix(dir / file.name, count);
            ASSERT_EQ(prefix.samples.size(), std::min(count, whole.size()));
            EXPECT_TRUE(std::equal(prefix.samples.begin(), prefix.samples.end(), whole.begin()));
            // The duration is that of the whole file, whatever the count, so a caller can learn
            // the full length from a short read.
            EXPECT_DOUBLE_EQ(prefix.fileSeconds, file.seconds);
        }
    }
    // A longer recording of the same sound begins with the same samples: what the converter gives
    // does not wait on how much more there is.
    testsupport::writeSlowRateWav(dir / "six.wav", 6 * testsupport::slowWavRate);
    // 120,000 samples at 24 kHz are five seconds, which both the ten-second and the six-second
    // file can supply in full.
    const AudioConverter converter(24000.0);
    EXPECT_EQ(converter.resampleAudioFilePrefix(dir / "slow.wav", 120'000).samples,
              converter.resampleAudioFilePrefix(dir / "six.wav", 120'000).samples);
    // The errors of a whole read.
    EXPECT_THROW(converter.resampleAudioFilePrefix(dir / "missing.wav", 10), platform::AudioFileError);
    // The file itself is readable, unlike the missing one; it is the rate of 1 Hz that the
    // converter refuses, hence the different error type.
    fixtures::writeFile(dir / "one-hertz.wav", fixtures::pcm16Wav(1, 1, std::vector<int16_t>(100, 1)));
    EXPECT_THROW(converter.resampleAudioFilePrefix(dir / "one-hertz.wav", 10), AudioConverterError);
}

// Four megabytes at 1 kHz claim 4,000 s, 96 million samples at 24 kHz: their first five seconds
// cost what five seconds cost.
TEST_F(AudioConverterFile, APrefixOfAFileClaimingHoursCostsOnlyItsSamples) {
    const auto hours = testsupport::writeSlowRateWav(dir / "hours.wav", testsupport::slowWavLongFrames);
    const auto six = testsupport::writeSlowRateWav(dir / "six.wav", 6 * testsupport::slowWavRate);
    const AudioConverter converter(24000.0);
    // The expected samples come from the six-second file and are computed before the child starts,
    // so their cost is not counted against the child's limit.
    const std::vector<float> expected = converter.resampleAudioFilePrefix(six, 120'000).samples;
    const auto outcome = testsupport::runInChild(
        [&] {
            const auto prefix = converter.resampleAudioFilePrefix(hours, 120'000);
            // The child reports by exit code, 0 for a match. Converting the whole file would take
            // 96 million floats, 384 MB, against an allowed growth of 32 MiB.
            return prefix.samples == expected && prefix.fileSeconds == 4000.0 ? 0 : 1;
        },
        {.residentGrowthBytes = int64_t{32} << 20, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// Resident bytes at the peak since the last reset, and the reset, from /proc/self.
int64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line gives the figure in kB after its label; stoll skips the blanks before the number
    // and stops at the unit. Without such a line the result is -1.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}
// On Linux, writing 5 to clear_refs sets the recorded peak back to the present resident size.
bool resetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Small files whose headers claim absurd rates or channel counts: each converts or fails, and
// neither the converter nor the source factory sizes a buffer from the claim.
TEST_F(AudioConverterFile, HostileHeadersConvertOrFailWithinASmallMemoryBound) {
    const auto silence = [](uint32_t rate, uint16_t channels, std::size_t frames) {
        return fixtures::pcm16Wav(rate, channels, std::vector<int16_t>(frames * channels, 100));
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool converts;
    };
    // The cases sit on both sides of the limits: 999 against 1000 Hz, and 65 against 64 channels.
    // Each file that converts lasts 0.2 s, for example 153,600 frames at 768 kHz, so one expected
    // length fits them all.
    const std::vector<Case> cases = {
        {"huge-rate.wav", silence(2'147'483'647, 1, 16'000), false},
        {"one-hertz.wav", silence(1, 1, 100), false},
        {"999-hertz.wav", silence(999, 1, 100), false},
        {"1024-channels.wav", silence(48'000, 1024, 16), false},
        {"65-channels.wav", silence(48'000, 65, 16), false},
        {"1000-hertz.wav", silence(1000, 1, 200), true},
        {"768-kilohertz.wav", silence(768'000, 1, 153'600), true},
        {"64-channels.wav", silence(96'000, 64, 19'200), true},
    };
    ASSERT_TRUE(resetPeakResident()) << "this kernel cannot reset the peak resident size";
    constexpr int64_t bound = 48 << 20;
    for (const auto& c : cases) {
        fixtures::writeFile(dir / c.name, c.bytes);
        const auto within = [&](const char* who, const std::function<void()>& run) {
            // Right after the reset the peak equals the present size, so the later difference is
            // what this run alone added. Without it, an earlier and larger peak would hide the
            // growth.
            resetPeakResident();
            const int64_t before = peakResidentBytes();
            if (c.converts) {
                EXPECT_NO_THROW(run()) << who << " " << c.name;
            } else {
                try {
                    run();
                    ADD_FAILURE() << who << " accepted " << c.name;
                } catch (const std::exception& error) {
                    // The converter and the factory may throw different types, so the shared
                    // wording is checked instead. It also tells a refusal of the format from an
                    // unrelated failure.
                    EXPECT_NE(std::string(error.what()).find("Unsupported audio format"), std::string::npos)
                        << who << " " << c.name << ": " << error.what();
                }
            }
            EXPECT_LT(peakResidentBytes() - before, bound) << who << " " << c.name;
        };
        within("converter", [&] { AudioConverter(16000.0).resampleAudioFile(dir / c.name); });
        within("factory", [&] {
            auto made = vocalith::AudioSourceFactory().makeDiskBackedSource(dir / c.name, 16000);
            // Reached only for files that convert: 0.2 s at 16 kHz is 3200 samples. A refused file
            // has already thrown in the line above, so there is no source to clean up.
            EXPECT_NEAR(double(made.source.sampleCount()), 16000.0 * 0.2, 2.0) << c.name;
            made.source.cleanup();
        });
        // Holds for both outcomes: a converted source has removed its file in cleanup, and a
        // refused one must not leave a partial file behind.
        EXPECT_TRUE(temporaryFiles().empty()) << c.name;
    }
}

TEST(AudioConverterErrors, MessagesAndUnsupportedTargets) {
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed("boom").what(), "Audio conversion failed: boom");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::sampleBufferFormatMissing().what(),
                 "Sample buffer is missing a valid audio format description.");
    EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");

    // An int16 target is accepted by the constructor and fails only when a buffer is converted. A
    // rate of zero or NaN, by contrast, is refused at construction with invalid_argument.
    AudioConverter toInt16(AudioFormat::make(CommonFormat::pcmInt16, 16000, 1, false));
    try {
        toInt16.resampleBuffer(*harness::planarBuffer(48000, {std::vector<float>(100, 0.0f)}));
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateConverter);
    }
    EXPECT_THROW(AudioConverter(0.0), std::invalid_argument);
    EXPECT_THROW(AudioConverter(std::nan("")), std::invalid_argument);
}

}  // namespace

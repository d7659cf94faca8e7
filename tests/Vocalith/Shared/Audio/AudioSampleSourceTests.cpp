/*
 * Tests the audio sample sources, the WAV layout parser and the factory that picks between reading
 * a WAV in place and converting it to a temporary file of raw floats. One table of copy requests,
 * run by expectCopies, holds the sources to the same rule: write the samples that exist and leave
 * the other places alone. Factory tests work in their own folder with TMPDIR inside it, so
 * leftovers show up in temporaryFiles. Tests that might hang or die from a signal run the risky
 * part in a child process.
 */
#include "AudioFixtures.hpp"
#include "Vocalith/Shared/Audio/AudioSampleSource.hpp"
#include "Vocalith/Shared/Audio/AudioSourceFactory.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/harness/Signals.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using fixtures::WavChunk;
using vocalith::AudioSourceError;
using vocalith::AudioSourceFactory;
using vocalith::DiskBackedAudioSampleSource;
using vocalith::PcmWavLayout;

// Marks places that copySamples must not write. It lies outside full scale, so it cannot be
// mistaken for a sample.
constexpr float untouched = -99.0f;

// One copy request on a 100-sample source whose sample i is `value(i)`.
struct CopyCase {
    int64_t offset;
    // May be zero or negative; nothing is copied then.
    int64_t count;
    // Destination index → source index, for the places that receive a sample.
    int64_t firstDestination;
    // How many consecutive places are filled, starting at firstDestination.
    int64_t copied;
};

// A negative offset shifts the destination: {−5, 10, 5, 5} leaves places 0 to 4 alone and puts
// samples 0 to 4 in places 5 to 9. {−3, 200, 3, 100} puts the whole source in places 3 to 102. The
// two extreme rows catch arithmetic that overflows, such as 99 + INT64_MAX or the negation of
// INT64_MIN.
const CopyCase copyCases[] = {
    {0, 10, 0, 10},  {95, 10, 0, 5},    {100, 10, 0, 0}, {250, 10, 0, 0}, {-5, 10, 5, 5},       {-20, 10, 0, 0},
    {-10, 10, 0, 0}, {-3, 200, 3, 100}, {40, 0, 0, 0},   {40, -7, 0, 0},  {INT64_MIN, 5, 0, 0}, {99, INT64_MAX, 0, 1},
};

// Needs a source of exactly 100 samples, as the table is worked out for that length. value maps a
// source index to the expected sample.
void expectCopies(const vocalith::AudioSampleSource& source, const std::function<float(int64_t)>& value) {
    ASSERT_EQ(source.sampleCount(), 100);
    for (const auto& c : copyCases) {
        // Keeps the buffer small for a count of INT64_MAX. 300 places are enough, since no row
        // writes beyond place 102.
        const int64_t places = std::clamp<int64_t>(c.count, 0, 300);
        // Four places past the request catch a write beyond count, and give zero and negative
        // counts something to check.
        std::vector<float> into(std::size_t(places) + 4, untouched);
        source.copySamples(into.data(), c.offset, c.count);
        for (int64_t k = 0; k < int64_t(into.size()); ++k) {
            const bool receives = k >= c.firstDestination && k < c.firstDestination + c.copied;
            // Place k holds sample offset + k; the sum is formed only for places that receive one,
            // so the extreme offsets do no harm here.
            const float expected = receives ? value(c.offset + k) : untouched;
            ASSERT_EQ(into[std::size_t(k)], expected) << "offset " << c.offset << " count " << c.count << " at " << k;
        }
    }
}

TEST(ArrayAudioSampleSourceCopy, CopiesWhatExistsToTheMatchingPlaces) {
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) samples[std::size_t(i)] = float(i) + 0.5f;
    expectCopies(vocalith::ArrayAudioSampleSource(samples), [](int64_t i) { return float(i) + 0.5f; });
    std::vector<float> into(4, untouched);
    // An empty source has nothing to give, so the places keep their marks and are not zeroed.
    vocalith::ArrayAudioSampleSource({}).copySamples(into.data(), 0, 4);
    EXPECT_EQ(into, std::vector<float>(4, untouched));
}

TEST(SpanAudioSampleSourceCopy, ReadsTheCallersSamplesWhereTheyLie) {
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) samples[std::size_t(i)] = float(i) + 0.5f;
    // The source refers to the vector's storage, so samples must outlive it and must not be
    // reallocated. Writing one element in place, as below, is fine.
    const vocalith::SpanAudioSampleSource source(samples);
    expectCopies(source, [](int64_t i) { return float(i) + 0.5f; });
    // No copy of its own: what the caller's array holds is what it reads.
    samples[7] = 42.0f;
    float seventh = untouched;
    source.copySamples(&seventh, 7, 1);
    EXPECT_EQ(seventh, 42.0f);
    std::vector<float> into(4, untouched);
    vocalith::SpanAudioSampleSource({}).copySamples(into.data(), 0, 4);
    EXPECT_EQ(into, std::vector<float>(4, untouched));
}

// The places that receive a sample get it as a recording holds it; the places past the samples
// keep even a value beyond full scale.
TEST(RecordableAudioSampleSourceCopy, GivesWhatExistsAsARecordingHoldsIt) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) {
        const float kept = float(i) / 100 - 0.5f;
        // Five kinds of sample take turns: NaN and minus infinity must come out as 0, 7.0 as 1,
        // −1e30 as −1, and values within full scale unchanged.
        samples[std::size_t(i)] = i % 5 == 0 ? nan : i % 5 == 1 ? -inf : i % 5 == 2 ? 7.0f : i % 5 == 3 ? -1e30f : kept;
    }
    const vocalith::RecordableAudioSampleSource source(std::make_shared<vocalith::ArrayAudioSampleSource>(samples));
    expectCopies(source, [](int64_t i) {
        return i % 5 == 0 || i % 5 == 1 ? 0.0f : i % 5 == 2 ? 1.0f : i % 5 == 3 ? -1.0f : float(i) / 100 - 0.5f;
    });
}

// ---- WAV layout

std::vector<uint8_t> monoWav(std::vector<WavChunk> extra = {}, std::size_t samples = 4) {
    // Extra chunks go between fmt and data and so move the data offset. Without extras it is 12 +
    // 24 + 8 = 44: the RIFF header, the fmt chunk and the data chunk's header.
    std::vector<WavChunk> chunks{fixtures::fmtChunk(1, 1, 16000, 16)};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back(fixtures::pcm16Data(std::vector<int16_t>(samples, 7)));
    return fixtures::riff(chunks);
}

// Extends the 16-byte fmt body to the 40 bytes of the extensible form: 16 + 2 + 2 + 4 + 2 + 14.
// The body keeps that length even when declaredSize says otherwise.
WavChunk extensibleFmt(uint16_t subFormat, uint32_t declaredSize = 40) {
    WavChunk fmt = fixtures::fmtChunk(0xFFFE, 1, 16000, 16);
    fixtures::putU16(fmt.body, 22);  // extension size
    fixtures::putU16(fmt.body, 16);  // valid bits
    fixtures::putU32(fmt.body, 4);   // channel mask
    fixtures::putU16(fmt.body, subFormat);
    // Fills up the 16-byte sub-format identifier that begins with the tag. The PCM case is
    // accepted with these bytes, so the tag alone decides.
    for (int i = 0; i < 14; ++i) fmt.body.push_back(uint8_t(i));
    fmt.declaredSize = declaredSize;
    return fmt;
}

// Takes each header through parse and compares the whole result: data offset and sample count, or
// no layout at all.
TEST(PcmWavLayoutParse, AcceptsOnlyMono16BitPcmAtTheRate) {
    const auto data = fixtures::pcm16Data({1, 2, 3});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<PcmWavLayout> layout;
    };
    // The data chunk claims 1,000,000 bytes but 1000 follow, so the layout must count the 500
    // samples that are there.
    std::vector<uint8_t> truncated = fixtures::riff(
        {fixtures::fmtChunk(1, 1, 16000, 16), WavChunk{"data", std::vector<uint8_t>(1000, 0), 1'000'000}});
    std::vector<uint8_t> notWave = monoWav();
    const std::vector<uint8_t> plain = monoWav();
    // Byte 8 is the first letter of "WAVE"; the rest of the file stays valid, so only the form
    // type can cause the refusal.
    notWave[8] = 'X';
    // The extensible data starts at 12 + 48 + 8 = 68. The LIST chunk takes 8 + 5 + 1 pad byte =
    // 14, which moves 44 to 58. A declared 39 bytes, padded, still leads to the same data chunk,
    // so the short length itself causes the refusal. In the last row, 30 bytes end 10 bytes into
    // the fmt body.
    const std::vector<Case> cases = {
        {"plain", monoWav(), PcmWavLayout{44, 4}},
        {"other rate", fixtures::riff({fixtures::fmtChunk(1, 1, 8000, 16), data}), std::nullopt},
        {"stereo", fixtures::riff({fixtures::fmtChunk(1, 2, 16000, 16), data}), std::nullopt},
        {"24-bit", fixtures::riff({fixtures::fmtChunk(1, 1, 16000, 24), data}), std::nullopt},
        {"float", fixtures::riff({fixtures::fmtChunk(3, 1, 16000, 16), data}), std::nullopt},
        {"data before fmt", fixtures::riff({data, fixtures::fmtChunk(1, 1, 16000, 16)}), std::nullopt},
        {"no fmt", fixtures::riff({data}), std::nullopt},
        {"no data", fixtures::riff({fixtures::fmtChunk(1, 1, 16000, 16)}), std::nullopt},
        {"extensible PCM", fixtures::riff({extensibleFmt(1), data}), PcmWavLayout{68, 3}},
        {"extensible float", fixtures::riff({extensibleFmt(3), data}), std::nullopt},
        {"extensible too short", fixtures::riff({extensibleFmt(1, 39), data}), std::nullopt},
        {"odd LIST chunk", monoWav({WavChunk{"LIST", {1, 2, 3, 4, 5}}}), PcmWavLayout{58, 4}},
        {"truncated data", truncated, PcmWavLayout{44, 500}},
        {"later fmt decides",
         fixtures::riff({fixtures::fmtChunk(1, 1, 16000, 16), fixtures::fmtChunk(1, 2, 16000, 16), data}),
         std::nullopt},
        {"not WAVE", notWave, std::nullopt},
        {"too short", std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, std::nullopt},
        {"header only", std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '},
         std::nullopt},
        {"fmt body cut", std::vector<uint8_t>(plain.begin(), plain.begin() + 30), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PcmWavLayout::parse(c.bytes, 16000), c.layout) << c.name;
}

// ---- Factory

// "vocalith-streaming-" + an upper-case version-4 UUID + ".raw".
bool isTemporaryName(const std::string& name) {
    const std::string prefix = "vocalith-streaming-", suffix = ".raw";
    // The length is checked first, which makes the fixed positions used below valid.
    if (name.size() != prefix.size() + 36 + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.substr(name.size() - 4) != suffix) {
        return false;
    }
    const std::string uuid = name.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // The dashes split the UUID into groups of 8, 4, 4, 4 and 12. The test works both ways: a
        // dash elsewhere is refused too.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (uuid[i] == '-')) return false;
        if (!dash && !std::isdigit(static_cast<unsigned char>(uuid[i])) && !(uuid[i] >= 'A' && uuid[i] <= 'F'))
            return false;
    }
    // Position 14 holds the version digit and position 19 the variant, whose two leading bits are
    // 10 and so allow 8, 9, A and B.
    return uuid[14] == '4' && std::string("89AB").find(uuid[19]) != std::string::npos;
}

// Gives the factory tests the temporary folder under a suite name of their own.
class AudioSourceFactoryTest : public fixtures::TempFolder {};

TEST_F(AudioSourceFactoryTest, Mono16BitWavAtTheTargetRateIsReadInPlace) {
    std::vector<int16_t> pcm(100);
    // A ramp from −15000 to 14700 makes neighbouring samples differ, so a shift by one shows. The
    // two ends of the 16-bit range then replace the first two values.
    for (int i = 0; i < 100; ++i) pcm[std::size_t(i)] = int16_t(i * 300 - 15000);
    pcm[0] = -32768;
    pcm[1] = 32767;
    // The second name shows that the extension's case does not matter.
    for (const char* name : {"speech.wav", "SPEECH.WAV"}) {
        fixtures::writeFile(dir / name, fixtures::pcm16Wav(16000, 1, pcm));
        auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(dir / name, 16000);
        EXPECT_GE(loadDuration, 0.0);
        EXPECT_FALSE(source.temporaryFileURL());
        // The samples stay 16-bit and start at byte 44, right after the plain header.
        EXPECT_EQ(source.encoding(), DiskBackedAudioSampleSource::Encoding::pcm16(44));
        EXPECT_TRUE(temporaryFiles().empty());
        std::vector<float> all(100);
        source.copySamples(all.data(), 0, 100);
        EXPECT_EQ(all[0], -1.0f);
        // The divisor is 32768, so −32768 maps to exactly −1 and 32767 falls just short of 1.
        EXPECT_EQ(all[1], 32767 / 32768.0f);
        expectCopies(source, [&](int64_t i) { return float(pcm[std::size_t(i)]) / 32768.0f; });
        source.cleanup();
        // cleanup removes temporary files, and the user's own file must survive it.
        EXPECT_TRUE(fs::exists(dir / name));
    }
}

TEST_F(AudioSourceFactoryTest, OtherFilesAreConvertedToARawTemporaryFile) {
    std::vector<float> tone = harness::sine(440, 16000, 16000, 0.5);
    std::vector<int16_t> stereo;
    // Each 16-bit value passes through float and back unchanged, as float holds such integers
    // exactly.
    for (float x : fixtures::toPcm16(tone)) {
        stereo.push_back(x);
        // A constant second channel makes a wrong channel or a mixdown stand out: half of −20000 /
        // 32768 alone shifts the result by about 0.3.
        stereo.push_back(int16_t(-20000));
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t rate;
        int64_t expectedCount;
    };
    // The first row would be read in place at 16000, but asking for 8000 forces a conversion and
    // halves the 16,000 samples.
    const std::vector<Case> cases = {
        {"lower-rate.wav", fixtures::pcm16Wav(16000, 1, fixtures::toPcm16(tone)), 8000, 8000},
        {"stereo.wav", fixtures::pcm16Wav(16000, 2, stereo), 16000, 16000},
        {"stereo.bin", fixtures::pcm16Wav(16000, 2, stereo), 16000, 16000},
        // The audio-file library refuses these; the factory reads their samples itself.
        {"data-first.wav",
         fixtures::riff({fixtures::pcm16Data(fixtures::toPcm16(tone)), fixtures::fmtChunk(1, 1, 16000, 16)}), 16000,
         16000},
        {"data-first-stereo.wav", fixtures::riff({fixtures::pcm16Data(stereo), fixtures::fmtChunk(1, 2, 16000, 16)}),
         8000, 8000},
    };
    for (const auto& c : cases) {
        fixtures::writeFile(dir / c.name, c.bytes);
        auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(dir / c.name, c.rate);
        EXPECT_EQ(source.encoding(), DiskBackedAudioSampleSource::Encoding::float32());
        ASSERT_TRUE(source.temporaryFileURL());
        const fs::path raw = *source.temporaryFileURL();
        // The file goes where TMPDIR points, which ties this check to the fixture's setup.
        EXPECT_EQ(raw.parent_path(), tmp);
        EXPECT_TRUE(isTemporaryName(raw.filename().string())) << raw;
        // Four bytes per float and nothing more: the raw file has no header.
        EXPECT_EQ(int64_t(fs::file_size(raw)), 4 * source.sampleCount());
        // A rate conversion may round the length, hence the leeway of two samples.
        EXPECT_NEAR(double(source.sampleCount()), double(c.expectedCount), 2.0) << c.name;
        // The first channel only: the tone, never the constant second channel.
        std::vector<float> samples(std::size_t(source.sampleCount()));
        source.copySamples(samples.data(), 0, source.sampleCount());
        // The expected tone is made at the target rate, so a resampled result is compared with a
        // tone that never was resampled.
        const std::vector<float> expected = harness::sine(440, double(c.rate), samples.size(), 0.5);
        // Leaves out 200 samples at each end, where a rate conversion lacks neighbours on one
        // side.
        for (std::size_t i = 200; i + 200 < samples.size(); ++i)
            ASSERT_NEAR(samples[i], expected[i], 2e-3) << c.name << " " << i;
        source.cleanup();
        EXPECT_FALSE(fs::exists(raw));
        source.cleanup();  // a missing file is ignored
    }
}

TEST_F(AudioSourceFactoryTest, FailuresReportProcessingFailedAndLeaveNoTemporaryFile) {
    // Has to be in place before the first failure, or the record looked for at the end would be
    // lost.
    auto sink = platform::MemoryLogSink::install();
    fixtures::writeFile(dir / "stereo.wav", fixtures::pcm16Wav(16000, 2, std::vector<int16_t>(64, 1)));
    fixtures::writeFile(dir / "noise.txt", std::vector<uint8_t>(64, 'x'));
    struct Case {
        fs::path path;
        int64_t rate;
        std::string messageStart;
    };
    // Three ways to fail: a readable file with an impossible target rate, bytes that are no audio,
    // and a path that does not exist.
    const std::vector<Case> cases = {
        {dir / "stereo.wav", 0, "Processing failed: Unsupported audio format 2 ch, "},
        {dir / "noise.txt", 16000, "Processing failed: The audio file"},
        {dir / "missing.wav", 16000, "Processing failed: The file"},
    };
    for (const auto& c : cases) {
        try {
            AudioSourceFactory().makeDiskBackedSource(c.path, c.rate);
            FAIL() << c.path;
        } catch (const AudioSourceError& error) {
            // rfind with position 0 matches only at the start, so this tests for a prefix; the
            // rest of the message may vary.
            EXPECT_EQ(std::string(error.what()).rfind(c.messageStart, 0), 0u) << error.what();
            EXPECT_EQ(error.what(), "Processing failed: " + error.as<AudioSourceError::ProcessingFailed>()->reason);
        }
        EXPECT_TRUE(temporaryFiles().empty()) << c.path;
    }
    // Other records may be logged too, so one match anywhere is enough.
    bool loggedFailure = false;
    for (const auto& r : sink->records()) {
        loggedFailure |= r.category == "AudioSourceFactory" && r.type == platform::LogType::error &&
                         r.message.rfind("Streaming audio source creation failed: The audio file", 0) == 0;
    }
    EXPECT_TRUE(loggedFailure);
    // Takes the sink out again, so that later tests do not log into it.
    platform::installLogSink(nullptr);
}

TEST_F(AudioSourceFactoryTest, AFifoOrFolderNamedAsAWavIsRefusedWithoutWaiting) {
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.wav");
    // The return value tells the parent what went wrong: 1 for an accepted path, 2 for another
    // message, 3 for a temporary file left behind.
    const auto outcome = testsupport::runInChild([&] {
        for (const char* name : {"pipe.wav", "folder.wav"}) {
            try {
                AudioSourceFactory().makeDiskBackedSource(dir / name, 16000);
                return 1;
            } catch (const AudioSourceError& error) {
                if (std::string(error.what()).rfind("Processing failed: The file", 0) != 0) return 2;
            }
            if (!temporaryFiles().empty()) return 3;
        }
        return 0;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST_F(AudioSourceFactoryTest, AFileThatShrinksYieldsFewerSamplesNotACrash) {
    std::vector<int16_t> pcm(50000, 1000);
    fixtures::writeFile(dir / "a.wav", fixtures::pcm16Wav(16000, 1, pcm));
    fixtures::writeFile(dir / "b.wav", fixtures::pcm16Wav(16000, 1, pcm));
    // Both kinds of source are covered: at 16000 the WAV itself is read, at 8000 a converted raw
    // file.
    auto inPlace = AudioSourceFactory().makeDiskBackedSource(dir / "a.wav", 16000).source;
    auto converted = AudioSourceFactory().makeDiskBackedSource(dir / "b.wav", 8000).source;
    // Leaves 100 samples in each file: 44 header bytes and 2 per sample here, 4 per sample in the
    // raw file.
    fs::resize_file(dir / "a.wav", 44 + 2 * 100);
    fs::resize_file(*converted.temporaryFileURL(), 4 * 100);
    for (const auto* source : {&inPlace, &converted}) {
        // sampleCount still reports the length from before the cut, so the buffer has places that
        // can no longer be filled.
        std::vector<float> into(std::size_t(source->sampleCount()), untouched);
        source->copySamples(into.data(), 0, source->sampleCount());
        // Sample 99 is the last one left. From 100 on the places must keep their marks, not turn
        // to zeros.
        EXPECT_NE(into[99], untouched);
        EXPECT_EQ(into[100], untouched);
        EXPECT_EQ(into.back(), untouched);
    }
    converted.cleanup();
}

TEST_F(AudioSourceFactoryTest, CopiesShareTheFileAfterCleanup) {
    std::vector<int16_t> pcm(1000, 16384);
    fixtures::writeFile(dir / "c.wav", fixtures::pcm16Wav(16000, 1, pcm));
    auto source = AudioSourceFactory().makeDiskBackedSource(dir / "c.wav", 8000).source;
    // Made before the cleanup, so both objects refer to the same temporary file.
    const DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    EXPECT_FALSE(fs::exists(*copy.temporaryFileURL()));
    std::vector<float> into(10, untouched);
    // About 500 samples exist at 8000 Hz; reading from 200 stays clear of the ends. The value is
    // 16384 / 32768 = 0.5.
    copy.copySamples(into.data(), 200, 10);
    for (float x : into) EXPECT_NEAR(x, 0.5f, 1e-3);  // still readable: the open file outlives its name
}

// A file cut short while its header is read: the factory fails or converts, the process lives.
// Run in a child, where a fault ends only the child.
TEST_F(AudioSourceFactoryTest, AFileTruncatedWhileItsHeaderIsReadIsNoCrash) {
    // A RIFF/WAVE header and then empty chunks (zero bytes) to walk through: 256 KB of headers.
    const uint8_t header[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // An empty chunk takes 8 bytes, so the zeros make 32,768 headers to walk, long enough for a
    // cut to fall in the middle.
    std::vector<uint8_t> bytes(sizeof header + (256 << 10), 0);
    std::copy(std::begin(header), std::end(header), bytes.begin());
    const fs::path path = dir / "shrinking.wav";
    fixtures::writeFile(path, bytes);
    // Output still buffered at the fork would be in both processes and might be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDERR_FILENO);  // one logged failure per attempt
        std::atomic<bool> stop = false;
        // Counts finished cuts and wakes the reader, which waits for a new one before each round.
        std::atomic<std::uint64_t> cuts{0};
        std::atomic<bool> ended = false;
        std::thread truncator([&] {
            const int fd = ::open(path.c_str(), O_WRONLY);
            while (!stop) {
                // Cuts the file to 16 bytes and grows it back. The regrown part reads as zeros, as
                // it did before, so the contents are the same after each pass.
                if (::ftruncate(fd, 16) != 0 || ::ftruncate(fd, off_t(bytes.size())) != 0) break;
                cuts.fetch_add(1);
                cuts.notify_all();
            }
            // Set before the count goes up, so a reader woken by that last step sees it and stops
            // waiting.
            ended = true;  // no more cuts: the rounds go on without waiting
            cuts.fetch_add(1);
            cuts.notify_all();
            ::close(fd);
        });
        // A count of reads, not a time: as many races on a loaded machine as on an idle one, each
        // after the file was cut again.
        std::uint64_t seen = 0;
        for (int round = 0; round < 300; ++round) {
            while (!ended && cuts.load() == seen) cuts.wait(seen);
            // Remembers the count this round starts from; the next round waits until it has
            // changed.
            seen = cuts.load();
            try {
                // A round may succeed, and then its temporary file is removed at once. An
                // AudioSourceError is just as good an outcome.
                AudioSourceFactory().makeDiskBackedSource(path, 16000).source.cleanup();
            } catch (const AudioSourceError&) {}
        }
        // Must come before join, or the truncator would go on and join would not return.
        stop = true;
        truncator.join();
        ::_exit(0);
    }
    int status = 0;
    // Waiting for this child by its id also collects it, so no zombie process stays behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A fault shows up as a signal and not as an exit code. If the message names signal 0, the
    // child exited with another status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// WAV headers come from user files: mutated and truncated ones must never make the layout point
// outside the bytes it was given.
TEST_F(AudioSourceFactoryTest, MutatedHeadersNeverReachOutsideTheData) {
    const std::vector<float> samples(64, 0.25f);
    const std::vector<uint8_t> valid = vocalith::AudioWAV::data(samples, 16000, false);
    // A fixed seed gives the same 20,000 headers in each run, so a failing i can be reproduced.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> bytes = valid;
        const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
        // The edits fall on bytes 0 to 60, the header and the first samples. They come before the
        // cut because they need the full length.
        for (int e = 0; e < edits; ++e) bytes[std::uniform_int_distribution<std::size_t>(0, 60)(rng)] = uint8_t(rng());
        // The new length runs from 0 to the full size, so empty input and files without a cut are
        // both possible.
        bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(rng));
        const auto layout = PcmWavLayout::parse(bytes, 16000);
        // Writing files is slow, so one round in 50 does it, 400 in total.
        if (i % 50 == 0) {
            // Read from a file through its chunk headers alone, the same layout comes out.
            const auto file = dir / "mutated.wav";
            fixtures::writeFile(file, bytes);
            const int fd = ::open(file.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(PcmWavLayout::read(fd, int64_t(bytes.size()), 16000), layout) << i;
            ::close(fd);
        }
        // A refusal is a correct answer to a damaged header; the limits below concern accepted
        // layouts.
        if (!layout) continue;
        // The RIFF header takes the first 12 bytes, so data cannot begin before them.
        ASSERT_GE(layout->dataOffset, 12);
        ASSERT_GE(layout->sampleCount, 0);
        // Two bytes per sample; the data may end exactly at the end of the bytes but not beyond.
        ASSERT_LE(layout->dataOffset + 2 * layout->sampleCount, int64_t(bytes.size()));
    }
}

}  // namespace

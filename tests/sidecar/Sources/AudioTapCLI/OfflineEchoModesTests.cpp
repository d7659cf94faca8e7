/*
 * Runs the offline echo modes on WAV files in a temporary folder and checks what each run leaves:
 * the returned status, the lines given to its two output callbacks, and the samples of the file it
 * writes. A test builds its inputs with writeWav or from raw header bytes, calls a mode with the
 * callbacks of a Captured, then reads the result back with readAll. Other tests call the parts
 * beneath the modes directly: loading one channel at a given rate, sizing replay chunks and
 * formatting the analysis report.
 */
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileWriter.hpp"
#include "sidecar/Sources/AudioTapCLI/OfflineEchoModes.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/WavFixtures.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using harness::TempFolder;
using Lines = std::vector<std::string>;

// Keeps the two streams apart, so a test can tell on which one a line came, but not how the
// streams interleaved. The callbacks from io() hold `this`, so the object must stay in place until
// the mode has returned.
struct Captured {
    Lines out, err;
    tandu::OfflineModeOutput io() {
        return {[this](std::string_view l) { out.emplace_back(l); },
                [this](std::string_view l) { err.emplace_back(l); }};
    }
};

// Takes one inner vector per channel. The writer is destroyed on return, before the caller can
// pass the path on, so no mode opens a file that is still being written.
fs::path writeWav(const fs::path& path, double rate, const std::vector<std::vector<float>>& channels) {
    const auto buffer = harness::planarBuffer(rate, channels);
    platform::AudioFileWriter writer(path, buffer->format());
    writer.write(*buffer);
    return path;
}

std::vector<float> readAll(const fs::path& path) {
    platform::AudioFile file(path);
    // The extra frame keeps the capacity above zero for a file without frames; the length of the
    // result comes from frameLength instead.
    auto buffer = platform::PcmBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()) + 1);
    file.read(*buffer, static_cast<std::uint32_t>(file.length()));
    const float* data = buffer->floatChannelData(0);
    return {data, data + buffer->frameLength()};
}

// gtest builds the fixture anew for each test, so files and captured lines do not carry over. The
// noise is 64000 samples, four seconds at 16 kHz.
class OfflineModes : public ::testing::Test {
protected:
    TempFolder folder_{"offline-echo"};
    Captured captured_;
    std::vector<float> noise_ = harness::whiteNoise(16000 * 4, 0.1, 11);
};

// With the same noise on both sides the microphone is nothing but bleed, so the gate switches
// once. The output is then checked in two parts: the raw microphone before the switch, and after
// it what aecCleanedSamples gives for the same files.
TEST_F(OfflineModes, GatedOnPureBleedSwitchesToCleanedAt1280Milliseconds) {
    const auto mic = writeWav(folder_ / "mic.wav", 16000, {noise_});
    const auto sys = writeWav(folder_ / "sys.wav", 16000, {noise_});
    const auto out = folder_ / "out.wav";
    ASSERT_EQ(tandu::runAECGated(mic, sys, out, std::nullopt, std::nullopt, captured_.io()), 0);
    EXPECT_EQ(captured_.out, Lines{out.string()});
    ASSERT_GE(captured_.err.size(), 2u);
    // Engaged time runs from the switch to the end: (4.0 - 1.28) / 4.0 = 0.68. The summary is next
    // to last because the line for the single transition follows it.
    EXPECT_EQ(captured_.err[captured_.err.size() - 2], "[aec-gated] engaged 68% of 4.0s; 1 transition(s)");
    EXPECT_EQ(captured_.err.back(), "[aec-gated]     1.28s \u2192 AEC");

    const auto cleaned = tandu::aecCleanedSamples(mic, sys, {});
    ASSERT_TRUE(cleaned);
    const std::vector<float> written = readAll(out);
    ASSERT_EQ(written.size(), 64000u);
    for (std::size_t i = 0; i < written.size(); ++i) {
        // 1.28 s at 16 kHz is sample 20480, the first one taken from the cleaned signal, at the
        // same index. Exact equality leaves no room for a crossfade, a shift between the two
        // signals or rounding in the file.
        const float expected = i < 20480 ? noise_[i] : (*cleaned)[i];
        ASSERT_EQ(written[i], expected) << i;
    }
}

// One second ends before the 1.28 s at which equal files switch, so no transition line follows the
// summary and the output equals the microphone.
TEST_F(OfflineModes, GatedThresholdsAndShortRecordings) {
    const auto mic = writeWav(folder_ / "mic.wav", 16000, {std::vector<float>(noise_.begin(), noise_.begin() + 16000)});
    const auto out = folder_ / "out.wav";
    ASSERT_EQ(tandu::runAECGated(mic, mic, out, std::nullopt, std::nullopt, captured_.io()), 0);
    EXPECT_EQ(captured_.err.back(), "[aec-gated] engaged 0% of 1.0s; 0 transition(s)");
    EXPECT_EQ(readAll(out), std::vector<float>(noise_.begin(), noise_.begin() + 16000));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Given thresholds must be finite, and engage must not be below disengage; equal values pass.
    // The order alone would not refuse infinity, since inf >= 0.1 and 0.3 >= -inf both hold, and
    // NaN makes every ordered comparison false. So each needs a check of its own.
    const struct {
        std::optional<float> engage, disengage;
        bool valid;
    } cases[] = {
        {0.1f, 0.2f, false}, {nan, 0.1f, false}, {0.3f, nan, false},         {inf, 0.1f, false},
        {0.3f, -inf, false}, {0.2f, 0.2f, true}, {std::nullopt, 0.9f, true}, {0.05f, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Captured run;
        const int status = tandu::runAECGated(mic, mic, out, c.engage, c.disengage, run.io());
        EXPECT_EQ(status, c.valid ? 0 : 1);
        if (!c.valid) {
            EXPECT_EQ(run.out, Lines{"FAIL: invalid thresholds"});
        }
    }
}

// The rows follow the mode from input to output: a file that cannot be opened, a microphone
// without frames, one of 100 samples (less than a 10 ms frame of 160), and an output refused for
// its folder or its extension.
TEST_F(OfflineModes, GatedFailures) {
    const auto mic = writeWav(folder_ / "mic.wav", 16000, {std::vector<float>(noise_.begin(), noise_.begin() + 8000)});
    const auto empty = folder_ / "empty.wav";
    folder_.write("empty.wav", sidecartest::floatWav(16000, 1, 0));
    const auto tiny = writeWav(folder_ / "tiny.wav", 16000, {std::vector<float>(100, 0.1f)});
    const struct {
        fs::path mic, sys, out;
        std::string line;
    } cases[] = {
        {folder_ / "missing.wav", mic, folder_ / "o.wav", "FAIL: AEC processing"},
        {mic, folder_ / "missing.wav", folder_ / "o.wav", "FAIL: AEC processing"},
        {empty, mic, folder_ / "o.wav", "FAIL: raw load"},
        {tiny, mic, folder_ / "o.wav", "FAIL: empty"},
        {mic, mic, folder_ / "no/such/folder/o.wav", "FAIL: write " + (folder_ / "no/such/folder/o.wav").string()},
        {mic, mic, folder_ / "o.unknown", "FAIL: write " + (folder_ / "o.unknown").string()},
        // A name's controls, invisible characters and backslashes are shown escaped.
        {mic, mic, folder_ / "n\x1B[2J\u200B\\o/o.wav",
         "FAIL: write " + folder_.path().string() + "/n\\x1B[2J\\xE2\\x80\\x8B\\x5Co/o.wav"},
    };
    for (const auto& c : cases) {
        Captured run;
        EXPECT_EQ(tandu::runAECGated(c.mic, c.sys, c.out, std::nullopt, std::nullopt, run.io()), 1) << c.line;
        // Comparing the whole list shows that the failure is the only line on this stream, with no
        // output path beside it.
        EXPECT_EQ(run.out, Lines{c.line});
    }
}

TEST_F(OfflineModes, AnalyzeCountsWindowsAndSharesOfPeaks) {
    const std::vector<float> det(noise_.begin(), noise_.begin() + 2048);
    const auto mic = writeWav(folder_ / "mic.wav", 2000, {det});
    // The 2048 samples are exactly one window, and a file set against itself correlates fully:
    // peak 1 at lag 0.
    ASSERT_EQ(tandu::runBleedGateAnalyze(mic, mic, captured_.io()), 0);
    ASSERT_EQ(captured_.out.size(), 6u);
    EXPECT_EQ(captured_.out[0],
              "windows=1  peak: mean=1.000 median=1.000 p10=1.000 p90=1.000 max=1.000  | median lag=0 samp (~0 ms)");
    EXPECT_EQ(captured_.out[1], "  peak >= 0.20 : 100% of windows");
    EXPECT_EQ(captured_.out[5], "  peak >= 0.60 : 100% of windows");

    // 4096 samples: windows at 0, 512, …, 2048; the system is independent noise.
    const auto longMic =
        writeWav(folder_ / "long.wav", 2000, {std::vector<float>(noise_.begin(), noise_.begin() + 4096)});
    // Starts at sample 8000, so it shares nothing with the first 4096. Its 5000 samples alone
    // would hold six windows, at 0 to 2560; the count of five comes from the shorter microphone.
    const auto other = writeWav(folder_ / "other.wav", 2000,
                                {std::vector<float>(noise_.begin() + 8000, noise_.begin() + 8000 + 5000)});
    Captured run;
    ASSERT_EQ(tandu::runBleedGateAnalyze(longMic, other, run.io()), 0);
    EXPECT_EQ(run.out[0].rfind("windows=5  peak: mean=0.", 0), 0u) << run.out[0];
    EXPECT_EQ(run.out[5], "  peak >= 0.60 :   0% of windows");
}

// 2047 samples are one short of a window. A load failure names both files, microphone first,
// whichever of them could not be read.
TEST_F(OfflineModes, AnalyzeFailures) {
    const auto shortFile = writeWav(folder_ / "short.wav", 2000, {std::vector<float>(2047, 0.1f)});
    const auto fine = writeWav(folder_ / "fine.wav", 2000, {std::vector<float>(4000, 0.1f)});
    const struct {
        fs::path mic, sys;
        std::string line;
    } cases[] = {
        {folder_ / "gone.wav", fine, "FAIL: could not load " + (folder_ / "gone.wav").string() + " / " + fine.string()},
        {fine, folder_.path(), "FAIL: could not load " + fine.string() + " / " + folder_.path().string()},
        {shortFile, fine, "FAIL: too short (2047 samples < 2048)"},
        {folder_ / "g\u2060\\one\x07.wav", folder_ / "\u202Egone.wav",
         "FAIL: could not load " + folder_.path().string() + "/g\\xE2\\x81\\xA0\\x5Cone\\x07.wav / " +
             folder_.path().string() + "/\\xE2\\x80\\xAEgone.wav"},
    };
    for (const auto& c : cases) {
        Captured run;
        EXPECT_EQ(tandu::runBleedGateAnalyze(c.mic, c.sys, run.io()), 1);
        EXPECT_EQ(run.out, Lines{c.line});
    }
}

// The system file lasts 0.5 s, the microphone 2 s. More than 16000 samples of output, over one
// second at 16 kHz, show that the mode goes on after the system audio has run out.
TEST_F(OfflineModes, ProcessWritesTheCleanedMicrophoneAlsoPastAShortSystemFile) {
    const auto mic = writeWav(folder_ / "mic.wav", 48000,
                              {harness::whiteNoise(48000 * 2, 0.1, 5), std::vector<float>(96000, 0.0f)});
    const auto sys = writeWav(folder_ / "sys.wav", 16000, {std::vector<float>(noise_.begin(), noise_.begin() + 8000)});
    const auto out = folder_ / "clean.wav";
    ASSERT_EQ(tandu::runAECProcess(mic, sys, out, captured_.io()), 0);
    EXPECT_EQ(captured_.out, Lines{out.string()});
    EXPECT_NE(
        std::find(captured_.err.begin(), captured_.err.end(), "[aec-process] mic 48000.0Hz/2ch, system 16000.0Hz/1ch"),
        captured_.err.end());
    const std::vector<float> written = readAll(out);
    // Whole 10 ms frames of two seconds, less what the resampler still holds.
    EXPECT_EQ(written.size() % 160, 0u);
    EXPECT_GT(written.size(), 16000u);
    // 32000 frames would be the full two seconds. The count may fall short by whole frames of 160,
    // and the expected text follows it: 31840 are 1.99 s, shown as 2.0, and 31040 are 1.94 s,
    // shown as 1.9.
    EXPECT_EQ(captured_.err.back(), "[aec-process] wrote " + std::to_string(written.size()) + " frames (" +
                                        (written.size() >= 31200 ? "2.0" : "1.9") + "s) \u2192 " + out.string());

    // The name is the caller's: its controls and invisible characters are shown escaped.
    const auto hostile = folder_ / "c\x1B]0;x\x07\u200D\\.wav";
    Captured run;
    ASSERT_EQ(tandu::runAECProcess(mic, sys, hostile, run.io()), 0);
    const std::string tail = "s) \u2192 " + folder_.path().string() + "/c\\x1B]0;x\\x07\\xE2\\x80\\x8D\\x5C.wav";
    // Checked first because a line shorter than the tail would make the subtraction below wrap and
    // substr throw.
    ASSERT_GE(run.err.back().size(), tail.size());
    EXPECT_EQ(run.err.back().substr(run.err.back().size() - tail.size()), tail);
}

// The inputs are altered at fixed offsets of the WAV header: 22 is the channel count, 24 the
// sample rate, 40 the size of the sample data. A zero rate or channel count must be refused, while
// a wrong size or a cut file must still be processed.
TEST_F(OfflineModes, ProcessFailuresAndHostileFiles) {
    const auto fine = writeWav(folder_ / "fine.wav", 16000, {std::vector<float>(1600, 0.1f)});
    std::string zeroRate = sidecartest::floatWav(16000, 1, 100);
    zeroRate.replace(24, 4, std::string(4, '\0'));
    std::string zeroChannels = sidecartest::floatWav(16000, 1, 100);
    zeroChannels.replace(22, 2, std::string(2, '\0'));
    std::string hugeLength = sidecartest::floatWav(16000, 1, 100);
    hugeLength.replace(40, 4, std::string("\xF0\xFF\xFF\xFF", 4));
    // 60 bytes leave 16 after a 44-byte header: four float samples where the header announces
    // 1000.
    const std::string truncated = sidecartest::floatWav(16000, 1, 1000).substr(0, 60);
    const auto fifo = folder_ / "fifo.wav";
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // does here. A mode that opened it like a regular file would hang instead of returning 1.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string name;
        std::string bytes;
        bool readable;
    } cases[] = {
        {"zero-rate.wav", zeroRate, false},         {"zero-channels.wav", zeroChannels, false},
        {"garbage.wav", "RIFF????WAVEjunk", false}, {"huge.wav", hugeLength, true},
        {"truncated.wav", truncated, true},
    };
    for (const auto& c : cases) {
        const auto path = folder_.write(c.name, c.bytes);
        Captured run;
        const int status = tandu::runAECProcess(path, fine, folder_ / "o.wav", run.io());
        if (!c.readable) {
            EXPECT_EQ(status, 1) << c.name;
            ASSERT_FALSE(run.err.empty());
            EXPECT_EQ(run.err.back().rfind("[aec-process] ERROR: ", 0), 0u) << run.err.back();
        } else {
            EXPECT_EQ(status, 0) << c.name;
        }
        Captured gated;
        const int gatedStatus =
            tandu::runAECGated(path, fine, folder_ / "g.wav", std::nullopt, std::nullopt, gated.io());
        // For a readable row the status is left open; the check on the output then asks that a
        // status of 1 and a line starting with FAIL go together.
        EXPECT_EQ(gatedStatus, c.readable ? gatedStatus : 1) << c.name;
        ASSERT_FALSE(gated.out.empty());
        EXPECT_EQ(gated.out[0].rfind("FAIL: ", 0) == 0, gatedStatus == 1) << c.name;
        Captured analyze;
        EXPECT_EQ(tandu::runBleedGateAnalyze(path, fine, analyze.io()), 1) << c.name;
    }
    for (const fs::path& mic : {fs::path(fifo), folder_ / "missing.wav", folder_.path()}) {
        Captured run;
        EXPECT_EQ(tandu::runAECProcess(mic, fine, folder_ / "o.wav", run.io()), 1) << mic;
        EXPECT_EQ(run.err.back().rfind("[aec-process] ERROR: ", 0), 0u);
        Captured analyze;
        EXPECT_EQ(tandu::runBleedGateAnalyze(mic, fine, analyze.io()), 1);
    }
    Captured unwritable;
    EXPECT_EQ(tandu::runAECProcess(fine, fine, folder_ / "none/o.wav", unwritable.io()), 1);
    EXPECT_EQ(unwritable.err.back().rfind("[aec-process] ERROR: ", 0), 0u);
}

// The error lines name files as a terminal may show them: what it would act on is escaped.
TEST_F(OfflineModes, AHostileFileNameIsEscapedInTheErrorLines) {
    const auto fine =
        writeWav(folder_ / "fine.wav", 16000, {std::vector<float>(noise_.begin(), noise_.begin() + 16000)});
    // ESC ] 0 ; x BEL is the terminal sequence that sets a window title, and U+202E reverses the
    // text after it. The shown form escapes byte by byte, so U+202E becomes its three UTF-8 bytes,
    // while the printable "]0;x" stays.
    const auto hostile = folder_ / "m\x1B]0;x\x07\u202Eb.wav";
    const std::string shown = (folder_ / "m\\x1B]0;x\\x07\\xE2\\x80\\xAEb.wav").string();
    // The name appears only in a message about the file, so the file must exist and have a header
    // that can be read; its 10 Hz rate then brings the message out.
    folder_.write(hostile.filename().string(), sidecartest::floatWav(10, 1, 400));
    Captured process;
    EXPECT_EQ(tandu::runAECProcess(hostile, fine, folder_ / "out.wav", process.io()), 1);
    ASSERT_FALSE(process.err.empty());
    EXPECT_EQ(process.err.back(),
              "[aec-process] ERROR: The audio file \"" + shown + "\" has a sample rate of 10.0 Hz, below 1000 Hz");
    // Here the file is on the system side, and the same message goes to the out stream behind
    // "FAIL: " instead of to err.
    Captured gated;
    EXPECT_EQ(tandu::runAECGated(fine, hostile, folder_ / "out.wav", std::nullopt, std::nullopt, gated.io()), 1);
    EXPECT_EQ(gated.out, Lines{"FAIL: The audio file \"" + shown + "\" has a sample rate of 10.0 Hz, below 1000 Hz"});
}

TEST_F(OfflineModes, RatesNoRecordingHasAreRefusedByEveryMode) {
    const auto fine =
        writeWav(folder_ / "fine.wav", 16000, {std::vector<float>(noise_.begin(), noise_.begin() + 16000)});
    // Both limits are inclusive: 1000 and 768000 are read, 999 and 768001 refused.
    const struct {
        std::uint32_t rate;
        std::uint32_t frames;
        std::string refusal;  // after the rate; none when the file is read
    } cases[] = {
        {1, 4000, "below 1000 Hz"},  // 16 kB once made a 395 MB output
        {10, 4000, "below 1000 Hz"},
        {999, 1500, "below 1000 Hz"},
        {1000, 3000, ""},  // 3 s: past the echo path's resampling delay, 6000 samples at 2 kHz
        {768000, 192000, ""},
        {768001, 4000, "above 768000 Hz"},
        {2000000000, 4000, "above 768000 Hz"},  // 16 kB once cost 1.9 GB and 24 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const bool readable = c.refusal.empty();
        const auto slow = folder_.write("slow.wav", sidecartest::floatWav(c.rate, 1, c.frames));
        const auto out = folder_ / "out.wav";
        // The other side is a fine recording each time, so a mode that checked only one of its
        // inputs would fail half of the refused runs.
        for (const bool micSide : {true, false}) {
            SCOPED_TRACE(micSide ? "microphone" : "system");
            const fs::path& mic = micSide ? slow : fine;
            const fs::path& sys = micSide ? fine : slow;
            const std::string refusal = "The audio file \"" + slow.string() + "\" has a sample rate of " +
                                        std::to_string(c.rate) + ".0 Hz, " + c.refusal;
            Captured process;
            EXPECT_EQ(tandu::runAECProcess(mic, sys, out, process.io()), readable ? 0 : 1);
            if (!readable) {
                EXPECT_EQ(process.err.back(), "[aec-process] ERROR: " + refusal);
            }
            // Refused before any echo engine is built: nothing on standard error.
            Captured gated;
            EXPECT_EQ(tandu::runAECGated(mic, sys, out, std::nullopt, std::nullopt, gated.io()), readable ? 0 : 1);
            EXPECT_EQ(gated.out, readable ? Lines{out.string()} : Lines{"FAIL: " + refusal});
            if (!readable) {
                EXPECT_EQ(gated.err, Lines{});
            }
        }
        Captured analyze;
        const int status = tandu::runBleedGateAnalyze(slow, slow, analyze.io());
        ASSERT_FALSE(analyze.out.empty());
        if (!readable) {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(analyze.out, Lines{"FAIL: The audio file \"" + slow.string() + "\" has a sample rate of " +
                                         std::to_string(c.rate) + ".0 Hz, " + c.refusal});
        } else if (c.rate == 1000) {
            EXPECT_EQ(status, 0);
            // 3 s become 6000 samples at 2 kHz: (6000 - 2048) / 512 = 7.7, so seven steps after
            // the window at 0 make eight.
            EXPECT_EQ(analyze.out[0].rfind("windows=8  peak: mean=1.000", 0), 0u) << analyze.out[0];
        } else {
            EXPECT_EQ(analyze.out, Lines{"FAIL: too short (500 samples < 2048)"});  // read: 0.25 s
        }
    }
}

// Samples lost at the end of a conversion would show in the first line. 1.1 s leave only 152
// samples beyond one window, eight windows need 2048 + 7 * 512 = 5632 of the 6000, and the failing
// row prints its exact count.
TEST_F(OfflineModes, AnalysisOfConvertedFilesKeepsTheirEnds) {
    const struct {
        double rate;
        double seconds;
        std::string first;  // the first line, or its start
    } cases[] = {
        {16000, 1.1, "windows=1  peak: mean=1.000"},  // 2200 detector samples
        {48000, 3.0, "windows=8  peak: mean=1.000"},  // 6000
        {44100, 0.5, "FAIL: too short (1000 samples < 2048)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto file =
            writeWav(folder_ / "same.wav", c.rate,
                     {harness::whiteNoise(static_cast<std::size_t>(std::lround(c.rate * c.seconds)), 0.1, 17)});
        Captured run;
        tandu::runBleedGateAnalyze(file, file, run.io());
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out[0].rfind(c.first, 0), 0u) << run.out[0];
    }
}

TEST(LoadMono, AConvertedFileKeepsItsWholeLengthUpToItsLastSamples) {
    TempFolder folder("load-mono-length");
    for (const double from : {16000.0, 44100.0, 48000.0}) {
        // 1.3 s of a 300 Hz tone at full level to the last sample, then for each detector rate.
        const auto n = static_cast<std::size_t>(std::lround(from * 1.3));
        const auto path = writeWav(folder / "tone.wav", from, {harness::sine(300, from, n, 0.5)});
        for (const double to : {2000.0, 16000.0}) {
            SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
            const auto samples = tandu::loadMono(path, to);
            ASSERT_TRUE(samples);
            const double expected = 1.3 * to;
            EXPECT_NEAR(static_cast<double>(samples->size()), expected, 1.0);
            // The tone reaches the end: its last 20 ms are as loud as the rest.
            const auto tail = static_cast<std::size_t>(to * 0.02);
            ASSERT_GT(samples->size(), tail);
            // 20 ms hold six whole periods of 300 Hz, so a sine of amplitude 0.5 has an RMS of 0.5
            // / sqrt(2), about 0.354. An end that faded out or was padded with zeros would measure
            // lower.
            const double level = harness::rms(std::span(samples->data() + samples->size() - tail, tail));
            EXPECT_NEAR(level, 0.5 / std::sqrt(2.0), 0.05);
        }
    }
}

// The tenth is cut to whole frames: 22050.9 gives 2205, and 9 gives 1 instead of 0. NaN and 1e300
// must be caught before the conversion, since casting a double that does not fit an integer type
// is undefined; they give 1 and the cap of 400000000.
TEST(ReplayChunks, OneTenthOfTheRateAtLeastOneFrame) {
    const struct {
        double rate;
        std::uint32_t frames;
    } cases[] = {{48000, 4800}, {44100, 4410}, {16000, 1600},     {22050.9, 2205},
                 {9, 1},        {0, 1},        {std::nan(""), 1}, {1e300, 400000000}};
    for (const auto& c : cases) EXPECT_EQ(tandu::replayChunkFrames(c.rate), c.frames) << c.rate;
}

// The channels hold 0.5 and -1, so an average of them would read -0.25; 0.5 throughout shows
// channel 0 alone, unchanged when the rates agree.
TEST(LoadMono, KeepsChannelZeroAtTheRequestedRate) {
    TempFolder folder("load-mono");
    const auto path =
        writeWav(folder / "two.wav", 16000, {std::vector<float>(1000, 0.5f), std::vector<float>(1000, -1)});
    const auto same = tandu::loadMono(path, 16000);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, std::vector<float>(1000, 0.5f));
    // Writing no samples succeeds, but loading that file gives nullopt, not an empty vector.
    EXPECT_TRUE(tandu::writeMono16k({}, folder / "empty.wav"));
    EXPECT_EQ(tandu::loadMono(folder / "empty.wav", 16000), std::nullopt);
    EXPECT_FALSE(tandu::writeMono16k({1}, folder / "x.txt"));
}

}  // namespace

namespace {

// A percentile is the sorted value at index n * p cut to a whole number, without interpolation: of
// ten peaks p10 is index 1 (0.2), the median index 5 (0.6) and p90 index 9 (1.0). Lags are sorted
// on their own, sign included, so the first median is 100, or 50 ms at 2 kHz. Thresholds are
// inclusive: 0.2 counts towards the 90%. Empty input gives zeros, so the mean and the shares must
// not divide by the count.
TEST(BleedAnalysisLines, PercentilesMedianLagAndShares) {
    const struct {
        std::vector<float> peaks;
        std::vector<std::int64_t> lags;
        Lines lines;
    } cases[] = {
        {{0.7f, 0.1f, 1.0f, 0.4f, 0.2f, 0.9f, 0.3f, 0.6f, 0.5f, 0.8f},
         {130, -10, 400, 5, 120, 0, 100, 40, 200, 20},
         {"windows=10  peak: mean=0.550 median=0.600 p10=0.200 p90=1.000 max=1.000  | median lag=100 samp (~50 ms)",
          "  peak >= 0.20 :  90% of windows", "  peak >= 0.30 :  80% of windows", "  peak >= 0.40 :  70% of windows",
          "  peak >= 0.50 :  60% of windows", "  peak >= 0.60 :  50% of windows"}},
        {{0.3f, 0.1f, 0.2f},
         {3, -7, 1},
         {"windows=3  peak: mean=0.200 median=0.200 p10=0.100 p90=0.300 max=0.300  | median lag=1 samp (~0 ms)",
          "  peak >= 0.20 :  67% of windows", "  peak >= 0.30 :  33% of windows", "  peak >= 0.40 :   0% of windows",
          "  peak >= 0.50 :   0% of windows", "  peak >= 0.60 :   0% of windows"}},
        {{},
         {},
         {"windows=0  peak: mean=0.000 median=0.000 p10=0.000 p90=0.000 max=0.000  | median lag=0 samp (~0 ms)",
          "  peak >= 0.20 :   0% of windows", "  peak >= 0.30 :   0% of windows", "  peak >= 0.40 :   0% of windows",
          "  peak >= 0.50 :   0% of windows", "  peak >= 0.60 :   0% of windows"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tandu::bleedAnalysisLines(c.peaks, c.lags), c.lines);
}

}  // namespace

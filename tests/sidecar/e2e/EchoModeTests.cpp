/*
 * Runs the sidecar's echo-cancelling commands as child processes and checks exit status, printed
 * lines and the audio files they write. Each test writes its recordings into the fixture's
 * temporary folder, passes their paths as arguments, and gets back the finished process's status
 * and both output streams. Signals are generated from fixed seeds or constants, so expected lines
 * can carry exact figures. Status is asserted before any output file is opened, because a failed
 * run may have left none.
 */
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileWriter.hpp"
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using sidecartest::SidecarProcess;
using harness::TempFolder;
using Strings = std::vector<std::string>;

// The offline echo modes and the self-test, run as the user runs them.
class EchoModes : public ::testing::Test {
protected:
    TempFolder home_{"echo-modes"};

    // HOME and TMPDIR both point into the fixture's folder, which keeps the child away from the
    // user's own. PATH and the sanitizer options are copied only when set: getenv returns null
    // otherwise, and a std::string must not be built from null.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env = {{"HOME", home_.path().string()}, {"TMPDIR", home_.path().string()}};
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        return env;
    }
    // Writes one channel of samples. The writer is a local, so it is destroyed before the caller
    // receives the path and can hand it to a child. Reusing a name in one test targets the same
    // path again.
    fs::path wav(const std::string& name, double rate, const std::vector<float>& samples) const {
        const auto buffer = harness::planarBuffer(rate, {samples});
        platform::AudioFileWriter writer(home_ / name, buffer->format());
        writer.write(*buffer);
        return home_ / name;
    }
    // An empty status never equals 0 or 1, so a run that yields no exit status fails the tests'
    // comparisons.
    struct Run {
        std::optional<int> status;
        Strings out;
        std::string err;
    };
    // Waits for the exit before collecting the output, so the result describes a finished run and
    // not whatever had been printed so far.
    Run run(const Strings& arguments) const {
        SidecarProcess process({arguments, environment(), false, sidecartest::kShippedSidecar});
        Run result;
        result.status = process.wait();
        result.out = process.stdoutLines();
        result.err = process.stderrText();
        return result;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(EchoModes, SelfTestPasses) {
    const Run r = run({"--aec-selftest"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Fatal, because the checks below index three lines.
    ASSERT_EQ(r.out.size(), 3u);
    // Starting from 0 means a line that doesn't parse also fails the greater-than-zero checks.
    double erle = 0, doubleTalk = 0;
    EXPECT_EQ(std::sscanf(r.out[0].c_str(), "echo-only ERLE: %lf dB", &erle), 1);
    EXPECT_EQ(std::sscanf(r.out[1].c_str(), "double-talk output energy: %lf", &doubleTalk), 1);
    EXPECT_GT(erle, 0);
    EXPECT_GT(doubleTalk, 0);
    EXPECT_EQ(r.out[2], "PASS: Tevrin AEC interop runs and cancels echo");
    EXPECT_TRUE(contains(r.err, "[aec-selftest] creating Tevrin engine...\n")) << r.err;
}

TEST_F(EchoModes, GatedOnIdenticalRecordingsSwitchesOnceAt1280Milliseconds) {
    // Three seconds at 16000 Hz are 48000 samples. The switch at 1.28 s falls on sample 20480,
    // leaving 27520 engaged samples: 27520 / 48000 is 57%, the share in the expected log line.
    const auto noise = harness::whiteNoise(16000 * 3, 0.1, 21);
    const auto mic = wav("mic.wav", 16000, noise);
    const auto out = home_ / "gated.wav";
    const Run r = run({"--aec-gated", mic.string(), mic.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Strings{out.string()});
    EXPECT_TRUE(contains(r.err, "[aec-gated] engaged 57% of 3.0s; 1 transition(s)\n[aec-gated]     1.28s \u2192 AEC\n"))
        << r.err;
    platform::AudioFile file(out);
    // Must hold before the loops below, which read 48000 samples through a raw pointer.
    ASSERT_EQ(file.length(), 48000);
    auto samples = platform::PcmBuffer::make(file.processingFormat(), 48000);
    file.read(*samples, 48000);
    // Until the switch the output has to equal the microphone's samples exactly, with no
    // tolerance.
    for (std::size_t i = 0; i < 20480; ++i) ASSERT_EQ(samples->floatChannelData(0)[i], noise[i]) << i;
    // One differing sample is enough here: this shows that the switch changed the audio, not how
    // well echo was removed.
    EXPECT_NE(std::vector<float>(samples->floatChannelData(0) + 20480, samples->floatChannelData(0) + 48000),
              std::vector<float>(noise.begin() + 20480, noise.end()));
}

TEST_F(EchoModes, ShortRecordingsAndAnalysis) {
    const auto mic = wav("short.wav", 16000, harness::whiteNoise(16000, 0.1, 2));
    // One second ends before the 1.28 s at which the longer recording switched. The thresholds run
    // from higher to lower; the failure rows show the reverse order refused.
    const Run gated = run({"--aec-gated", mic.string(), mic.string(), (home_ / "g.wav").string(), "0.3", "0.2"});
    ASSERT_EQ(gated.status, 0) << gated.err;
    EXPECT_TRUE(contains(gated.err, "[aec-gated] engaged 0% of 1.0s; 0 transition(s)\n")) << gated.err;

    // 2048 samples at 2000 Hz last 1.024 s and give a single window. Comparing the recording with
    // itself makes the mean peak 1.000.
    const auto det = wav("det.wav", 2000, harness::whiteNoise(2048, 0.1, 3));
    const Run analyze = run({"--bleed-gate-analyze", det.string(), det.string()});
    ASSERT_EQ(analyze.status, 0) << analyze.err;
    ASSERT_EQ(analyze.out.size(), 6u);
    // Searching backwards from position 0 can match only there, so this is a prefix test; the rest
    // of the line is free.
    EXPECT_EQ(analyze.out[0].rfind("windows=1  peak: mean=1.000", 0), 0u) << analyze.out[0];
}

TEST_F(EchoModes, ProcessReadsAnyRateAndOutlivesAShortSystemFile) {
    const struct {
        double rate;
        std::string line;
    } cases[] = {
        {48000, "[aec-process] mic 48000.0Hz/1ch, system 16000.0Hz/1ch\n"},
        {44100, "[aec-process] mic 44100.0Hz/1ch, system 16000.0Hz/1ch\n"},
    };
    // 3200 samples at 16000 Hz are 0.2 s, against 2 s of microphone audio in both cases.
    const auto sys = wav("sys.wav", 16000, harness::whiteNoise(3200, 0.1, 4));
    for (const auto& c : cases) {
        const auto mic = wav("mic.wav", c.rate, harness::whiteNoise(static_cast<std::size_t>(c.rate) * 2, 0.1, 5));
        const auto out = home_ / "clean.wav";
        const Run r = run({"--aec-process", mic.string(), sys.string(), out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, Strings{out.string()});
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        const std::int64_t frames = platform::AudioFile(out).length();
        EXPECT_GT(frames, 16000) << c.rate;  // past the system file's 0.2 s
        // The output comes in whole blocks of 160 frames, so its exact length isn't fixed here,
        // only its divisibility.
        EXPECT_EQ(frames % 160, 0);
        EXPECT_TRUE(contains(r.err, "[aec-process] wrote " + std::to_string(frames) + " frames (")) << r.err;
    }
}

TEST_F(EchoModes, EachFailureEndsWithStatusOne) {
    const auto fine = wav("fine.wav", 16000, std::vector<float>(16000, 0.1f));
    // A valid file without samples, to tell "nothing to read" from "no such file": gated mode
    // reports the two differently, analysis alike.
    const auto empty = wav("empty.wav", 16000, {});
    const std::string missing = (home_ / "missing.wav").string();
    const struct {
        Strings arguments;
        std::string line;  // on standard output, or standard error for --aec-process
        bool onStdout;
    } cases[] = {
        {{"--aec-process", missing, fine.string(), (home_ / "o.wav").string()}, "[aec-process] ERROR: ", false},
        {{"--aec-process", fine.string(), fine.string(), (home_ / "no/o.wav").string()},
         "[aec-process] ERROR: ",
         false},
        {{"--aec-gated", missing, fine.string(), (home_ / "o.wav").string()}, "FAIL: AEC processing", true},
        {{"--aec-gated", empty.string(), fine.string(), (home_ / "o.wav").string()}, "FAIL: raw load", true},
        {{"--aec-gated", fine.string(), fine.string(), (home_ / "o.wav").string(), "0.1", "0.3"},
         "FAIL: invalid thresholds",
         true},
        {{"--aec-gated", fine.string(), fine.string(), (home_ / "o.wav").string(), "nan", "0.1"},
         "FAIL: invalid thresholds",
         true},
        {{"--aec-gated", fine.string(), fine.string(), (home_ / "o.xyz").string()},
         "FAIL: write " + (home_ / "o.xyz").string(),
         true},
        {{"--bleed-gate-analyze", missing, fine.string()},
         "FAIL: could not load " + missing + " / " + fine.string(),
         true},
        {{"--bleed-gate-analyze", empty.string(), fine.string()},
         "FAIL: could not load " + empty.string() + " / " + fine.string(),
         true},
    };
    for (const auto& c : cases) {
        const Run r = run(c.arguments);
        EXPECT_EQ(r.status, 1) << c.line << "\n" << r.err;
        // The standard output rows compare the entire output, so a second line would fail them;
        // the standard error rows look for a part, since the rest of the message varies.
        if (c.onStdout)
            EXPECT_EQ(r.out, Strings{c.line}) << r.err;
        else
            EXPECT_TRUE(contains(r.err, c.line)) << r.err;
    }
}

}  // namespace

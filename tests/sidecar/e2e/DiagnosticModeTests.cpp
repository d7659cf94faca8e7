/*
 * Runs the sidecar's command-line diagnostic modes as child processes and checks what a user would
 * see: exit status, standard output and standard error. The fixture gives the child a temporary
 * home, and a test puts the model files and recordings it needs there before starting the process.
 * A test then waits for the child to end and compares the captured text, either whole or by a
 * fixed part. Several modes end with status 0 even after an error, so the text checks carry as
 * much weight as the status.
 */
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "platform/audio/AudioFileWriter.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/WavFixtures.hpp"
#include "tests/sidecar/e2e/SidecarProcess.hpp"
#include "tests/support/NemotronToneKit.hpp"
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"
#include "tests/support/parakeet/ParakeetModelFolder.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using sidecartest::SidecarProcess;
using testsupport::NemotronToneKit;
using harness::TempFolder;
using testsupport::TonePiece;
using Strings = std::vector<std::string>;
using Tier = vocalith::NemotronChunkSize;

// Written into both marker files by cacheRepository, so the cached folder carries the revision
// named in the program's own model sources.
const std::string kRevision(tandu::ModelSources::nemotronRevision);

// A user whose model cache holds a stand-in Nemotron repository exactly as a finished download
// leaves it, and no hub to reach.
class DiagnosticModes : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so models and recordings left here by
    // one test are not seen by the next.
    TempFolder home_{"sidecar-modes"};
    NemotronToneKit kit_;
    // bravo and charlie close as one chunk at the silence before delta.
    const std::vector<TonePiece> script_{{1, 0.16}, {2, 0.64}, {3, 2.00}};

    // The subfolder is named from the tier's integer value plus "ms", so this path depends on the
    // numeric values of the enumerators. A test that leaves this call out runs with no Nemotron
    // model in its home.
    void cacheRepository(Tier tier) {
        const fs::path folder = home_ / "data/Vocalith/Models/nemotron-streaming" / (std::to_string(int(tier)) + "ms");
        testsupport::writeNemotronToneFolder(folder, tier);
        home_.write(folder / vocalith::ModelCache::revisionMarkerName, kRevision);
        home_.write(folder / std::string(tandu::kCompletionMarkerName), kRevision);
        home_.write(folder / std::string(tandu::kWeightFile), "weights");
    }
    // The path is the same on every call, so a test can hold only one such recording at a time.
    // The length is given in seconds: 3.0 gives the 48000 frames at 16 kHz that validation
    // reports. The whole script is passed even when the length ends before delta's start at 2.00
    // s, and tests using such short recordings don't check a transcript.
    std::string recording(double seconds) const {
        const fs::path file = home_ / "speech.wav";
        kit_.writeWav(file, script_, seconds);
        return file.string();
    }
    // Points the home, data, cache and temporary folders into home_, so the child looks for models
    // where the tests write them and not in the real user's folders.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env = {
            {"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"TMPDIR", home_.path().string()},
            {"TANDU_MODEL_MIRROR", "http://127.0.0.1:9"},
        };
        // getenv returns null for an unset variable, and building a string from null is undefined,
        // so only variables that are set are copied. The sanitizer options let an instrumented
        // child run with the same settings as the test process.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        // Applied last, so an entry from the caller replaces a default of the same name.
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(DiagnosticModes, ValidatePrintsTheKnownTranscriptFromTheCachedModels) {
    cacheRepository(Tier::ms560);
    const std::string file = recording(3.0);
    SidecarProcess validate({{"--validate", file}, environment({{"TANDU_ITN", "0"}})});
    // Status 0 alone doesn't prove success, because a failed validation also ends with 0. The
    // exact comparison of standard error that follows is what rules out an error message.
    ASSERT_EQ(validate.wait(), 0) << validate.stderrText();
    // All of standard error: one line per message, no empty line.
    EXPECT_EQ(validate.stderrText(), "[validate] engine=nemotron tier=560ms file=" + file +
                                         "\n"
                                         "[validate] Loaded 48000 frames at 16000.0 Hz\n"
                                         "[validate] Loading Nemotron model (downloads ~564MB on first run)...\n");
    Strings confirmed, partials;
    const Strings out = validate.stdoutLines();
    // The closing block is four lines: an empty one, the title, the text and the footer. Without
    // this stop, a shorter output would make out.end() - 4 below point before the start of the
    // vector.
    ASSERT_GE(out.size(), 4u);
    // Written as i + 4 < size so that the unsigned size is never subtracted from. With 7 lines it
    // visits 0 to 2 and leaves the closing four alone.
    for (size_t i = 0; i + 4 < out.size(); ++i) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. A line that isn't confirmed must then be a partial one, so stray output fails the
        // test.
        if (out[i].rfind("[CONFIRMED] ", 0) == 0)
            confirmed.push_back(out[i]);
        else
            EXPECT_EQ(out[i].rfind("[partial  ] [", 0), 0u) << out[i];
    }
    // The times follow from script_: the first chunk opens with bravo at 0.16 s and ends 0.08 s
    // after charlie's start at 0.64 s, giving 0.72 s. Delta likewise runs from 2.00 s to 2.08 s.
    EXPECT_EQ(confirmed,
              (Strings{"[CONFIRMED] [0.16s\u20130.72s] bravo charlie", "[CONFIRMED] [2.00s\u20132.08s] delta"}));
    EXPECT_EQ(Strings(out.end() - 4, out.end()),
              (Strings{"", "=== FINAL TRANSCRIPT ===", "bravo charlie delta", "========================"}));
}

// No model is cached here, yet the error expected is the audio file's, so the file has to be read
// before a missing model can end the run.
TEST_F(DiagnosticModes, ValidateReportsAnUnreadableFileAndEndsNormally) {
    const struct {
        const char* name;
        std::string file;
        // Only the opening of the message is compared; the details inside the parentheses are left
        // open.
        std::string error;
    } cases[] = {
        {"a missing file", (home_ / "absent.wav").string(), "[validate] ERROR: AudioFileError("},
        {"not audio", home_.write("text.wav", std::string("RIFF")).string(), "[validate] ERROR: AudioFileError("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SidecarProcess validate({{"--validate", c.file}, environment()});
        EXPECT_EQ(validate.wait(), 0);
        EXPECT_TRUE(contains(validate.stderrText(), c.error)) << validate.stderrText();
        EXPECT_TRUE(validate.stdoutLines().empty());
    }
}

// With no model cached the run must end in an error, but it has to print the folder it searched
// first. The newline straight after the folder in the expected text makes a longer path fail.
TEST_F(DiagnosticModes, SlidingWindowValidationNamesTheRealModelsFolder) {
    SidecarProcess validate({{"--validate", recording(1.0)}, environment({{"TANDU_ASR_ENGINE", "sliding-window"}})});
    EXPECT_EQ(validate.wait(), 0);
    const std::string err = validate.stderrText();
    EXPECT_TRUE(contains(err, "[validate] Model cache: " + (home_ / "data/Vocalith/Models").string() + "\n")) << err;
    EXPECT_TRUE(contains(err, "[validate] ERROR: ")) << err;
}

TEST_F(DiagnosticModes, SlidingWindowValidationTranscribesWithTheCachedModels) {
    namespace kit = programkit::parakeet;
    const auto repo = vocalith::Repo::parakeetV3;
    const fs::path folder = home_ / "data/Vocalith/Models" / std::string(vocalith::folderName(repo));
    testsupport::parakeet::writeParakeetModelFolder(folder, {});
    // The marker here holds the revision as mapRevision returns it for this repository's remote
    // path, not the plain revision, so both lookups must use the same repo value.
    home_.write(folder / vocalith::ModelCache::revisionMarkerName,
                vocalith::ModelRegistry::mapRevision(std::string(vocalith::remotePath(repo)),
                                                     std::string(vocalith::revision(repo))));
    // The counts add up to 25 codes, and the run below reports 32000 frames at 16 kHz, or 2.0 s,
    // so one code lasts 0.08 s. The long silence at the end takes 15 of them, 1.2 s.
    const auto audio = kit::renderFrames(kit::frameCodes({{kit::kSilence, 2},
                                                          {kit::the, 3},
                                                          {kit::kSilence, 1},
                                                          {kit::Cat, 2},
                                                          {kit::kSilence, 1},
                                                          {kit::period, 1},
                                                          {kit::kSilence, 15}}));
    const fs::path file = home_ / "coded.wav";
    {
        // The inner block destroys the writer before the child process opens the file. The buffer
        // comes first because the writer takes its format from it.
        const auto buffer = harness::planarBuffer(16000, {audio});
        platform::AudioFileWriter writer(file, buffer->format());
        writer.write(*buffer);
    }
    SidecarProcess validate({{"--validate", file.string()}, environment({{"TANDU_ASR_ENGINE", "sliding-window"}})});
    ASSERT_EQ(validate.wait(), 0) << validate.stderrText();
    // All of standard error: one line per message; the only empty line follows "Model loaded".
    EXPECT_EQ(validate.stderrText(), "[validate] Loading audio file: " + file.string() +
                                         "\n"
                                         "[validate] Loaded 32000 frames at 16000.0 Hz, 1 ch\n"
                                         "[validate] Model cache: " +
                                         (home_ / "data/Vocalith/Models").string() +
                                         "\n"
                                         "[validate] Loading Vocalith v3 model (downloads ~500MB on first run)...\n"
                                         "[validate] Model loaded. Starting transcription...\n"
                                         "\n"
                                         "[validate] Fed 2.0s of audio, waiting for processing...\n");
    // 1.76 s of audio, short of the 3 s that confirmation needs: one volatile window.
    EXPECT_EQ(validate.stdoutLines(), (Strings{"[partial  ] [0.08s\u20130.72s] the Cat.", "",
                                               "=== FINAL TRANSCRIPT ===", "the Cat.", "========================"}));
}

TEST_F(DiagnosticModes, TheBenchmarkMeasuresTheCachedModelsAndPrintsTheTranscripts) {
    cacheRepository(Tier::ms560);
    SidecarProcess bench({{"--nemotron-bench", recording(3.0), "560"}, environment()});
    ASSERT_EQ(bench.wait(), 0) << bench.stderrText();
    const std::string err = bench.stderrText();
    EXPECT_TRUE(contains(err, "[bench] 3.0s of audio at 16000 Hz\n")) << err;
    EXPECT_TRUE(contains(err, "[bench:a] ")) << err;
    // The benchmark ends with status 0 even when the model is missing, so the absence of an error
    // line has to be checked separately.
    EXPECT_FALSE(contains(err, "ERROR")) << err;
    const Strings out = bench.stdoutLines();
    ASSERT_EQ(out.size(), 11u);
    // Only the start of the line is compared, and the figures after it are left unchecked.
    EXPECT_EQ(out[1].rfind("tier=560ms single  emissions=", 0), 0u) << out[1];
    EXPECT_EQ(Strings(out.begin() + 4, out.end()),
              (Strings{"=== FINAL TRANSCRIPT ===", "bravo charlie delta", "========================", "",
                       "=== ITN TRANSCRIPT ===", "bravo charlie delta", "======================"}));
}

// Nothing is cached and the status is still 0, so the error line and the empty standard output are
// the only signs of failure.
TEST_F(DiagnosticModes, TheBenchmarkReportsAMissingModelAndEndsNormally) {
    SidecarProcess bench({{"--nemotron-bench", recording(0.5), "2240", "2"}, environment()});
    EXPECT_EQ(bench.wait(), 0);
    EXPECT_TRUE(contains(bench.stderrText(), "[bench] ERROR: ")) << bench.stderrText();
    EXPECT_TRUE(bench.stdoutLines().empty());
}

// Every mode that reads a recording refuses a file claiming 10 Hz with the same reason, before it
// loads a model or feeds anything: 16 kB at 10 Hz, fed as 16 kHz audio, once cost over half a
// minute of CPU to validate and 400 s to benchmark.
TEST_F(DiagnosticModes, EveryModeRefusesARateNoRecordingHasWithOneReasonBeforeAnyWork) {
    // With the 560 ms model in place, a refusal by the Nemotron modes can't be put down to a
    // missing model.
    cacheRepository(Tier::ms560);
    const std::string slow = home_.write("slow.wav", sidecartest::floatWav(10, 1, 20)).string();
    const std::string out = (home_ / "out.wav").string();
    // Built once and shared by all the cases, so a mode that words the refusal differently fails.
    // Validation wraps it in AudioFileError(...), while the other modes print it bare.
    const std::string reason = "The audio file \"" + slow + "\" has a sample rate of 10.0 Hz, below 1000 Hz";
    const std::map<std::string, std::string> slidingWindow = {{"TANDU_ASR_ENGINE", "sliding-window"}};
    const struct {
        Strings arguments;
        std::map<std::string, std::string> environment;
        int status;
        // Empty means that standard error must hold nothing at all.
        std::string err;  // the last line of standard error
        Strings out;
    } cases[] = {
        {{"--validate", slow}, {}, 0, "[validate] ERROR: AudioFileError(" + reason + ")", {}},
        {{"--validate", slow}, slidingWindow, 0, "[validate] ERROR: AudioFileError(" + reason + ")", {}},
        {{"--nemotron-bench", slow, "560"}, {}, 0, "[bench] ERROR: " + reason, {}},
        {{"--aec-process", slow, slow, out}, {}, 1, "[aec-process] ERROR: " + reason, {}},
        // These two print the reason as their failure line, and nothing on standard error: no
        // echo engine was built.
        {{"--aec-gated", slow, slow, out}, {}, 1, "", {"FAIL: " + reason}},
        {{"--bleed-gate-analyze", slow, slow}, {}, 1, "", {"FAIL: " + reason}},
    };
    for (const auto& c : cases) {
        // Two cases have the same first argument and differ only in their environment, so the
        // trace adds the engine to tell them apart.
        SCOPED_TRACE(c.arguments[0] + (c.environment.empty() ? "" : " sliding-window"));
        SidecarProcess mode({c.arguments, environment(c.environment)});
        EXPECT_EQ(mode.wait(), c.status) << mode.stderrText();
        const std::string err = mode.stderrText();
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        }
        if (!c.err.empty()) {
            // The leading newline demands that the reason fills a whole line and that at least one
            // line came before it. The closing newline at the end of the text rules out further
            // messages after it.
            EXPECT_TRUE(err.ends_with("\n" + c.err + "\n")) << err;
        }
        EXPECT_FALSE(contains(err, " model")) << err;  // "Loading … model", "[bench] model load"
        EXPECT_EQ(mode.stdoutLines(), c.out);
    }
}

// A tiny file whose header claims 300 million frames: every mode that reads it whole reads what it
// holds, and no mode's memory follows the claim (it once reached 2.4 GB).
TEST_F(DiagnosticModes, AHeaderClaimingHundredsOfMillionsOfFramesCostsNoMemory) {
    // The file really holds 32000 samples at 16000 Hz, while its header claims 300 million. As
    // 4-byte samples the claim would need 1.2 GB for a single copy, far above the limit checked
    // below.
    const std::string flac =
        sidecartest::lyingFlac(home_ / "lying.flac", 16000, 32000, 300000000).string();  // 2 s of tone
    const std::string out = (home_ / "out.wav").string();
    const struct {
        // Modes that take two recordings get the same file twice, so a buffer sized by the claim
        // would be needed for both inputs.
        Strings arguments;
        std::string expected;  // on standard error, or at the start of the first standard output line
        bool onStdout;
    } cases[] = {
        {{"--validate", flac}, "[validate] Loaded 32000 frames at 16000.0 Hz\n", false},
        {{"--bleed-gate-analyze", flac, flac}, "windows=4  peak: mean=", true},
        {{"--aec-gated", flac, flac, out}, "[aec-gated] engaged ", false},
        {{"--aec-process", flac, flac, out}, "[aec-process] mic 16000.0Hz/1ch, system 16000.0Hz/1ch\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        SidecarProcess mode({c.arguments, environment()});
        EXPECT_EQ(mode.wait(), 0) << mode.stderrText();
        if (c.onStdout) {
            // Guards the index on the next line. A failure here leaves the whole test, so the
            // remaining cases don't run.
            ASSERT_FALSE(mode.stdoutLines().empty());
            EXPECT_EQ(mode.stdoutLines()[0].rfind(c.expected, 0), 0u) << mode.stdoutLines()[0];
        } else {
            EXPECT_TRUE(contains(mode.stderrText(), c.expected)) << mode.stderrText();
        }
        // The figure is in kilobytes, so 512 * 1024 is 512 MB. It is read after wait, when the
        // child has ended and its peak can no longer grow.
        EXPECT_LT(mode.peakResidentKilobytes(), 512 * 1024);
    }
}

}  // namespace

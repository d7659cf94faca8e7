/*
 * Checks the mode that reads an audio file, feeds it to one of two recognisers and prints the
 * transcript, together with the sink that formats transcript events and the whole-file reader
 * beneath it. The validation tests put a file or a bare path into a fixture's temporary folder,
 * script the fake recogniser, pass the fixture's dependencies to runValidation and then compare
 * the collected output, error lines and recogniser calls. Scripts and settings have to be in place
 * before the run, because the fakes are made in the middle of it. Tests that change the reported
 * physical memory clear that setting again, since it outlives the fixture.
 */
#include "platform/host/HostInfo.hpp"
#include "sidecar/Sources/AudioTapCLI/AudioFileReading.hpp"
#include "sidecar/Sources/AudioTapCLI/ValidateMode.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/RecogniserFakes.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/WavFixtures.hpp"
#include "tools/harness/TempFolder.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace {

using sidecartest::floatWav;
using sidecartest::ScriptedNemotron;
using sidecartest::ScriptedSlidingWindow;
using sidecartest::timing;
using tandu::Event;
using harness::TempFolder;
using Strings = std::vector<std::string>;

const std::string kValidateBoundary = "\u2581";

// Holds the fakes and everything they record. The callbacks handed out by dependencies() capture
// this object's address, so it has to stay in place until runValidation has returned.
struct ValidationFixture {
    TempFolder folder{"validate"};
    tandu::Settings settings;
    // Held while a line is appended to out or err. The tests read both without it, after the run
    // is over.
    std::mutex lock;
    Strings out, err;
    std::unique_ptr<ScriptedNemotron> nemotron;  // the instance the mode made
    // Runs on a new fake before the mode receives it, so a scripted failure or token list already
    // applies to the first call.
    std::function<void(ScriptedNemotron&)> scriptNemotron;
    // Stays null until the mode asks for a sliding-window recogniser, which lets a test prove that
    // none was made.
    std::unique_ptr<ScriptedSlidingWindow> slidingWindow;
    std::function<void(ScriptedSlidingWindow&)> scriptSlidingWindow;
    // Gets one entry per Nemotron made. The optional is stored as it came, so a test can tell a
    // missing configuration from a given one.
    std::vector<std::optional<coreml::MLModelConfiguration>> configurations;
    // The pauses the mode asked for; none of them is really waited for.
    std::vector<std::chrono::seconds> sleeps;
    int provisioning = 0;
    // When false, makeSlidingWindow stays an empty function. dependencies() reads the flag, so set
    // it before that call.
    bool slidingWindowBuilt = true;

    // Wires the mode to the fakes. The engine choice and the two script functions are looked up
    // during the run, whereas slidingWindowBuilt is looked up here.
    tandu::ValidationDependencies dependencies() {
        tandu::ValidationDependencies d;
        // A pointer, not a copy: settings changed after this call still reach the run.
        d.settings = &settings;
        d.out = [this](std::string_view line) {
            std::lock_guard guard(lock);
            // Copies the text, because the view need not stay valid after the callback returns.
            out.emplace_back(line);
        };
        d.err = [this](std::string_view line) {
            std::lock_guard guard(lock);
            err.emplace_back(line);
        };
        // The chunk size is ignored here; the tests see the tier through the first error line
        // instead.
        d.makeNemotron = [this](std::optional<coreml::MLModelConfiguration> configuration,
                                vocalith::NemotronChunkSize) {
            configurations.push_back(configuration);
            nemotron = std::make_unique<ScriptedNemotron>();
            if (scriptNemotron) scriptNemotron(*nemotron);
            // The mode owns just this wrapper, while the fixture keeps the fake itself, so its
            // counters can still be read after the run.
            return std::make_unique<sidecartest::BorrowedNemotron>(*nemotron);
        };
        d.ensureNemotronModels = [this] { ++provisioning; };
        // Leaves sentences as they are, so the expected lines can repeat the scripted words
        // exactly.
        d.sourceEnvironment.normalizeSentence = [](std::string_view text) { return std::string(text); };
        // Has to follow the assignment of d.err, or an empty function would be copied. Log lines
        // from the source land among the error lines, so an unexpected one breaks the exact
        // comparisons.
        d.sourceEnvironment.log = d.err;
        // Download and load succeed at once with a fixed path and an empty model set, so no
        // network or real model is needed.
        d.slidingWindowModels.download = [](const vocalith::DownloadProgressHandler&) {
            return std::filesystem::path("/models");
        };
        d.slidingWindowModels.load = [](const std::filesystem::path&, const vocalith::DownloadProgressHandler&) {
            return std::make_shared<tandu::SlidingWindowModels>();
        };
        if (slidingWindowBuilt)
            d.makeSlidingWindow = [this](const tandu::SlidingWindowAsrConfig&) {
                slidingWindow = std::make_unique<ScriptedSlidingWindow>();
                if (scriptSlidingWindow) scriptSlidingWindow(*slidingWindow);
                return std::make_unique<sidecartest::BorrowedSlidingWindow>(*slidingWindow);
            };
        d.sleep = [this](std::chrono::seconds s) { sleeps.push_back(s); };
        // Shown again in the "Model cache" line that the sliding-window test expects.
        d.modelsFolder = "/home/user/.local/share/Vocalith/Models";
        return d;
    }

    // Writes a float WAV into the fixture's folder and returns its path as the string
    // runValidation takes.
    std::string wav(const std::string& name, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
        return folder.write(name, floatWav(rate, channels, frames)).string();
    }
};

TEST(ValidatePrintSink, PrintsTranscriptChunksAndKeepsTheConfirmedTexts) {
    // A line is expected just for a transcript_chunk whose text is a string. Missing or mistyped
    // members fall back to partial and 0.00s, so is_final given as the string "true" does not
    // confirm. Times may be integers: 12 prints as 12.00s. The double nearest to 1.005 lies
    // slightly below it, which is why 1.00s is expected and not 1.01s.
    const struct {
        const char* name;
        Event event;
        std::optional<std::string> line;
    } cases[] = {
        {"a final chunk",
         {{"event", std::string("transcript_chunk")},
          {"text", std::string("Hello world.")},
          {"is_final", true},
          {"ts_start", 0.0},
          {"ts_end", 0.75}},
         "[CONFIRMED] [0.00s\u20130.75s] Hello world."},
        {"a partial chunk",
         {{"event", std::string("transcript_chunk")},
          {"text", std::string("so")},
          {"is_final", false},
          {"ts_start", 1.005},
          {"ts_end", std::int64_t{12}}},
         "[partial  ] [1.00s\u201312.00s] so"},
        {"members absent or of another type",
         {{"event", std::string("transcript_chunk")},
          {"text", std::string("x")},
          {"is_final", std::string("true")},
          {"ts_start", std::string("1")}},
         "[partial  ] [0.00s\u20130.00s] x"},
        {"another event", {{"event", std::string("vad_start")}, {"text", std::string("x")}}, std::nullopt},
        {"a text that is no string",
         {{"event", std::string("transcript_chunk")}, {"text", std::int64_t{3}}, {"is_final", true}},
         std::nullopt},
        {"no event name", {{"text", std::string("x")}}, std::nullopt},
    };
    Strings lines;
    tandu::ValidatePrintSink sink([&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the printed lines but keeps the sink, so its confirmed texts build up over the
        // whole table.
        lines.clear();
        sink.emit(c.event);
        EXPECT_EQ(lines, c.line ? Strings{*c.line} : Strings{});
    }
    // One text from six events: the partial chunks are left out, and so is the final chunk whose
    // text is the integer 3.
    EXPECT_EQ(sink.confirmed(), Strings{"Hello world."});
}

TEST(NemotronValidation, FeedsTheFileInTenthsOfASecondAndPrintsTheConfirmedTranscript) {
    ValidationFixture f;
    // The first text ends in a full stop and is confirmed at once. The second has no sentence end,
    // so it shows up as partial first and is confirmed later, which explains its two output lines.
    f.scriptNemotron = [](ScriptedNemotron& n) {
        n.decodedByCall = {{1, {timing(kValidateBoundary + "one.", 0.0, 0.08)}},
                           {2, {timing(kValidateBoundary + "two", 0.1, 0.18)}}};
    };
    // 50400 frames at 48000 Hz last 1.05 s, deliberately not a whole number of tenths.
    const auto path = f.wav("speech.wav", 48000, 2, 50400);
    tandu::runValidation(path, f.dependencies());
    ASSERT_NE(f.nemotron, nullptr);
    // A tenth of a second is 48000 / 10 = 4800 frames. Ten such pieces make 48000, and the
    // remaining 2400 frames arrive as a shorter last piece without padding.
    EXPECT_EQ(f.nemotron->processedFrames,
              (std::vector<std::uint32_t>{4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 4800, 2400}));
    EXPECT_EQ(f.nemotron->resets, 1);
    EXPECT_EQ(f.provisioning, 1);
    // Stops the test here if the count is wrong, because the next lines index and dereference the
    // entry.
    ASSERT_EQ(f.configurations.size(), 1u);
    ASSERT_TRUE(f.configurations[0].has_value());
    EXPECT_EQ(f.configurations[0]->computeUnits, coreml::MLComputeUnits::cpuOnly);
    // One line per message: the writer adds the newline.
    EXPECT_EQ(f.err, (Strings{"[validate] engine=nemotron tier=560ms file=" + path,
                              "[validate] Loaded 50400 frames at 48000.0 Hz",
                              "[validate] Loading Nemotron model (downloads ~564MB on first run)..."}));
    // The empty string is the blank line before the heading. The final text joins the confirmed
    // texts with a space; the partial line adds nothing to it.
    EXPECT_EQ(f.out, (Strings{"[CONFIRMED] [0.00s\u20130.08s] one.", "[partial  ] [0.10s\u20130.18s] two",
                              "[CONFIRMED] [0.10s\u20130.18s] two", "", "=== FINAL TRANSCRIPT ===", "one. two",
                              "========================"}));
}

TEST(NemotronValidation, FailuresPrintOneErrorLineAndNoFinalBlock) {
    // The table matches just the start of the error line, since the reason that follows differs
    // from case to case.
    const struct {
        const char* name;
        std::function<std::string(ValidationFixture&)> setUp;  // returns the path
        std::string expectedStart;
    } cases[] = {
        {"a missing file", [](ValidationFixture& f) { return (f.folder / "absent.wav").string(); },
         "[validate] ERROR: AudioFileError("},
        {"not audio", [](ValidationFixture& f) { return f.folder.write("text.wav", "hello").string(); },
         "[validate] ERROR: AudioFileError("},
        {"a pipe",
         [](ValidationFixture& f) {
             // Opening a pipe that has no writer normally blocks a reader, so a reader that simply
             // opened this path would hang the test instead of failing.
             const auto path = f.folder / "pipe.wav";
             // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not
             // compile in a lambda that returns a string.
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path.string();
         },
         "[validate] ERROR: AudioFileError("},
        {"a folder", [](ValidationFixture& f) { return f.folder.path().string(); },
         "[validate] ERROR: AudioFileError("},
        {"no channels", [](ValidationFixture& f) { return f.wav("none.wav", 16000, 0, 0); },
         "[validate] ERROR: AudioFileError("},
        {"a model load failure",
         [](ValidationFixture& f) {
             // The file is valid in this case, so the run gets past reading and fails in the
             // model.
             f.scriptNemotron = [](ScriptedNemotron& n) { n.loadFails = true; };
             return f.wav("ok.wav", 16000, 1, 1600);
         },
         "[validate] ERROR: runtime_error("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so neither a script nor collected lines carry over to the next.
        ValidationFixture f;
        // Has to come before the run, because it may install the script that the factory looks up.
        const auto path = c.setUp(f);
        tandu::runValidation(path, f.dependencies());
        ASSERT_FALSE(f.err.empty());
        // rfind with position 0 can match just at the beginning, so a result of 0 means that the
        // line starts with the expected text.
        EXPECT_EQ(f.err.back().rfind(c.expectedStart, 0), 0u) << f.err.back();
        EXPECT_TRUE(f.out.empty());
    }
}

// A file name is text a terminal must not act on: escape sequences, line separators and the
// characters that reorder or hide what follows are escaped in every line that names it.
TEST(Validation, AHostileFileNameIsEscapedInEveryLine) {
    // The literal is split after \x9B because a hex escape takes as many hex digits as follow, and
    // would swallow the "31". The bytes C2 9B are the UTF-8 form of the single control character
    // U+009B.
    const std::string hostile =
        "a\x1B[2Jb\xC2\x9B"
        "31mc\u2028d\u202Ee\u2066f\u061Cg\u200Fh\uFEFF.wav";
    // Escaping works byte by byte in upper-case hex, so U+2028 becomes the three groups
    // \xE2\x80\xA8. Ordinary characters such as "[2J" stay readable.
    const std::string shown =
        "a\\x1B[2Jb\\xC2\\x9B31mc\\xE2\\x80\\xA8d\\xE2\\x80\\xAEe\\xE2\\x81\\xA6f\\xD8\\x9Cg"
        "\\xE2\\x80\\x8Fh\\xEF\\xBB\\xBF.wav";
    for (const auto engine : {tandu::AsrEngine::nemotron, tandu::AsrEngine::slidingWindow}) {
        ValidationFixture f;
        f.settings.tanduAsrEngine = engine;
        // The file is not created, so the run ends in an AudioFileError after the opening line has
        // named the path.
        const std::string path = (f.folder / hostile).string();
        // The folder part is expected unescaped, which holds as long as the temporary path has no
        // such characters itself.
        const std::string folder = f.folder.path().string() + "/";
        tandu::runValidation(path, f.dependencies());
        ASSERT_GE(f.err.size(), 2u);
        EXPECT_EQ(f.err.front(), engine == tandu::AsrEngine::nemotron
                                     ? "[validate] engine=nemotron tier=560ms file=" + folder + shown
                                     : "[validate] Loading audio file: " + folder + shown);
        EXPECT_EQ(f.err.back().rfind("[validate] ERROR: AudioFileError(", 0), 0u) << f.err.back();
        // Looks through the lines between the first and the last as well, for the raw escape byte
        // and the raw U+202E.
        for (const auto& line : f.err) {
            EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
            EXPECT_EQ(line.find("\u202E"), std::string::npos) << line;
        }
    }
}

// 16 kB claiming 10 Hz would be 400 s of 16 kHz audio for the recogniser: refused by either
// recogniser's procedure before a model is made, with the reason every mode gives.
TEST(Validation, ARateNoRecordingHasIsRefusedBeforeAnyModel) {
    // 999 lies just under the limit of 1000 Hz. The limit itself is accepted, as the
    // sliding-window test with its 1000 Hz file shows.
    const struct {
        tandu::AsrEngine engine;
        std::uint32_t rate;
    } cases[] = {
        {tandu::AsrEngine::nemotron, 10},
        {tandu::AsrEngine::nemotron, 999},
        {tandu::AsrEngine::slidingWindow, 10},
        {tandu::AsrEngine::slidingWindow, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.engine == tandu::AsrEngine::nemotron ? " nemotron" : " sliding"));
        ValidationFixture f;
        f.settings.tanduAsrEngine = c.engine;
        const auto path = f.wav("slow.wav", c.rate, 1, 4000);
        tandu::runValidation(path, f.dependencies());
        ASSERT_FALSE(f.err.empty());
        EXPECT_EQ(f.err.back(), "[validate] ERROR: AudioFileError(The audio file \"" + path +
                                    "\" has a sample rate of " + std::to_string(c.rate) + ".0 Hz, below 1000 Hz)");
        // The factory is the one place that fills this pointer, so null proves that it did not
        // run.
        EXPECT_FALSE(f.nemotron) << "a Nemotron recogniser was made";
        EXPECT_FALSE(f.slidingWindow) << "a sliding-window recogniser was made";
        // Refusal also comes before the step that fetches the Nemotron models.
        EXPECT_EQ(f.provisioning, 0);
        EXPECT_TRUE(f.out.empty());
    }
}

TEST(NemotronValidation, AFileTooLargeForMemoryIsRefusedBeforeAllocation) {
    ValidationFixture f;
    const auto path = f.wav("big.wav", 16000, 1, 16000);
    // The file needs 16000 frames of 4 bytes, 64000 bytes, and may take a quarter of the memory at
    // most. Four times 64000 is 256000, so 255999 bytes of memory are one too few.
    platform::setPhysicalMemoryBytes(4 * 16000 * 4 - 1);
    tandu::runValidation(path, f.dependencies());
    // Clears the override, which would otherwise stay in force for the tests that follow.
    platform::setPhysicalMemoryBytes(std::nullopt);
    EXPECT_EQ(f.err.back(), "[validate] ERROR: Could not allocate PCM buffer");
    EXPECT_EQ(f.nemotron, nullptr);
}

TEST(WholeFileReading, RefusesWhatNoBufferCanHoldBeforeAllocating) {
    // With 32000 bytes of memory the limit is 8000. 1000 frames of 2 channels at 4 bytes reach it
    // exactly, and 1001 frames need 8008. An empty file fits, while a negative length or zero
    // channels do not.
    const struct {
        std::int64_t frames;
        std::uint32_t channels;
        bool fits;
    } cases[] = {
        {1000, 2, true},  // 8000 bytes: a quarter of the memory exactly
        {1001, 2, false}, {0, 1, true},           {-1, 1, false},
        {1000, 0, false}, {4294967296, 1, false},  // more frames than a buffer counts
    };
    platform::setPhysicalMemoryBytes(32000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(tandu::fitsInMemory(c.frames, c.channels), c.fits);
    }
    // With this much memory a quarter is 2^60 bytes, so the 32-bit frame count is the limit that
    // decides: 4294967296 is one frame too many and 4294967295 still fits. The table above could
    // not separate the two limits, as that length exceeds its memory as well.
    platform::setPhysicalMemoryBytes(std::uint64_t{1} << 62);
    EXPECT_FALSE(tandu::fitsInMemory(4294967296, 1));
    EXPECT_TRUE(tandu::fitsInMemory(4294967295, 2));
    platform::setPhysicalMemoryBytes(std::nullopt);
}

TEST(WholeFileReading, TheBufferGrowsWithTheFramesReallyReadNotWithTheHeader) {
    TempFolder folder("whole-file");
    std::string hugeWav = floatWav(16000, 1, 100);
    // The data size sits at byte 40 of the 44-byte header, lowest byte first, so these bytes read
    // as 0xFFFFFFF0. The 100 real frames behind it are unchanged.
    hugeWav.replace(40, 4, std::string("\xF0\xFF\xFF\xFF", 4));  // a data chunk of 4 GiB
    const struct {
        const char* name;
        std::filesystem::path file;
        std::uint32_t frames;       // really held
        std::uint32_t maxCapacity;  // what the reader may have asked for
    } cases[] = {
        // A second at 16 kHz is one reading piece: the claim costs nothing beyond it.
        {"a FLAC claiming 300 M frames", sidecartest::lyingFlac(folder / "lying.flac", 16000, 8000, 300000000), 8000,
         16000},
        {"a WAV claiming 4 GiB", folder.write("huge.wav", hugeWav), 100, 16000},
        // Honest files end in a buffer of their exact size, in one piece or several.
        {"an honest FLAC", sidecartest::lyingFlac(folder / "honest.flac", 16000, 8000, 8000), 8000, 8000},
        {"an honest FLAC of several pieces", sidecartest::lyingFlac(folder / "long.flac", 16000, 40000, 40000), 40000,
         40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto buffer = tandu::readWholeAudioFile(c.file);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->frameLength(), c.frames);
        // Together with the upper bound this leaves a range for the lying files. For the honest
        // ones frames and maxCapacity are equal, so the capacity has to be exact.
        EXPECT_GE(buffer->frameCapacity(), c.frames);
        EXPECT_LE(buffer->frameCapacity(), c.maxCapacity);
    }
    // The frames come through the pieces' edges unchanged.
    const auto whole = tandu::readWholeAudioFile(folder / "long.flac");
    // In pieces of 16000 frames this file splits into 16000, 16000 and 8000, so the indexes fall
    // on both sides of the first edge, just after the second, and at both ends. The fixture cuts
    // samples to whole 16-bit steps, an error of at most 1/32768, about 0.00003, which the
    // tolerance covers.
    for (const std::uint32_t i : {0u, 15999u, 16000u, 32000u, 39999u})
        EXPECT_NEAR(whole->floatChannelData(0)[i], 8000 * std::sin(2 * M_PI * 440 * i / 16000) / 32768, 1e-4) << i;
}

TEST(SlidingWindowValidation, StreamsTheWholeFilePrintsUpdatesAndWaitsAtLeastFiveSeconds) {
    // At 1000 Hz, 3000 frames last 3 s and the wait is raised to 5 s. 12700 frames last 12.7 s,
    // and the wait drops the fraction to 12 s.
    const struct {
        std::uint32_t frames;
        std::int64_t expectedSleep;
    } cases[] = {{3000, 5}, {12700, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        ValidationFixture f;
        f.settings.tanduAsrEngine = tandu::AsrEngine::slidingWindow;
        f.scriptSlidingWindow = [](ScriptedSlidingWindow& s) {
            // The first update has no token timings and is printed without a time range. The
            // second prints the start of its first token and the end of its last, 0.50s to 1.25s.
            s.onAudio = {{"volatile", false, {}}, {"sure", true, {timing("a", 0.5, 0.6), timing("b", 0.7, 1.25)}}};
        };
        const auto path = f.wav("speech.wav", 1000, 1, c.frames);  // the lowest rate read
        tandu::runValidation(path, f.dependencies());
        ASSERT_NE(f.slidingWindow, nullptr);
        // Unlike the Nemotron run, the whole file goes in as a single buffer.
        EXPECT_EQ(f.slidingWindow->streamedFrames, std::vector<std::uint32_t>{c.frames});
        // The order matters: the updates are subscribed to before streaming starts, so none can be
        // missed, and finish comes last.
        EXPECT_EQ(f.slidingWindow->calls, (Strings{"loadModels", "transcriptionUpdates", "startStreaming(microphone)",
                                                   "streamAudio", "finish"}));
        EXPECT_EQ(f.sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(c.expectedSleep)});
        const std::string seconds = c.frames == 3000 ? "3.0" : "12.7";
        // One line per message (the writer adds the newline); only "Model loaded" is followed by an
        // empty line.
        EXPECT_EQ(f.err, (Strings{"[validate] Loading audio file: " + path,
                                  "[validate] Loaded " + std::to_string(c.frames) + " frames at 1000.0 Hz, 1 ch",
                                  "[validate] Model cache: /home/user/.local/share/Vocalith/Models",
                                  "[validate] Loading Vocalith v3 model (downloads ~500MB on first run)...",
                                  "[validate] Model loaded. Starting transcription...\n",
                                  "[validate] Fed " + seconds + "s of audio, waiting for processing..."}));
        // The final text equals neither update, so it is not assembled from the printed lines.
        EXPECT_EQ(f.out, (Strings{"[partial  ] volatile", "[CONFIRMED] [0.50s\u20131.25s] sure", "",
                                  "=== FINAL TRANSCRIPT ===", "final words", "========================"}));
    }
}

TEST(SlidingWindowValidation, FailuresPrintOneErrorLine) {
    // Without a factory the run fails for want of a recogniser; with one it fails in finish. Both
    // have to end in the same kind of error line.
    for (const bool built : {false, true}) {
        SCOPED_TRACE(built);
        ValidationFixture f;
        f.settings.tanduAsrEngine = tandu::AsrEngine::slidingWindow;
        f.slidingWindowBuilt = built;
        f.scriptSlidingWindow = [](ScriptedSlidingWindow& s) { s.finishFails = true; };
        tandu::runValidation(f.wav("speech.wav", 16000, 1, 1600), f.dependencies());
        ASSERT_FALSE(f.err.empty());
        EXPECT_EQ(f.err.back().rfind("[validate] ERROR: runtime_error(", 0), 0u) << f.err.back();
        // The fake has no scripted updates here, so even the run that streams its audio prints
        // nothing before it fails.
        EXPECT_TRUE(f.out.empty());
    }
}

}  // namespace

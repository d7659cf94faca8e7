/*
 * Drives the sidecar's run loop with command lines sent through real pipes and checks its exit
 * status, emitted events and log. LoopRun carries most of it: a thread writes the input while
 * runSidecar reads the other end, and the recorded events and log are then cut down to the parts
 * the tests compare. Each table case builds its own fixture, so a log line from one case cannot
 * show up in the next. The reader tests work on LineReader and its channel directly, and the
 * fatal-path tests check what a failure leaves in events, log and marker file.
 */
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/net/URLError.hpp"
#include "sidecar/Sources/AudioTapCLI/RunLoop.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ControllerFakes.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ProcessStateGuard.hpp"
#include "tools/harness/TempFolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace tandu;
using sidecartest::ControllerFixture;
using Strings = std::vector<std::string>;

class InputPipe {
public:
    InputPipe() {
        // Close-on-exec keeps a program started meanwhile from inheriting the write end, which
        // would hold back the end of input.
        if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~InputPipe() {
        for (int fd : ends_)
            if (fd >= 0) ::close(fd);
    }
    int readEnd() const { return ends_[0]; }
    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(ends_[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<size_t>(n);
        }
    }
    void close() {
        ::close(ends_[1]);
        // Tells the destructor to skip this end, whose number may by then belong to another
        // descriptor.
        ends_[1] = -1;
    }

private:
    int ends_[2] = {-1, -1};
};

// Runs the loop over the given input (written by a thread, so that it may exceed the pipe's
// buffer), then the end of input. The capture's own lines between its first and its "started"
// line, and the device report its monitor may or may not have made before a stop, are left out.
struct LoopRun {
    ControllerFixture f;
    int status = -1;
    Strings events;
    Strings log;

    void run(const std::string& input, const std::function<void(SidecarController&)>& after = {}) {
        InputPipe pipe;
        std::thread writer([&] {
            pipe.write(input);
            pipe.close();
        });
        SidecarController controller(f.dependencies());
        const RunLoopContext context{&f.settings, &f.sink, f.logger(), [this] { return f.now; }, pipe.readEnd(), {}};
        status = runSidecar(controller, context);
        // Joined after the loop returns, not before: with input larger than the pipe's buffer the
        // writer cannot finish until someone reads.
        writer.join();
        if (after) after(controller);
        for (auto& name : f.names())
            if (name != "audio_devices") events.push_back(name);
        bool building = false;
        const Strings all = f.lines();
        for (auto line = all.begin() + 4; line != all.end(); ++line) {  // after the start-up lines
            // The order of these three steps keeps both boundary lines and drops what lies
            // between: the flag is cleared before the "started" line is tested for logging, and
            // set after the "Starting" line has been logged.
            if (*line == "[sidecar] Audio capture started") building = false;
            if (!building) log.push_back(*line);
            if (*line == "[sidecar] Starting audio capture...") building = true;
        }
    }
};

const Strings kCapture = {"[sidecar] Starting audio capture...", "[sidecar] Audio capture started",
                          "[sidecar] Audio capture stopped"};

const Strings kReady = {"starting", "status:loading_model", "status:loading_model", "ready"};

Strings readyThen(Strings more) {
    Strings all = kReady;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

TEST(RunLoop, CommandsAreAnsweredInOrderUntilTheInputEnds) {
    struct Case {
        std::string input;
        Strings events;  // after ready
        Strings log;     // before "[sidecar] Exiting"
    };
    // Lines that are blank, not JSON, not an object or without a string cmd give neither event nor
    // log line. Command names are matched by case, so START is unknown. A second start during a
    // capture answers with an error and leaves the capture running until the stop. The line with
    // the byte 0xFF is dropped, and the stop after it still works.
    const Case cases[] = {
        {"", {}, {}},
        {"\n[1]\n{\"cmd\":1}\nnot json\n{}\n", {}, {}},
        {"{\"cmd\":\"START\"}\n", {}, {"[sidecar] Unknown command: START"}},
        {"{\"cmd\":\"stop\"}\r\n{\"cmd\":\"stop\"}", {"stopped", "stopped"}, {}},
        {"{\"cmd\":\"start\"}\n{\"cmd\":\"start\"}\n{\"cmd\":\"stop\"}\n", {"error", "stopped"}, kCapture},
        // Capturing at the end of input: stopped without a `stopped` event.
        {"{\"cmd\":\"start\"}\n", {}, kCapture},
        {"{\"cmd\":\"set_config\",\"asr_backend\":\"cloud\",\"aec_enabled\":\"no\",\"aec_mode\":\"gated\"}\n",
         {},
         {"[sidecar] set_config asr_backend=cloud (ignored \u2014 only local ASR supported)",
          "[sidecar] set_config aec_mode=gated"}},
        {std::string("{\"cmd\":\"st\xff\"}\n{\"cmd\":\"stop\"}\n"), {"stopped"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        LoopRun run;
        run.run(c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.events, readyThen(c.events));
        Strings log = c.log;
        log.push_back("[sidecar] Exiting");
        EXPECT_EQ(run.log, log);
    }
}

TEST(RunLoop, CommandTextReachesTheLogEscapedAndBounded) {
    const std::string ellipsis = "\u2026";
    const std::string bound(256, 'w');
    struct Case {
        std::string name;
        std::string input;
        Strings log;  // before "[sidecar] Exiting"
    };
    // The bound counts bytes of UTF-8. 256 letters fit and get no ellipsis; 255 letters plus an
    // e-acute, which takes two bytes, come to 257, so the whole character goes and the ellipsis
    // follows the 255 letters. Control characters come out as a backslash, x and two hex digits,
    // so a newline in a command cannot start a log line of its own.
    const Case cases[] = {
        {"a NUL",
         "{\"cmd\":\"set_config\",\"asr_backend\":\"cloud\\u0000x\"}\n",
         {"[sidecar] set_config asr_backend=cloud\\x00x (ignored \u2014 only local ASR supported)"}},
        {"a forged line", "{\"cmd\":\"\\n[sidecar] forged\"}\n", {"[sidecar] Unknown command: \\x0A[sidecar] forged"}},
        {"a 900 KB word",
         "{\"cmd\":\"" + std::string(900000, 'w') + "\"}\n",
         {"[sidecar] Unknown command: " + bound + ellipsis}},
        {"a word at the bound", "{\"cmd\":\"" + bound + "\"}\n", {"[sidecar] Unknown command: " + bound}},
        {"a character across the bound",
         "{\"cmd\":\"" + std::string(255, 'w') + "\u00e9\"}\n",
         {"[sidecar] Unknown command: " + std::string(255, 'w') + ellipsis}},
        {"invalid UTF-8", std::string("{\"cmd\":\"a\xC3\\n\"}\n"), {}},
        {"a plain word",
         "{\"cmd\":\"Start-Now \u00e9t\u00e9\"}\n",
         {"[sidecar] Unknown command: Start-Now \u00e9t\u00e9"}},
        {"an escape in the mode",
         "{\"cmd\":\"set_config\",\"aec_mode\":\"gat\\u001b[2Jed\"}\n",
         {"[sidecar] set_config aec_mode=gat\\x1B[2Jed ignored (expected off|on|gated)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run;
        run.run(c.input);
        EXPECT_EQ(run.status, 0);
        Strings log = c.log;
        log.push_back("[sidecar] Exiting");
        EXPECT_EQ(run.log, log);
    }
}

TEST(RunLoop, EndOfInputStopsARunningCapture) {
    LoopRun run;
    std::optional<SidecarController::State> state;
    // The state is copied out here because the controller is gone once run returns; finding it
    // idle with no stopped event shows that the end of input stops the capture without announcing
    // it.
    run.run("{\"cmd\":\"start\"}\n", [&](SidecarController& c) { state = c.state(); });
    EXPECT_EQ(state, SidecarController::State::idle);
    EXPECT_EQ(run.events, kReady);
    EXPECT_EQ(run.status, 0);
    Strings log = kCapture;
    log.push_back("[sidecar] Exiting");
    EXPECT_EQ(run.log, log);
    // The engines were stopped and the system tap released before the process would exit.
    EXPECT_EQ(run.f.backend->runningEngines(), 0);
    const auto calls = run.f.backend->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroyProcessTap 1000"), 1);
}

TEST(RunLoop, LinesOverTheLimitAreSkippedWhole) {
    // A stop command padded to exactly the limit is handled; one byte more and it is skipped,
    // and the line after it is read normally.
    constexpr size_t kLimit = 1048576;  // 1 MiB
    // Compared with a literal so that changing the limit fails here instead of moving the test's
    // sizes along with it.
    EXPECT_EQ(kMaxCommandLineBytes, kLimit);
    const std::string head = "{\"cmd\":\"stop\",\"pad\":\"";
    const std::string tail = "\"}";
    // The text around the padding takes 21 + 2 bytes, so 1048553 letters bring the line to
    // 1048576.
    const std::string atLimit = head + std::string(kLimit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), kLimit);
    const std::string overLimit = head + std::string(kLimit - head.size() - tail.size() + 1, 'x') + tail;
    struct Case {
        std::string input;
        Strings events;
    };
    // The CRLF case passes, so the terminator does not count towards the limit. In the third case
    // one error for two starts shows that the first start was read after the skipped line. Eight
    // limits' worth of braces is still skipped as one line, and an overlong line cut off by the
    // end of input gives nothing.
    const Case cases[] = {
        {atLimit + "\n", {"stopped"}},
        {atLimit + "\r\n", {"stopped"}},
        {overLimit + "\n{\"cmd\":\"start\"}\n{\"cmd\":\"start\"}\n", {"error"}},
        {std::string(8 * kLimit, '{') + "\n{\"cmd\":\"stop\"}\n", {"stopped"}},
        {overLimit, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        LoopRun run;
        run.run(c.input);
        EXPECT_EQ(run.events, readyThen(c.events));
    }
}

TEST(LineReader, StopsWhileWaitingForInput) {
    InputPipe pipe;
    LineChannel lines;
    {
        // Destroying the reader must end its wait even though the write end is still open, so no
        // end of input will come to free it. The unfinished text is not delivered; the channel
        // just ends.
        LineReader reader(pipe.readEnd(), lines);
        pipe.write("partial");
    }
    EXPECT_EQ(lines.next(), std::nullopt);
}

TEST(LineReader, TheLastLineNeedsNoTerminator) {
    InputPipe pipe;
    LineChannel lines;
    LineReader reader(pipe.readEnd(), lines);
    // These few bytes fit in the pipe's buffer, so no writer thread is needed. CRLF ends a line as
    // LF does, a CR elsewhere stays part of the text, and an empty line is delivered.
    pipe.write("a\r\n\nb\rc\nlast");
    pipe.close();
    Strings got;
    while (auto line = lines.next()) got.push_back(*line);
    EXPECT_EQ(got, (Strings{"a", "", "b\rc", "last"}));
}

// Both members are built anew for each test, and the guard's destructor undoes the offline switch
// that these tests set, which would otherwise carry over into later tests in the process.
class FatalPath : public ::testing::Test {
protected:
    sidecartest::ProcessStateGuard guard_;
    harness::TempFolder folder_{"fatal"};
};

TEST_F(FatalPath, StatusEventAndMarkerFollowTheFailure) {
    struct Case {
        std::string name;
        bool offline;
        std::exception_ptr failure;
        int status;
        bool code;
        enum { untouched, cleared, recorded } marker;
    };
    const auto missing = std::make_exception_ptr(vocalith::DownloadError::modelMissing("nemotron", {"a.mlmodelc"}));
    const auto load = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::generic, "broken"));
    const auto network =
        std::make_exception_ptr(platform::net::URLError(platform::net::URLError::Code::cannotConnectToHost));
    const auto runtime =
        std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::backendUnavailable, "no runtime"));
    // Status 3 and the code go together: a load failure gets them in either mode, a network
    // failure just when offline. A missing model gives 1. The marker is written for online
    // failures with status 3 and removed for a missing model when offline; the other cases leave
    // it alone.
    const Case cases[] = {
        {"offline missing", true, missing, 1, false, Case::cleared},
        {"offline load", true, load, 3, true, Case::untouched},
        {"offline network", true, network, 3, true, Case::untouched},
        {"online network", false, network, 1, false, Case::untouched},
        {"online missing", false, missing, 1, false, Case::untouched},
        {"online load", false, load, 3, true, Case::recorded},
        {"online runtime", false, runtime, 3, true, Case::recorded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.settings.modelLoadBackoff = ModelLoadBackoff::inApplicationSupport(folder_.path());
        const auto& marker = *f.settings.modelLoadBackoff.markerURL;
        // Seeded so that the three outcomes can be told apart: the old text, no file, or a new
        // text.
        folder_.write(std::filesystem::relative(marker, folder_.path()), "1.0");
        vocalith::ModelHub::setOfflineMode(c.offline);
        const RunLoopContext context{&f.settings, &f.sink, f.logger(), [&] { return f.now; }, -1, {}};
        EXPECT_EQ(handleFatal(c.failure, context), c.status);
        const auto events = f.sink.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<std::string>(events[0].at("event")), "error");
        EXPECT_EQ(std::get<std::string>(events[0].at("message")), vocalith::localizedDescription(c.failure));
        EXPECT_EQ(events[0].contains("code"), c.code);
        if (c.code) {
            EXPECT_EQ(std::get<std::string>(events[0].at("code")), "model_load_failed");
        }
        ASSERT_EQ(f.log.size(), 1u);
        EXPECT_EQ(f.log[0], "[sidecar] FATAL: " + vocalith::textualForm(c.failure));
        const std::string text = harness::TempFolder::read(marker);
        switch (c.marker) {
            case Case::untouched: EXPECT_EQ(text, "1.0"); break;
            case Case::cleared: EXPECT_FALSE(std::filesystem::exists(marker)); break;
            case Case::recorded: EXPECT_EQ(text, "1700000000.0"); break;
        }
    }
}

TEST_F(FatalPath, TheFatalLineNamesTheCase) {
    EXPECT_EQ(vocalith::textualForm(std::make_exception_ptr(vocalith::DownloadError::modelNotFound("enc.mlmodelc"))),
              "DownloadError.modelNotFound(" +
                  vocalith::DownloadError::modelNotFound("enc.mlmodelc").errorDescription() + ")");
    EXPECT_EQ(vocalith::textualForm(std::make_exception_ptr(std::runtime_error("x"))), "runtime_error(x)");
    EXPECT_EQ(vocalith::textualForm(std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::io, "m"))),
              "MLModelError(m)");
}

TEST_F(FatalPath, AFailedInitialisationReadsNoInput) {
    LoopRun run;
    // An online load failure records the marker, so it is pointed at the temporary folder.
    run.f.settings.modelLoadBackoff = ModelLoadBackoff::inApplicationSupport(folder_.path());
    run.f.nemotron.failingInstance = 1;
    run.f.nemotron.failure = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelError::Kind::generic, "x"));
    vocalith::ModelHub::setOfflineMode(false);
    InputPipe pipe;
    pipe.write("{\"cmd\":\"stop\"}\n");
    SidecarController controller(run.f.dependencies());
    const RunLoopContext context{&run.f.settings,           &run.f.sink,    run.f.logger(),
                                 [&] { return run.f.now; }, pipe.readEnd(), {}};
    EXPECT_EQ(runSidecar(controller, context), 3);
    EXPECT_EQ(run.f.names(), (Strings{"starting", "status:loading_model", "error"}));
    char byte;
    // If the command had been consumed, this read would block rather than return 0, because the
    // write end is still open.
    EXPECT_EQ(::read(pipe.readEnd(), &byte, 1), 1);  // the command is still in the pipe
}

}  // namespace

/*
 * Drives a SidecarController through starting, running, restarting and stopping a capture, with a
 * fake audio backend, scripted recognisers and settable clocks. The results are judged by the log
 * lines, the backend calls and the emitted events, often as exact ordered lists taken since a
 * mark. Work set off by a pushed buffer or an engine reconfiguration finishes on other threads, so
 * the tests wait for its event or log line before comparing, whereas start and stop are judged as
 * soon as they return. The last test holds a recogniser back to build up a backlog and computes
 * the expected skips with a small model of the queue.
 */
#include "platform/audio/AudioFile.hpp"
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ControllerFakes.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

#include <deque>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace tandu;
using sidecartest::ControllerFixture;
using sidecartest::ScriptedSlidingWindow;
using sidecartest::timing;
using Kind = sidecartest::FakeAudioBackend::Kind;
using Strings = std::vector<std::string>;

const std::string kCaptureBoundary = "\u2581";
const double kStartClock = 800000000.0;

// An event without the key, or with a value that is not a string, throws here and fails the
// running test.
std::string textOf(const Event& event, const std::string& key) { return std::get<std::string>(event.at(key)); }
// Integers and floating-point values compare alike through this, and a bool would read as 1 or 0.
// A value of another type becomes NaN, which equals nothing, so a comparison with it fails instead
// of passing by accident.
double number(const Event& event, const std::string& key) {
    return std::visit(
        [](const auto& value) -> double {
            if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>)
                return static_cast<double>(value);
            else
                return std::nan("");
        },
        event.at(key));
}

// The engine, observer and Core Audio object calls (the device monitor's property reads left out).
Strings captureCalls(const Strings& calls) {
    // The monitor's reads fall at moments that differ from run to run, so an exact comparison of
    // call lists is possible just without them. The order of the remaining calls is kept, since
    // the tests check it.
    Strings out;
    for (const auto& call : calls)
        if (call.starts_with("engine") || call.starts_with("makeEngine") || call.starts_with("setConfiguration") ||
            call.starts_with("create") || call.starts_with("destroy"))
            out.push_back(call);
    return out;
}

// Members are destroyed in reverse order, so the controller goes before the fixture whose
// dependencies it was built from. Keep f_ declared first.
class ControllerCapture : public ::testing::Test {
protected:
    ControllerFixture f_;
    std::unique_ptr<SidecarController> controller_;
    // Lengths of the log, the call list and the event list at the last mark. They serve as start
    // indices into later snapshots, so a list that is cleared needs a new mark.
    std::size_t lineMark_ = 0, callMark_ = 0, eventMark_ = 0;

    // An initialised controller of the fixture's engine.
    SidecarController& ready() {
        controller_ = std::make_unique<SidecarController>(f_.dependencies());
        controller_->initialize();
        // The clearing has to come before the mark: the other way round, eventMark_ could lie
        // beyond the end of the emptied list and the iterators built from it would be invalid.
        f_.sink.clear();
        mark();
        return *controller_;
    }
    void mark() {
        lineMark_ = f_.lines().size();
        callMark_ = f_.backend->callCount();
        eventMark_ = f_.sink.events().size();
    }
    Strings linesSinceMark() const {
        // One named snapshot supplies both iterators. Two separate reads could give two different
        // lists, since other threads may be logging in between.
        const auto all = f_.lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(lineMark_), all.end()};
    }
    Strings callsSinceMark() const { return captureCalls(f_.backend->callsFrom(callMark_)); }
    // Event names since the mark, without the device monitor's report (made whenever its thread runs).
    Strings eventsSinceMark() const {
        Strings out;
        const auto all = f_.sink.events();
        for (auto e = all.begin() + static_cast<std::ptrdiff_t>(eventMark_); e != all.end(); ++e)
            if (textOf(*e, "event") != "audio_devices") out.push_back(textOf(*e, "event"));
        return out;
    }
    std::vector<Event> eventsNamed(const std::string& name) const {
        std::vector<Event> out;
        const auto all = f_.sink.events();
        for (auto e = all.begin() + static_cast<std::ptrdiff_t>(eventMark_); e != all.end(); ++e)
            if (textOf(*e, "event") == name) out.push_back(*e);
        return out;
    }
    // Jobs on the controller's worker run in order: a microphone restart behind them ends after them.
    void settleWorker() {
        const std::string done = "[sidecar] Mic audio engine restarted successfully";
        const auto lines = f_.lines();
        // The log keeps the successes of earlier restarts, so the wait is for one more than are
        // there already; waiting for the first would return at once. The restart adds lines and
        // calls of its own, so callers compare theirs before settling.
        const auto before = std::count(lines.begin(), lines.end(), done);
        ASSERT_TRUE(f_.backend->changeConfiguration(Kind::mic));
        ASSERT_TRUE(f_.waitForLine(done, static_cast<std::size_t>(before) + 1));
    }
};

TEST_F(ControllerCapture, RefusalsAreErrorEventsAndNothingElseHappens) {
    for (const AsrEngine engine : {AsrEngine::nemotron, AsrEngine::slidingWindow}) {
        SCOPED_TRACE(static_cast<int>(engine));
        ControllerFixture f;
        f.settings.tanduAsrEngine = engine;
        SidecarController controller(f.dependencies());
        // Before initialisation the refusal comes first of all: no backend is made, nothing is
        // logged and the state does not move.
        controller.start();
        EXPECT_EQ(f.names(), Strings{"error"});
        EXPECT_EQ(textOf(f.sink.events()[0], "message"), "Models not loaded");
        EXPECT_EQ(controller.state(), SidecarController::State::initialising);
        EXPECT_EQ(f.backendsMade, 0);
        EXPECT_TRUE(f.lines().empty());

        controller.initialize();
        controller.start();
        ASSERT_EQ(controller.state(), SidecarController::State::capturing);
        // From here on, what a second start could disturb is recorded: backend calls, log lines,
        // stream resets and the recognisers made. After the refusal each must be unchanged, with
        // one more error event as the sole trace.
        const auto calls = captureCalls(f.backend->calls());
        const auto lines = f.lines();
        const auto errorsBefore = f.sink.events("error").size();
        const int resets = f.systemStream.resets;
        const auto recognisers = f.slidingWindows.size();
        controller.start();
        const auto errors = f.sink.events("error");
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_EQ(textOf(errors.back(), "message"), "Already capturing");
        EXPECT_EQ(captureCalls(f.backend->calls()), calls);
        EXPECT_EQ(f.lines(), lines);
        EXPECT_EQ(f.systemStream.resets, resets);
        EXPECT_EQ(f.slidingWindows.size(), recognisers);
        EXPECT_EQ(controller.state(), SidecarController::State::capturing);
        controller.stop();
    }
}

TEST_F(ControllerCapture, StartLogsItsStepsWithWholeMillisecondsSinceTheInstantAfterTheRefusals) {
    SidecarController controller(f_.dependencies());
    // The start instant, then the clock at each timing line, and once between for the bleed
    // keeper, which counts from its making.
    f_.testThreadTimes = {1000.0, 1000.0129, 1000.1, 1000.5, 1001.0009999, 1002.25, 1002.9995};
    // A clock reading here would use up the 1000.0 meant as the start instant, and the t+ figures
    // expected below would no longer fit.
    controller.start();  // refused: reads no time
    controller.initialize();
    f_.sink.clear();
    mark();
    controller.start();
    // Milliseconds are cut off, not rounded: 1000.0129 - 1000.0 gives 12.9 and prints 12, and
    // 1002.9995 gives 2999.5 and prints 2999. The reading 1000.1 shows in no line, because it goes
    // to the bleed keeper.
    EXPECT_EQ(linesSinceMark(), (Strings{
                                    "[sidecar] Starting audio capture...",
                                    "[sidecar] t+12ms mic permission resolved",
                                    "[aec] Tevrin AEC3 engine ready (16000 Hz, 160-sample frames)",
                                    "[sidecar] AEC ready (engine=tevrin-aec3, mode=gated)",
                                    "[sidecar] t+500ms sys ASR ready",
                                    "[sidecar] TanduCapture aggregate device: 1001 \"TanduCapture\"",
                                    "[sidecar] System audio format: 2 ch, 48000.0 Hz, Float32, deinterleaved",
                                    "[sidecar] t+1000ms sys engine started",
                                    "[sidecar] t+2250ms mic ASR ready",
                                    "[sidecar] Mic format: 1 ch, 48000.0 Hz, Float32, deinterleaved",
                                    "[sidecar] t+2999ms mic engine started",
                                    "[sidecar] Audio capture started",
                                }));
    // The system engine is tapped after its start, the microphone before; each gets an observer.
    EXPECT_EQ(callsSinceMark(), (Strings{
                                    "createProcessTap TanduCapture",
                                    "createAggregateDevice TanduCapture",
                                    "makeEngine 1",
                                    "engine 1 inputAudioUnit",
                                    "engine 1 setCurrentDevice 1001",
                                    "engine 1 start",
                                    "engine 1 installTap 0 4096 2 ch, 48000.0 Hz, Float32, deinterleaved",
                                    "setConfigurationChangeHandler 1",
                                    "makeEngine 2",
                                    "engine 2 installTap 0 4096 1 ch, 48000.0 Hz, Float32, deinterleaved",
                                    "engine 2 start",
                                    "setConfigurationChangeHandler 2",
                                }));
    // A start by itself emits nothing, as the sources have not delivered audio yet.
    EXPECT_TRUE(eventsSinceMark().empty());
    f_.testThreadTimes = {5000.0};
    controller.start();  // refused while capturing: reads no time either
    // The single scripted time is still there, which proves that the refusal came before the clock
    // was read.
    EXPECT_EQ(f_.testThreadTimes.size(), 1u);
    controller.stop();
}

TEST_F(ControllerCapture, AFailingStartTearsDownWhatItBuiltEmitsNothingAndStaysIdle) {
    struct Case {
        std::string name;
        AsrEngine engine;
        std::function<void(ControllerFixture&)> script;
        std::string message;
        Strings destroyed;
    };
    // The aggregate device was created after the tap and goes before it, so the teardown runs in
    // the reverse order of the setup.
    const Strings both = {"destroyAggregateDevice 1001", "destroyProcessTap 1000"};
    const auto failingSlidingWindow = [](std::size_t failing, bool load) {
        // Builds a script that makes one sliding-window recogniser fail, counted in the order they
        // are made: 0 is the system's, 1 the microphone's. The values are captured by copy because
        // the hook is kept in the fixture and runs later, during start.
        return [failing, load](ControllerFixture& f) {
            f.onSlidingWindow = [failing, load](ScriptedSlidingWindow& made, std::size_t index) {
                if (index == failing) (load ? made.loadFails : made.startFails) = true;
            };
        };
    };
    // The rows fail at different depths of the start, and the destroy calls follow from how far it
    // came. Without the tap's UID there is a tap but no aggregate device, so just the tap goes. A
    // failing system recogniser load comes before either exists, so nothing is destroyed. The
    // later failures have both to give back.
    const std::vector<Case> cases = {
        {"system setup",
         AsrEngine::nemotron,
         [](ControllerFixture& f) { f.backend->configure([](auto& s) { s.tapUID = false; }); },
         "Could not read kAudioTapPropertyUID from tap object 1000",
         {"destroyProcessTap 1000"}},
        {"system engine start", AsrEngine::nemotron,
         [](ControllerFixture& f) { f.backend->configure([](auto& s) { s.failingSystemStarts = {1}; }); },
         "system engine start 1 refused", both},
        {"microphone engine start", AsrEngine::nemotron,
         [](ControllerFixture& f) { f.backend->configure([](auto& s) { s.failingMicStarts = {1}; }); },
         "mic engine start 1 refused", both},
        {"system sliding-window load",
         AsrEngine::slidingWindow,
         failingSlidingWindow(0, true),
         "scripted load failure",
         {}},
        {"microphone sliding-window streaming", AsrEngine::slidingWindow, failingSlidingWindow(1, false),
         "scripted start failure", both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.settings.tanduAsrEngine = c.engine;
        SidecarController controller(f.dependencies());
        controller.initialize();
        f.sink.clear();
        // The failure is scripted after initialisation, so it strikes in start, and after the sink
        // was cleared, so an event found later can come from start alone.
        c.script(f);
        // Set beforehand so that the check after the failure can tell a cleared flag from one that
        // was never set.
        controller.aecState()->setGateEngaged(true);
        try {
            controller.start();
            // Reached just when start returns normally. A failed start reports by throwing to its
            // caller and leaves the event list empty.
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(controller.state(), SidecarController::State::idle);
        EXPECT_TRUE(f.sink.events().empty());
        Strings destroyed;
        for (const auto& call : f.backend->calls())
            if (call.starts_with("destroy")) destroyed.push_back(call);
        EXPECT_EQ(destroyed, c.destroyed);
        EXPECT_EQ(f.backend->runningEngines(), 0);
        EXPECT_EQ(f.backend->handlerCount(), 0u);
        EXPECT_FALSE(controller.aecState()->gateEngaged());
        EXPECT_EQ(f.systemStream.finishes, 0);  // a failed start flushes no text
        // Recognisers already made are cancelled rather than finished, which is why no text comes
        // out. This includes the one whose own load or streaming start failed.
        for (const auto& made : f.slidingWindows) EXPECT_EQ(made.calls.back(), "cancel");
        const auto lines = f.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sidecar] Audio capture started"), 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sidecar] Audio capture stopped"), 0);

        // The scripted engine failures name start number 1, which is now past, so they need no
        // undoing. The missing UID and the recogniser hook would fail again and are taken back.
        // The same controller must then start normally, so a failed start leaves nothing that
        // blocks the next.
        f.backend->configure([](auto& s) { s.tapUID = true; });
        f.onSlidingWindow = nullptr;
        controller.start();
        EXPECT_EQ(controller.state(), SidecarController::State::capturing);
        EXPECT_EQ(f.backend->runningEngines(), 2);
        controller.stop();
        EXPECT_EQ(controller.state(), SidecarController::State::idle);
        EXPECT_EQ(f.backend->runningEngines(), 0);
    }
}

TEST_F(ControllerCapture, StopSilencesTheAudioThenFlushesTheLastTextThenEndsTheSpeech) {
    // The first word comes with the stream's first feed and the second just when the stream is
    // finished. The single chunk "hello there" therefore shows that stop finishes the recogniser
    // and joins its last text to what was still pending.
    f_.systemStream.decodedByCall = {{1, {timing(kCaptureBoundary + "hello", 0.0, 0.08)}}};
    f_.systemStream.decodedAtFinish = {timing(kCaptureBoundary + "there", 0.1, 0.2)};
    harness::TempFolder folder("capture-stop");
    WavCaptureRegistry recordings(
        [&](const std::string& name) -> std::optional<std::string> {
            if (name == "TANDU_AEC_CAPTURE_DIR") return folder.path().string();
            return std::nullopt;
        },
        f_.logger());
    // Set before ready(), because that is where the controller receives its dependencies.
    f_.wavCapture = &recordings;
    auto& controller = ready();
    controller.stop();  // idle: nothing at all
    EXPECT_TRUE(linesSinceMark().empty());
    EXPECT_TRUE(f_.backend->calls().empty());

    controller.start();
    ASSERT_TRUE(f_.backend->push(Kind::system, 4096, 0.25f));
    ASSERT_TRUE(f_.backend->push(Kind::mic, 2048, 0.25f));
    // The start of speech has to be seen before the mark; otherwise it could arrive after it and
    // appear among the events of the stop.
    ASSERT_EQ(f_.sink.waitFor("vad_start").size(), 1u);
    mark();
    controller.stop();
    EXPECT_EQ(controller.state(), SidecarController::State::idle);
    // The handlers go first, so that a configuration change can no longer ask for a restart of an
    // engine being taken down. Each engine loses its tap and stops before the aggregate device and
    // the process tap beneath the system engine are destroyed.
    EXPECT_EQ(callsSinceMark(), (Strings{
                                    "setConfigurationChangeHandler 1 none",
                                    "setConfigurationChangeHandler 2 none",
                                    "engine 1 removeTap 0",
                                    "engine 1 stop",
                                    "engine 2 removeTap 0",
                                    "engine 2 stop",
                                    "destroyAggregateDevice 1001",
                                    "destroyProcessTap 1000",
                                }));
    // The last text, then the end of speech of the source still speaking, before stop returns.
    EXPECT_EQ(eventsSinceMark(), (Strings{"transcript_chunk", "vad_end"}));
    const auto chunk = eventsNamed("transcript_chunk").at(0);
    EXPECT_EQ(textOf(chunk, "text"), "hello there");
    EXPECT_TRUE(std::get<bool>(chunk.at("is_final")));
    const auto end = eventsNamed("vad_end").at(0);
    // Speaker 2 is the system audio; the microphone is speaker 1.
    EXPECT_EQ(number(end, "speaker"), 2);
    EXPECT_EQ(number(end, "ts"), 0);
    EXPECT_EQ(linesSinceMark(), Strings{"[sidecar] Audio capture stopped"});
    // Both recognisers are finished exactly once, including the microphone's, which had no text
    // scripted.
    EXPECT_EQ(f_.systemStream.finishes, 1);
    EXPECT_EQ(f_.micStream.finishes, 1);
    // The debug recordings are complete files once stop returns.
    EXPECT_EQ(platform::AudioFile(folder / "system.wav").length(), 4096);
    EXPECT_EQ(platform::AudioFile(folder / "mic.wav").length(), 2048);

    mark();
    controller.stop();  // twice: nothing
    EXPECT_TRUE(linesSinceMark().empty());
    EXPECT_TRUE(callsSinceMark().empty());
    EXPECT_TRUE(eventsSinceMark().empty());

    // The stop closed the recordings: the next capture records anew.
    controller.start();
    ASSERT_TRUE(f_.backend->push(Kind::system, 1024, 0.25f));
    controller.stop();
    // The file holds 1024 frames and not 4096 + 1024 = 5120, so the second capture replaces the
    // recording of the first instead of adding to it.
    EXPECT_EQ(platform::AudioFile(folder / "system.wav").length(), 1024);
}

TEST_F(ControllerCapture, StopEndsADeveloperDelayUnderWay) {
    using namespace std::chrono_literals;
    f_.systemStream.decodedAtFinish = {timing(kCaptureBoundary + "bye", 0.0, 0.08)};
    // The delay is set in the dependencies themselves rather than through the fixture, so this
    // test builds its controller without ready().
    auto dependencies = f_.dependencies();
    dependencies.sourceEnvironment.devAsrSlowMs = 600000;  // ten minutes before each recogniser call
    controller_ = std::make_unique<SidecarController>(std::move(dependencies));
    controller_->initialize();
    controller_->start();
    ASSERT_TRUE(f_.backend->push(Kind::system, 4096, 0.25f));
    std::this_thread::sleep_for(200ms);  // its feed is in the delay
    mark();
    // Stop runs on a second thread so that its duration can be bounded: 30 seconds are far below
    // the 600 of the delay, so a stop that sat the delay out could not be ready in time.
    auto stopping = std::async(std::launch::async, [&] { controller_->stop(); });
    // The deadline only turns the old ten-minute wait into a failure.
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(controller_->state(), SidecarController::State::idle);
    // Just the delay is cut short, not the flush: the recogniser is still finished once and its
    // last word still comes out.
    EXPECT_EQ(f_.systemStream.finishes, 1);
    EXPECT_EQ(textOf(eventsNamed("transcript_chunk").at(0), "text"), "bye");
}

TEST_F(ControllerCapture, DestroyFailuresAreLoggedWithTheirIDsAndTheTeardownGoesOn) {
    // Both destroy calls report an error. The status is logged as a plain decimal number next to
    // the object's ID, and neither failure may stop the steps after it.
    f_.backend->configure([](auto& s) {
        s.destroyAggregateStatus = -50;
        s.destroyTapStatus = 560947818;
    });
    auto& controller = ready();
    controller.start();
    mark();
    controller.stop();
    EXPECT_EQ(linesSinceMark(), (Strings{"[sidecar] WARN: AudioHardwareDestroyAggregateDevice(1001) failed (-50)",
                                         "[sidecar] WARN: AudioHardwareDestroyProcessTap(1000) failed (560947818)",
                                         "[sidecar] Audio capture stopped"}));
    EXPECT_EQ(f_.backend->runningEngines(), 0);
    controller.start();
    EXPECT_EQ(controller.state(), SidecarController::State::capturing);
    mark();
    controller.stop();
    // The fake numbers its objects upwards: the first capture had tap 1000 and device 1001, the
    // second has tap 1002 and device 1003. The warning names the current device, so the controller
    // did not hold on to the ID whose destruction failed.
    EXPECT_EQ(linesSinceMark().at(0), "[sidecar] WARN: AudioHardwareDestroyAggregateDevice(1003) failed (-50)");
}

TEST_F(ControllerCapture, ACaptureWithoutMicrophoneOrWithoutSystemTapRunsAndStopsCleanly) {
    struct Case {
        std::string name;
        std::function<void(sidecartest::FakeAudioBackend::Script&)> script;
        std::string permission;  // of the one permission_denied event
        Strings startLines;      // in this order among the start's lines
        Kind running;            // the source that still reaches its recogniser
        Strings stopCalls;
    };
    // Engines are numbered as they are made, so the one that runs is engine 1 in both rows, the
    // system's in the first and the microphone's in the second. A refused tap leaves neither tap
    // nor aggregate device, so its stop has no destroy calls. The line about the started system
    // engine is logged even then. The times read t+0ms because the fixture's clock stands still.
    const std::vector<Case> cases = {
        {"microphone denied",
         [](auto& s) { s.authorisation = platform::MicrophoneAuthorisation::denied; },
         "microphone",
         {"[sidecar] t+0ms mic permission resolved", "[sidecar] t+0ms sys ASR ready",
          "[sidecar] t+0ms sys engine started",
          "[sidecar] Microphone permission denied \u2014 continuing without mic capture",
          "[sidecar] Audio capture started"},
         Kind::system,
         {"setConfigurationChangeHandler 1 none", "engine 1 removeTap 0", "engine 1 stop",
          "destroyAggregateDevice 1001", "destroyProcessTap 1000"}},
        {"tap refused",
         [](auto& s) { s.tapStatus = -5; },
         "system_audio",
         {"[sidecar] t+0ms sys ASR ready",
          "[sidecar] AudioHardwareCreateProcessTap failed (-5) \u2014 permission denied or missing entitlement",
          "[sidecar] t+0ms sys engine started", "[sidecar] t+0ms mic ASR ready", "[sidecar] t+0ms mic engine started",
          "[sidecar] Audio capture started"},
         Kind::mic,
         {"setConfigurationChangeHandler 1 none", "engine 1 removeTap 0", "engine 1 stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.backend->configure(c.script);
        // The word is scripted on the stream of the source that still runs, so the chunk's speaker
        // shows that its audio reached its own recogniser.
        auto& stream = c.running == Kind::system ? f.systemStream : f.micStream;
        stream.decodedByCall = {{1, {timing(kCaptureBoundary + "hi", 0.0, 0.08)}}};
        SidecarController controller(f.dependencies());
        controller.initialize();
        f.sink.clear();
        controller.start();
        ASSERT_EQ(controller.state(), SidecarController::State::capturing);
        const auto denied = f.sink.events("permission_denied");
        ASSERT_EQ(denied.size(), 1u);
        EXPECT_EQ(textOf(denied[0], "permission"), c.permission);
        const auto lines = f.lines();
        // Each search begins where the last one matched, so the lines must appear in this order
        // while others may stand between them. Once a line is missing, the later ones are reported
        // missing too.
        auto at = lines.begin();
        for (const auto& line : c.startLines) {
            at = std::find(at, lines.end(), line);
            EXPECT_NE(at, lines.end()) << line;
        }
        // One observer, because the source that was refused has no engine to observe.
        EXPECT_EQ(f.backend->handlerCount(), 1u);
        ASSERT_TRUE(f.backend->push(c.running, 4096, 0.25f));
        const auto chunks = f.sink.waitFor("transcript_chunk");
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(number(chunks[0], "speaker"), c.running == Kind::system ? 2 : 1);

        const auto from = f.backend->callCount();
        controller.stop();
        EXPECT_EQ(captureCalls(f.backend->callsFrom(from)), c.stopCalls);
        EXPECT_EQ(f.lines().back(), "[sidecar] Audio capture stopped");
        // This looks at the source that did not run. With the microphone denied, its recogniser
        // was never readied, so it has no finish. With the tap refused, the system recogniser was
        // ready before the tap was tried, as the order of the start lines shows, so the stop
        // finishes it once.
        EXPECT_EQ((c.running == Kind::system ? f.micStream : f.systemStream).finishes,
                  c.running == Kind::system ? 0 : 1);
        EXPECT_EQ(controller.state(), SidecarController::State::idle);
    }
}

TEST_F(ControllerCapture, EachStartTakesTheEchoModeFromTheEnvironmentAndClearsTheGateFlag) {
    struct Case {
        std::optional<std::string> tanduAec;
        std::function<void(SidecarController&)> whileIdle;
        AECMode mode;
    };
    // In each row the change made while idle selects a mode other than the expected one, so a
    // start that kept it would fail. "1" and "0" stand for on and off. An unset variable and the
    // upper-case "OFF" both give gated, so the words are matched with their case.
    const std::vector<Case> cases = {
        {std::nullopt, [](SidecarController& c) { c.setAecMode("off"); }, AECMode::gated},
        {"off", [](SidecarController& c) { c.setAecEnabled(true); }, AECMode::off},
        {"1", [](SidecarController& c) { c.setAecMode("off"); }, AECMode::on},
        {"0", [](SidecarController& c) { c.setAecMode("gated"); }, AECMode::off},
        {"on", [](SidecarController& c) { c.setAecEnabled(false); }, AECMode::on},
        {"OFF", [](SidecarController& c) { c.setAecEnabled(false); }, AECMode::gated},
    };
    // One controller serves the whole table, so the variable has to be read again at each start
    // and not once at construction.
    auto& controller = ready();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tanduAec.value_or("unset"));
        if (c.tanduAec)
            f_.environment["TANDU_AEC"] = *c.tanduAec;
        else
            f_.environment.erase("TANDU_AEC");
        c.whileIdle(controller);
        // Engaged before each start, since a flag left over from an earlier capture is what the
        // start has to clear.
        controller.aecState()->setGateEngaged(true);
        mark();
        controller.start();
        EXPECT_EQ(controller.aecState()->mode(), c.mode);
        EXPECT_FALSE(controller.aecState()->gateEngaged());
        const auto lines = linesSinceMark();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "[sidecar] AEC ready (engine=tevrin-aec3, mode=" + std::string(rawValue(c.mode)) + ")"),
                  lines.end());
        controller.stop();
    }
}

TEST_F(ControllerCapture, SetConfigSwitchesTheModeAndOnlyOffAndOnClearTheFlagAndResetTheKeeper) {
    struct Case {
        std::string name;
        std::function<void(SidecarController&)> change;
        std::string line;
        AECMode mode;
        bool flag;  // the gate flag after the change (it was engaged)
        bool keeperReset;
    };
    // The capture starts in mode on, so a word that is not recognised must leave on in place.
    // Switching by setAecEnabled changes the mode but leaves the gate flag and the keeper alone;
    // setAecMode clears the flag and resets the keeper for "off" and "on", but not for "gated".
    const std::vector<Case> cases = {
        {"enabled false", [](SidecarController& c) { c.setAecEnabled(false); },
         "[sidecar] set_config aec_enabled=false (mode=off)", AECMode::off, true, false},
        {"enabled true", [](SidecarController& c) { c.setAecEnabled(true); },
         "[sidecar] set_config aec_enabled=true (mode=on)", AECMode::on, true, false},
        {"off", [](SidecarController& c) { c.setAecMode("off"); }, "[sidecar] set_config aec_mode=off", AECMode::off,
         false, true},
        {"on", [](SidecarController& c) { c.setAecMode("on"); }, "[sidecar] set_config aec_mode=on", AECMode::on, false,
         true},
        {"gated", [](SidecarController& c) { c.setAecMode("gated"); }, "[sidecar] set_config aec_mode=gated",
         AECMode::gated, true, false},
        {"Gated", [](SidecarController& c) { c.setAecMode("Gated"); },
         "[sidecar] set_config aec_mode=Gated ignored (expected off|on|gated)", AECMode::on, true, false},
        {"empty", [](SidecarController& c) { c.setAecMode(""); },
         "[sidecar] set_config aec_mode= ignored (expected off|on|gated)", AECMode::on, true, false},
    };
    const auto noise = harness::whiteNoise(4096, 0.1, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f_.environment["TANDU_AEC"] = "on";
        f_.clock = kStartClock;
        auto& controller = ready();
        controller.start();  // the keeper counts from the start's clock
        // The clock moves 100 seconds between start and change, so the two possible origins of the
        // keeper's count can be told apart later.
        f_.clock = kStartClock + 100;
        controller.aecState()->setGateEngaged(true);
        mark();
        c.change(controller);
        // Compared before settleWorker, whose restart adds lines to the log.
        EXPECT_EQ(linesSinceMark(), Strings{c.line});
        EXPECT_EQ(controller.aecState()->mode(), c.mode);
        EXPECT_EQ(controller.aecState()->gateEngaged(), c.flag);
        settleWorker();
        // Checked a second time because work queued by the change runs later on the worker, and it
        // too must leave the flag as expected.
        EXPECT_EQ(controller.aecState()->gateEngaged(), c.flag);

        // A reading of the keeper tells since when it counts: the start, or the reset.
        controller.aecState()->setMode(AECMode::gated);
        // 2 s at 48 kHz: the detector's converter holds back its first second's worth at first.
        for (int b = 0; b < 24; ++b) {
            // 24 buffers of 4096 frames are 98304 frames, or 2.048 seconds at 48 kHz. Both sources
            // get the same samples, in alternation, so neither runs ahead of the other by more
            // than one buffer.
            ASSERT_TRUE(f_.backend->push(Kind::system, noise));
            ASSERT_TRUE(f_.backend->push(Kind::mic, noise));
        }
        const auto readings = f_.sink.waitFor("bleed_eval");
        ASSERT_EQ(readings.size(), 1u);
        // The event gives the time in milliseconds and the clock in seconds. A reset keeper counts
        // from 800000100 s, reported as 800000100000, and an untouched one from 800000000 s.
        EXPECT_EQ(number(readings[0], "since"), (c.keeperReset ? kStartClock + 100 : kStartClock) * 1000);
        controller.stop();
        // Destroyed before the next round calls ready(): assigning to a unique_ptr builds the new
        // controller first, so two would otherwise share the fixture for a moment.
        controller_.reset();
    }
}

TEST_F(ControllerCapture, AReconfiguredEngineRestartsWithTheNewFormatOrReportsWhyNot) {
    struct Case {
        std::string name;
        Kind kind;
        bool fails;
        Strings lines;
        Strings calls;
        std::optional<std::string> error;
    };
    const std::string sys = "[sidecar] System audio ";
    const std::string mic = "[sidecar] Mic ";
    // The log carries the exception's textual form, while the error event carries its bare
    // message, so the two expectations are built differently.
    const auto failure = [](const char* textOf) {
        return vocalith::textualForm(std::make_exception_ptr(platform::AudioEngineError(textOf)));
    };
    // The order differs by source, as it does at the first start: the system engine starts and is
    // then tapped, the microphone is tapped and then started. A failed start therefore leaves the
    // system engine without a new tap, while the microphone's has been installed already.
    const std::vector<Case> cases = {
        {"system",
         Kind::system,
         false,
         {sys + "engine configuration changed \u2014 restarting engine",
          sys + "new format: 2 ch, 44100.0 Hz, Float32, deinterleaved", sys + "engine restarted successfully"},
         {"engine 1 configurationChange", "engine 1 removeTap 0", "engine 1 start",
          "engine 1 installTap 0 4096 2 ch, 44100.0 Hz, Float32, deinterleaved"},
         std::nullopt},
        {"system failing",
         Kind::system,
         true,
         {sys + "engine configuration changed \u2014 restarting engine",
          sys + "new format: 2 ch, 44100.0 Hz, Float32, deinterleaved",
          sys + "engine restart failed: " + failure("system engine start 2 refused")},
         {"engine 1 configurationChange", "engine 1 removeTap 0", "engine 1 start"},
         "System audio engine restart failed: system engine start 2 refused"},
        {"microphone",
         Kind::mic,
         false,
         {mic + "audio engine configuration changed \u2014 restarting engine",
          mic + "new format: 1 ch, 44100.0 Hz, Float32, deinterleaved", mic + "audio engine restarted successfully"},
         {"engine 2 configurationChange", "engine 2 removeTap 0",
          "engine 2 installTap 0 4096 1 ch, 44100.0 Hz, Float32, deinterleaved", "engine 2 start"},
         std::nullopt},
        {"microphone failing",
         Kind::mic,
         true,
         {mic + "audio engine configuration changed \u2014 restarting engine",
          mic + "new format: 1 ch, 44100.0 Hz, Float32, deinterleaved",
          mic + "audio engine restart failed: " + failure("mic engine start 2 refused")},
         {"engine 2 configurationChange", "engine 2 removeTap 0",
          "engine 2 installTap 0 4096 1 ch, 44100.0 Hz, Float32, deinterleaved", "engine 2 start"},
         "Mic audio engine restart failed: mic engine start 2 refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        // Start 1 is the capture's own and must succeed; start 2 is the restart, and that one is
        // refused.
        if (c.fails)
            f.backend->configure(
                [&](auto& s) { (c.kind == Kind::system ? s.failingSystemStarts : s.failingMicStarts) = {2}; });
        SidecarController controller(f.dependencies());
        controller.initialize();
        controller.start();
        // The first buffer's event is awaited before the marks are taken, which keeps that
        // buffer's traces out of the restart's lines.
        ASSERT_TRUE(f.backend->push(c.kind, 4096, 0.25f));
        ASSERT_EQ(f.sink.waitFor("audio_started").size(), 1u);
        const auto lineMark = f.lines().size();
        const auto callMark = f.backend->callCount();

        ASSERT_TRUE(f.backend->changeConfiguration(c.kind, 44100));
        // The restart runs on the controller's worker, so its closing line, whether success or
        // failure, tells when the lists can be compared.
        ASSERT_TRUE(f.waitForLine(c.lines.back()));
        const auto lines = f.lines();
        EXPECT_EQ(Strings(lines.begin() + static_cast<std::ptrdiff_t>(lineMark), lines.end()), c.lines);
        EXPECT_EQ(captureCalls(f.backend->callsFrom(callMark)), c.calls);  // tap and aggregate device kept
        const auto errors = f.sink.events("error");
        EXPECT_EQ(errors.size(), c.error ? 1u : 0u);
        if (c.error && !errors.empty()) {
            EXPECT_EQ(textOf(errors[0], "message"), *c.error);
        }

        // Restarted: new statistics, so a second audio_started and a first buffer without a gap.
        EXPECT_EQ(f.backend->push(c.kind, 4096, 0.25f), !c.fails);
        // An engine whose restart failed accepts no buffer, so new statistics can be looked for
        // just in the successful rows. There the buffer count begins at #1 again, although one was
        // pushed before the restart.
        if (!c.fails) {
            const auto started = f.sink.waitFor("audio_started", 2);
            ASSERT_EQ(started.size(), 2u);
            EXPECT_EQ(textOf(started[1], "source"), c.kind == Kind::system ? "system" : "microphone");
            EXPECT_EQ(f.lines().back(), std::string("[sidecar] ") + (c.kind == Kind::system ? "sys" : "mic") +
                                            " buf #1 rms=0.25 max_rms=0.25");
        }
        // A failed restart is reported but does not end the capture: the state stays at capturing
        // until stop is called, and stop still leaves no engine running.
        EXPECT_EQ(controller.state(), SidecarController::State::capturing);
        controller.stop();
        EXPECT_EQ(f.backend->runningEngines(), 0);
    }
}

TEST_F(ControllerCapture, RestartHandlersDoNothingWithoutTheirEngine) {
    struct Case {
        std::string name;
        std::function<void(sidecartest::FakeAudioBackend::Script&)> script;
        bool start;
    };
    // Both sources lack an engine in the idle row; in the other two, just the one that was refused
    // does.
    const std::vector<Case> cases = {
        {"microphone denied", [](auto& s) { s.authorisation = platform::MicrophoneAuthorisation::denied; }, true},
        {"tap refused", [](auto& s) { s.tapStatus = -5; }, true},
        {"idle", [](auto&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.backend->configure(c.script);
        SidecarController controller(f.dependencies());
        controller.initialize();
        if (c.start) controller.start();
        const auto lines = f.lines();
        const auto calls = captureCalls(f.backend->calls());  // the device monitor reads whenever it runs
        const auto events = f.sink.events("error").size();
        // The handlers are called directly, as a source without an engine has no observer to call
        // them. The handler of a source that does run is left out, since it would really restart
        // its engine. In the idle row both conditions hold and both handlers are called.
        if (c.name != "tap refused") controller.handleMicConfigChange();
        if (c.name != "microphone denied") controller.handleSystemAudioConfigChange();
        EXPECT_EQ(f.lines(), lines);
        EXPECT_EQ(captureCalls(f.backend->calls()), calls);
        EXPECT_EQ(f.sink.events("error").size(), events);
        controller.stop();
    }
}

TEST_F(ControllerCapture, ObserversGoAtStopAndARestartPostedForAnEarlierCaptureIsDropped) {
    auto& controller = ready();
    controller.start();
    ASSERT_EQ(f_.backend->handlerCount(), 2u);
    controller.stop();
    EXPECT_EQ(f_.backend->handlerCount(), 0u);
    // The backend still hands out handlers that have been removed, which lets the test play a
    // notification that was already on its way when the capture stopped.
    const auto earlier = f_.backend->handlersEverSet();
    ASSERT_EQ(earlier.size(), 2u);

    controller.start();
    for (const auto& handler : earlier) handler();  // late notifications of the first capture's engines
    // A genuine change is queued behind the late ones. The worker takes its jobs in order, so once
    // this restart has succeeded the late ones have had their turn, and counting the lines is
    // conclusive.
    ASSERT_TRUE(f_.backend->changeConfiguration(Kind::system));
    ASSERT_TRUE(f_.waitForLine("[sidecar] System audio engine restarted successfully"));
    const auto lines = f_.lines();
    // Exactly one, from the genuine change. A late system notification taken for the new capture
    // would make it two, and a late microphone one would show in the count below.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[sidecar] System audio engine configuration changed \u2014 restarting engine"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[sidecar] Mic audio engine configuration changed \u2014 restarting engine"),
              0);
    controller.stop();
}

}  // namespace

namespace {

// A recogniser held at its calls as a loaded machine holds it: the test lets it go, and from a
// chosen moment on each call moves the fixture's steady clock by the time it takes.
class HeldRecogniser {
public:
    // Hooks itself into the stream's beforeProcess, keeping references to this object and to the
    // stream. Both must outlive the controller that makes the calls, so create this before the
    // controller.
    HeldRecogniser(ControllerFixture& f, sidecartest::ScriptedNemotron& stream, double secondsPerCall)
        : f_(f), secondsPerCall_(secondsPerCall) {
        // Each buffer names itself by its first sample (b + 1) / 1024; its word, a sentence of its
        // own (so a chunk of its own), starts 10 ms into it, on the recogniser's own time (of what
        // it was fed).
        stream.beforeProcess = [this, &stream](int call, const platform::PcmBuffer& buffer) {
            // Undoes the scaling used when pushing: buffer 16 carries 17/1024, which gives 17 - 1
            // = 16. The added one keeps buffer 0 from being silent.
            const int b = static_cast<int>(std::lround(buffer.floatChannelData(0)[0] * 1024)) - 1;
            // Calls count from 1 and a buffer lasts 0.25 s, so the fifth call begins after 1.0 s
            // of fed audio. Skipped audio is not in this figure, so after a skip the recogniser's
            // time falls behind the stream's and the controller has to make up the difference.
            const double fedBefore = 0.25 * (call - 1);
            stream.decodedByCall[call] = {
                timing(kCaptureBoundary + "w" + std::to_string(b) + ".", fedBefore + 0.01, fedBefore + 0.05)};
            std::unique_lock guard(lock_);
            // The arrival is recorded and announced before the wait, so waitHandled can return
            // while the recogniser is still held at this very buffer.
            handled_.push_back(b);
            changed_.notify_all();
            changed_.wait(guard, [&] { return !held_; });
            // Read after the wait, so a call that was already held when timeCalls() was made takes
            // its time as well.
            if (timing_) f_.steadyClock = f_.steadyClock + secondsPerCall_;
        };
    }
    // Stops the next call to reach the wait; a call already past it runs on.
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void release() {
        std::lock_guard guard(lock_);
        held_ = false;
        changed_.notify_all();
    }
    // From now on each call takes its time on the steady clock.
    void timeCalls() {
        std::lock_guard guard(lock_);
        timing_ = true;
    }
    // Waits (a minute at most) until buffer b has reached the recogniser.
    bool waitHandled(int b) {
        std::unique_lock guard(lock_);
        // The search covers the whole record, so a buffer handled earlier returns at once. A
        // skipped buffer never arrives and costs the full minute, so wait just for one that cannot
        // be skipped.
        return changed_.wait_for(guard, std::chrono::seconds(60),
                                 [&] { return std::find(handled_.begin(), handled_.end(), b) != handled_.end(); });
    }
    std::vector<int> handled() {
        std::lock_guard guard(lock_);
        return handled_;
    }

private:
    ControllerFixture& f_;
    const double secondsPerCall_;
    // Guards the record and both flags, which the test's thread and the recogniser's thread share.
    // Waiting on changed_ gives the lock up, so release() can get in while a call is held.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> handled_;
    bool held_ = false;
    bool timing_ = false;
};

// A recogniser that cannot keep up, on either stream: past the bound its oldest waiting audio is
// skipped, each span told (`asr_skipped`) before the audio after it, and the words after a span
// keep their time on the stream. At the stop, what waits is transcribed until the drain time is up
// on the steady clock, the rest told (`asr_untranscribed`) before the last words. Sweep: stream x
// bound and level kept x buffers pushed while the recogniser is held.
TEST_F(ControllerCapture, ARecogniserThatFallsBehindSkipsItsOldestAudioAndAStopTranscribesWhatWaitsInItsTime) {
    // Past limit seconds of backlog the oldest audio goes until at most keep seconds are left. A
    // keep of 0 still leaves the newest buffer.
    struct Bound {
        double limit, keep;
    };
    int cells = 0;
    for (const Kind kind : {Kind::system, Kind::mic}) {
        for (const Bound bound : {Bound{2, 1}, Bound{2, 0}, Bound{3, 2.5}}) {
            for (const int pushed : {20, 41}) {
                const bool system = kind == Kind::system;
                SCOPED_TRACE(std::string(system ? "system" : "mic") + ", bound " + std::to_string(bound.limit) +
                             " keeping " + std::to_string(bound.keep) + ", " + std::to_string(pushed) + " buffers");
                ++cells;
                ControllerFixture f;
                f.settings.asrBacklogLimitSeconds = bound.limit;
                f.settings.asrBacklogKeepSeconds = bound.keep;
                // With calls that take 0.25 s each, a drain of one second has room for four.
                f.settings.asrStopDrainSeconds = 1.0;
                f.environment["TANDU_AEC"] = "off";  // the microphone reaches its recogniser as it came
                f.monitorsRun = true;
                f.backend->configure([](auto& s) { s.systemRate = s.micRate = 16384; });  // 4096 frames: 0.25 s
                auto& stream = system ? f.systemStream : f.micStream;
                HeldRecogniser recogniser(f, stream, 0.25);
                // Set just before the stop. The exchange lets one clock reading alone release the
                // recogniser; the readings before and after it simply return the time.
                std::atomic<bool> stopping = false;
                auto dependencies = f.dependencies();
                // The stop reads its deadline first: only then does the recogniser go on.
                dependencies.steadyTime = [&] {
                    // The time is taken before the release. Released first, a call could move the
                    // clock on by 0.25 s before this reading, and the stop's deadline would lie
                    // too late.
                    const double now = f.steadyClock;
                    if (stopping.exchange(false)) recogniser.release();
                    return now;
                };
                SidecarController controller(std::move(dependencies));
                controller.initialize();
                controller.start();
                const auto push = [&](int b) {
                    ASSERT_TRUE(f.backend->push(kind, 4096, static_cast<float>(b + 1) / 1024));
                };

                // Held from its first buffer on, the recogniser falls behind.
                recogniser.hold();
                push(0);
                // Buffer 0 must be in the recogniser's hands before the others are pushed, so that
                // exactly one is being handled and the rest wait, as the model below assumes.
                ASSERT_TRUE(recogniser.waitHandled(0));
                for (int b = 1; b < pushed; ++b) push(b);
                recogniser.release();
                // The last buffer pushed is the newest, which is never skipped, so this wait can
                // be met in each cell.
                ASSERT_TRUE(recogniser.waitHandled(pushed - 1));
                // The reference: the first buffer at the recogniser, the others waiting; past the
                // bound the oldest waiting go until what is left is within the level kept (the
                // newest always stays).
                std::vector<int> reached = {0};
                {
                    // Example with limit 2, keep 1 and 20 buffers: when buffer 8 arrives the
                    // backlog is 2.25 s, so 1 to 5 go and 6, 7 and 8 stay, at 1.0 s. The same
                    // happens at 13 and at 18, which leaves 16 to 18. Buffer 19 joins them, and 0,
                    // 16, 17, 18 and 19 reach the recogniser.
                    std::deque<int> waitingNow;
                    for (int b = 1; b < pushed; ++b) {
                        waitingNow.push_back(b);
                        // The added one is the buffer being handled: it counts towards the backlog
                        // but can no longer be skipped.
                        double backlog = 0.25 * static_cast<double>(waitingNow.size() + 1);
                        if (backlog <= bound.limit) continue;
                        while (backlog > bound.keep && waitingNow.size() > 1) {
                            waitingNow.pop_front();
                            backlog -= 0.25;
                        }
                    }
                    reached.insert(reached.end(), waitingNow.begin(), waitingNow.end());
                }
                // The microphone's buffers reach its queue through the echo path's own thread,
                // which may trail the pushes: only the system audio's drops are fixed in advance.
                if (system) {
                    EXPECT_EQ(recogniser.handled(), reached);
                }

                // Held again with a few buffers waiting, within the bound: then the stop.
                const int waiting = 6;
                recogniser.hold();
                // Seven buffers go in: one to be held and six to wait. That is 1.75 s, under the
                // smallest limit of 2, so no further skip mixes into the stop.
                for (int b = pushed; b <= pushed + waiting; ++b) push(b);
                ASSERT_TRUE(recogniser.waitHandled(pushed));
                if (!system) {
                    // Through the echo path: every buffer waits for the recogniser before the stop.
                    const double all = 0.25 * (waiting + 1);
                    // Polls for up to a minute (6000 times 10 ms) until the latest lag report
                    // shows the full 1.75 s. Quarters of a second are exact in binary, so
                    // comparing with == is sound.
                    for (int i = 0; i < 6000; ++i) {
                        const auto lags = f.sink.events("asr_lag");
                        if (!lags.empty() && number(lags.back(), "mic_s") == all) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
                // The order matters: first the calls take time, then the next clock reading may
                // release the recogniser, then the stop makes that reading. The held buffer's call
                // thus already counts against the drain.
                recogniser.timeCalls();
                stopping = true;
                controller.stop();

                // What reached the recogniser and what was skipped tile the stream.
                const std::vector<int> handled = recogniser.handled();
                std::vector<std::pair<double, double>> spans;
                for (const int b : handled) spans.emplace_back(0.25 * b, 0.25 * (b + 1));
                const auto skips = f.sink.events("asr_skipped");
                // Adds the skipped stretches to those that were handled. Sorted together they must
                // join end to end from 0: a gap would be audio lost without a report, an overlap
                // audio both skipped and transcribed. It makes no difference whether a stretch is
                // told in one event or in several.
                for (const auto& skip : skips) {
                    EXPECT_EQ(number(skip, "speaker"), system ? 2 : 1);
                    spans.emplace_back(number(skip, "ts_start"), number(skip, "ts_end"));
                }
                std::sort(spans.begin(), spans.end());
                double at = 0;
                for (const auto& [start, end] : spans) {
                    EXPECT_DOUBLE_EQ(start, at);
                    at = end;
                }
                // The drain's second: the held buffer and three more, each a quarter of it; the
                // rest left untranscribed.
                EXPECT_DOUBLE_EQ(at, 0.25 * (pushed + 4));
                // With 20 pushed before, the drain handles 20 to 23 and its four calls use up the
                // one second, so the tiles end at 6.0 s. Buffers 24, 25 and 26 remain, which is
                // the 0.75 s reported as untranscribed.
                EXPECT_EQ(handled.back(), pushed + 3);
                // Even the shorter run pushes 5 s, more than the largest limit of 3, so skips are
                // expected in each cell of the sweep.
                EXPECT_EQ(skips.empty(), 0.25 * pushed <= bound.limit);
                const auto untranscribed = f.sink.events("asr_untranscribed");
                ASSERT_EQ(untranscribed.size(), 1u);
                EXPECT_DOUBLE_EQ(number(untranscribed[0], system ? "system_s" : "mic_s"), 0.25 * (waiting - 3));
                // The other source got no audio and must report zero instead of sharing the
                // figure.
                EXPECT_DOUBLE_EQ(number(untranscribed[0], system ? "mic_s" : "system_s"), 0.0);
                // Never more waiting than the bound, the buffer being handled and the newest.
                for (const auto& lag : f.sink.events("asr_lag"))
                    EXPECT_LE(number(lag, system ? "system_s" : "mic_s"), bound.limit + 0.5);

                // Each word starts where its buffer lies on the stream; the skipped spans come
                // between the words around them, and the untranscribed audio is told after the
                // last words transcribed.
                const auto events = f.sink.events();
                // Positions in the event list, with -1 for not seen. A missing report leaves told
                // at -1, and the final comparison then fails.
                std::ptrdiff_t told = -1, lastChunk = -1;
                double lastEnd = 0;
                std::vector<int> words;
                for (std::size_t i = 0; i < events.size(); ++i) {
                    const std::string name = textOf(events[i], "event");
                    if (name == "asr_untranscribed") told = static_cast<std::ptrdiff_t>(i);
                    if (name == "asr_skipped") {
                        // A skip is told after the words before it, so the last final word must
                        // have ended by the time the skipped stretch begins.
                        EXPECT_LE(lastEnd, number(events[i], "ts_start"));
                    }
                    if (name != "transcript_chunk" || !std::get<bool>(events[i].at("is_final"))) continue;
                    lastChunk = static_cast<std::ptrdiff_t>(i);
                    const std::string text = textOf(events[i], "text");
                    // The text is like "w16.": dropping the first letter leaves "16.", and stoi
                    // stops at the full stop.
                    const int b = std::stoi(text.substr(1));
                    // In the example above, buffer 16 is the recogniser's second call, which puts
                    // the word at 0.26 s on its own time. The event must say 4.01 s, its place on
                    // the stream.
                    EXPECT_DOUBLE_EQ(number(events[i], "ts_start"), 0.25 * b + 0.01) << text;
                    lastEnd = number(events[i], "ts_end");
                    words.push_back(b);
                }
                // Each buffer handled gives exactly one final word, in the order handled, so
                // skipping neither loses nor repeats nor swaps words around it.
                EXPECT_EQ(words, recogniser.handled());
                EXPECT_GT(told, lastChunk);
            }
        }
    }
    // Two sources, three bounds and two lengths make 12 cells; a change to the sweep has to change
    // this number too.
    EXPECT_EQ(cells, 12);
}

}  // namespace

#include "platform/audio/AudioFile.hpp"
#include "sidecar/Sources/AudioTapCLI/SidecarController.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/ControllerFakes.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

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

std::string textOf(const Event& event, const std::string& key) { return std::get<std::string>(event.at(key)); }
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
    Strings out;
    for (const auto& call : calls)
        if (call.starts_with("engine") || call.starts_with("makeEngine") || call.starts_with("setConfiguration") ||
            call.starts_with("create") || call.starts_with("destroy"))
            out.push_back(call);
    return out;
}

class ControllerCapture : public ::testing::Test {
protected:
    ControllerFixture f_;
    std::unique_ptr<SidecarController> controller_;
    std::size_t lineMark_ = 0, callMark_ = 0, eventMark_ = 0;

    // An initialised controller of the fixture's engine.
    SidecarController& ready() {
        controller_ = std::make_unique<SidecarController>(f_.dependencies());
        controller_->initialize();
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
        controller.start();
        EXPECT_EQ(f.names(), Strings{"error"});
        EXPECT_EQ(textOf(f.sink.events()[0], "message"), "Models not loaded");
        EXPECT_EQ(controller.state(), SidecarController::State::initialising);
        EXPECT_EQ(f.backendsMade, 0);
        EXPECT_TRUE(f.lines().empty());

        controller.initialize();
        controller.start();
        ASSERT_EQ(controller.state(), SidecarController::State::capturing);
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
    controller.start();  // refused: reads no time
    controller.initialize();
    f_.sink.clear();
    mark();
    controller.start();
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
    EXPECT_TRUE(eventsSinceMark().empty());
    f_.testThreadTimes = {5000.0};
    controller.start();  // refused while capturing: reads no time either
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
    const Strings both = {"destroyAggregateDevice 1001", "destroyProcessTap 1000"};
    const auto failingSlidingWindow = [](std::size_t failing, bool load) {
        return [failing, load](ControllerFixture& f) {
            f.onSlidingWindow = [failing, load](ScriptedSlidingWindow& made, std::size_t index) {
                if (index == failing) (load ? made.loadFails : made.startFails) = true;
            };
        };
    };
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
        c.script(f);
        controller.aecState()->setGateEngaged(true);
        try {
            controller.start();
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
        for (const auto& made : f.slidingWindows) EXPECT_EQ(made.calls.back(), "cancel");
        const auto lines = f.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sidecar] Audio capture started"), 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sidecar] Audio capture stopped"), 0);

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
    f_.systemStream.decodedByCall = {{1, {timing(kCaptureBoundary + "hello", 0.0, 0.08)}}};
    f_.systemStream.decodedAtFinish = {timing(kCaptureBoundary + "there", 0.1, 0.2)};
    testsupport::TempFolder folder("capture-stop");
    WavCaptureRegistry recordings(
        [&](const std::string& name) -> std::optional<std::string> {
            if (name == "TANDU_AEC_CAPTURE_DIR") return folder.path().string();
            return std::nullopt;
        },
        f_.logger());
    f_.wavCapture = &recordings;
    auto& controller = ready();
    controller.stop();  // idle: nothing at all
    EXPECT_TRUE(linesSinceMark().empty());
    EXPECT_TRUE(f_.backend->calls().empty());

    controller.start();
    ASSERT_TRUE(f_.backend->push(Kind::system, 4096, 0.25f));
    ASSERT_TRUE(f_.backend->push(Kind::mic, 2048, 0.25f));
    ASSERT_EQ(f_.sink.waitFor("vad_start").size(), 1u);
    mark();
    controller.stop();
    EXPECT_EQ(controller.state(), SidecarController::State::idle);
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
    EXPECT_EQ(number(end, "speaker"), 2);
    EXPECT_EQ(number(end, "ts"), 0);
    EXPECT_EQ(linesSinceMark(), Strings{"[sidecar] Audio capture stopped"});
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
    EXPECT_EQ(platform::AudioFile(folder / "system.wav").length(), 1024);
}

TEST_F(ControllerCapture, StopEndsADeveloperDelayUnderWay) {
    using namespace std::chrono_literals;
    f_.systemStream.decodedAtFinish = {timing(kCaptureBoundary + "bye", 0.0, 0.08)};
    auto dependencies = f_.dependencies();
    dependencies.sourceEnvironment.devAsrSlowMs = 600000;  // ten minutes before each recogniser call
    controller_ = std::make_unique<SidecarController>(std::move(dependencies));
    controller_->initialize();
    controller_->start();
    ASSERT_TRUE(f_.backend->push(Kind::system, 4096, 0.25f));
    std::this_thread::sleep_for(200ms);  // its feed is in the delay
    mark();
    auto stopping = std::async(std::launch::async, [&] { controller_->stop(); });
    // The deadline only turns the old ten-minute wait into a failure.
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(controller_->state(), SidecarController::State::idle);
    EXPECT_EQ(f_.systemStream.finishes, 1);
    EXPECT_EQ(textOf(eventsNamed("transcript_chunk").at(0), "text"), "bye");
}

TEST_F(ControllerCapture, DestroyFailuresAreLoggedWithTheirIDsAndTheTeardownGoesOn) {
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
        auto at = lines.begin();
        for (const auto& line : c.startLines) {
            at = std::find(at, lines.end(), line);
            EXPECT_NE(at, lines.end()) << line;
        }
        EXPECT_EQ(f.backend->handlerCount(), 1u);
        ASSERT_TRUE(f.backend->push(c.running, 4096, 0.25f));
        const auto chunks = f.sink.waitFor("transcript_chunk");
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(number(chunks[0], "speaker"), c.running == Kind::system ? 2 : 1);

        const auto from = f.backend->callCount();
        controller.stop();
        EXPECT_EQ(captureCalls(f.backend->callsFrom(from)), c.stopCalls);
        EXPECT_EQ(f.lines().back(), "[sidecar] Audio capture stopped");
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
    const std::vector<Case> cases = {
        {std::nullopt, [](SidecarController& c) { c.setAecMode("off"); }, AECMode::gated},
        {"off", [](SidecarController& c) { c.setAecEnabled(true); }, AECMode::off},
        {"1", [](SidecarController& c) { c.setAecMode("off"); }, AECMode::on},
        {"0", [](SidecarController& c) { c.setAecMode("gated"); }, AECMode::off},
        {"on", [](SidecarController& c) { c.setAecEnabled(false); }, AECMode::on},
        {"OFF", [](SidecarController& c) { c.setAecEnabled(false); }, AECMode::gated},
    };
    auto& controller = ready();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tanduAec.value_or("unset"));
        if (c.tanduAec)
            f_.environment["TANDU_AEC"] = *c.tanduAec;
        else
            f_.environment.erase("TANDU_AEC");
        c.whileIdle(controller);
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
    const auto noise = testsupport::whiteNoise(4096, 0.1, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f_.environment["TANDU_AEC"] = "on";
        f_.clock = kStartClock;
        auto& controller = ready();
        controller.start();  // the keeper counts from the start's clock
        f_.clock = kStartClock + 100;
        controller.aecState()->setGateEngaged(true);
        mark();
        c.change(controller);
        EXPECT_EQ(linesSinceMark(), Strings{c.line});
        EXPECT_EQ(controller.aecState()->mode(), c.mode);
        EXPECT_EQ(controller.aecState()->gateEngaged(), c.flag);
        settleWorker();
        EXPECT_EQ(controller.aecState()->gateEngaged(), c.flag);

        // A reading of the keeper tells since when it counts: the start, or the reset.
        controller.aecState()->setMode(AECMode::gated);
        // 2 s at 48 kHz: the detector's converter holds back its first second's worth at first.
        for (int b = 0; b < 24; ++b) {
            ASSERT_TRUE(f_.backend->push(Kind::system, noise));
            ASSERT_TRUE(f_.backend->push(Kind::mic, noise));
        }
        const auto readings = f_.sink.waitFor("bleed_eval");
        ASSERT_EQ(readings.size(), 1u);
        EXPECT_EQ(number(readings[0], "since"), (c.keeperReset ? kStartClock + 100 : kStartClock) * 1000);
        controller.stop();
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
    const auto failure = [](const char* textOf) {
        return vocalith::textualForm(std::make_exception_ptr(platform::AudioEngineError(textOf)));
    };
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
        if (c.fails)
            f.backend->configure(
                [&](auto& s) { (c.kind == Kind::system ? s.failingSystemStarts : s.failingMicStarts) = {2}; });
        SidecarController controller(f.dependencies());
        controller.initialize();
        controller.start();
        ASSERT_TRUE(f.backend->push(c.kind, 4096, 0.25f));
        ASSERT_EQ(f.sink.waitFor("audio_started").size(), 1u);
        const auto lineMark = f.lines().size();
        const auto callMark = f.backend->callCount();

        ASSERT_TRUE(f.backend->changeConfiguration(c.kind, 44100));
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
        if (!c.fails) {
            const auto started = f.sink.waitFor("audio_started", 2);
            ASSERT_EQ(started.size(), 2u);
            EXPECT_EQ(textOf(started[1], "source"), c.kind == Kind::system ? "system" : "microphone");
            EXPECT_EQ(f.lines().back(), std::string("[sidecar] ") + (c.kind == Kind::system ? "sys" : "mic") +
                                            " buf #1 rms=0.25 max_rms=0.25");
        }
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
    const auto earlier = f_.backend->handlersEverSet();
    ASSERT_EQ(earlier.size(), 2u);

    controller.start();
    for (const auto& handler : earlier) handler();  // late notifications of the first capture's engines
    ASSERT_TRUE(f_.backend->changeConfiguration(Kind::system));
    ASSERT_TRUE(f_.waitForLine("[sidecar] System audio engine restarted successfully"));
    const auto lines = f_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[sidecar] System audio engine configuration changed \u2014 restarting engine"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[sidecar] Mic audio engine configuration changed \u2014 restarting engine"),
              0);
    controller.stop();
}

}  // namespace

/*
 * Runs the permission check and its system-audio probe against simulated backends and compares the
 * events, log lines and backend calls they leave. The probe listens on one engine to a tap placed
 * in an aggregate device, plays a quiet tone on a second engine, and grants when the peak it hears
 * is high enough. Scenario files choose what is playing and which step fails, while a fake
 * backend, fed buffer by buffer from the test, checks when the probe answers.
 */
#include "sidecar/Sources/AudioTapCLI/PermissionCheck.hpp"
#include "tests/sidecar/Sources/AudioTapCLI/FakeAudioBackend.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <numbers>
#include <thread>
#include <unistd.h>

namespace {

using namespace tandu;
using harness::TempFolder;

using Lines = std::vector<std::string>;

// What services() returns points back here: the sink is a raw pointer to sink_ and the log
// callback holds `this`, so it must not outlive the fixture. All services of one test share sink_
// and log_. The log is locked because the check may run on another thread than the test, as in the
// window test.
class PermissionCheck : public ::testing::Test {
protected:
    TempFolder folder_{"permission"};
    RecordingEventSink sink_;
    std::mutex logLock_;
    Lines log_;

    CaptureServices services(const std::string& json) {
        CaptureServices s;
        s.backend = platform::makeScenarioAudioBackend(folder_.write("scenario.json", json));
        s.sink = &sink_;
        s.log = [this](std::string_view line) {
            std::lock_guard guard(logLock_);
            log_.emplace_back(line);
        };
        s.absoluteTime = [] { return 1000.0; };
        s.processID = static_cast<std::uint32_t>(::getpid());
        return s;
    }

    // 0.3 s of audio: a few 4096-frame buffers at 48 kHz.
    static PermissionProbe probe() { return {std::chrono::milliseconds(300), std::chrono::seconds(10)}; }

    // "name:permission[:granted]" per event.
    Lines events() {
        Lines out;
        for (const auto& event : sink_.events()) {
            std::string line =
                std::get<std::string>(event.at("event")) + ":" + std::get<std::string>(event.at("permission"));
            // Requests and denials carry no "granted", so their lines end after the permission.
            if (event.contains("granted")) line += std::get<bool>(event.at("granted")) ? ":true" : ":false";
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(PermissionCheck, EachScenarioGivesItsAnswers) {
    testsupport::writeFloatWav(folder_ / "playing.wav", 48000, {std::vector<float>(48000, 0.3f)});
    testsupport::writeFloatWav(folder_ / "floor.wav", 48000, {std::vector<float>(48000, 1e-6f)});
    struct Case {
        std::string json;
        Lines events;
        std::optional<std::string> stderrLine;  // the last line
    };
    const Lines bothGranted = {"permission_result:microphone:true", "permission_result:system_audio:true"};
    // Without its tone the probe hears only what the scenario plays, which lets the rows place the
    // limit: a peak of 1e-6 is refused, 0.3 granted. A tone that fails to start does not end the
    // probe.
    const std::string toneFails = R"("engine_start_failures": [{"engine": "tone"}])";
    // An undetermined microphone adds the request and its result ahead of the usual two results. A
    // denied one does not end the check: system audio is still probed.
    const std::vector<Case> cases = {
        {"{}", bothGranted, "[sidecar] permission check: system-audio peak=0.0009999998"},
        {R"({"tap_status": 1852797029})",
         {"permission_result:microphone:true", "permission_result:system_audio:false"},
         "[sidecar] permission check: tap creation refused"},
        {R"({"system": "playing.wav", )" + toneFails + "}", bothGranted,
         "[sidecar] permission check: system-audio peak=0.3"},
        {"{" + toneFails + "}",
         {"permission_result:microphone:true", "permission_result:system_audio:false"},
         "[sidecar] permission check: system-audio peak=0.0"},
        {R"({"system": "floor.wav", )" + toneFails + "}",
         {"permission_result:microphone:true", "permission_result:system_audio:false"},
         "[sidecar] permission check: system-audio peak=1e-06"},
        {R"({"aggregate_status": 3})",
         {"permission_result:microphone:true", "permission_result:system_audio:false"},
         "[sidecar] permission check: setup failed (AudioHardwareCreateAggregateDevice failed (3)) — treating as "
         "unverifiable"},
        {R"({"engine_start_failures": [{"engine": "system"}]})",
         {"permission_result:microphone:true", "permission_result:system_audio:false"},
         std::nullopt},
        {R"({"authorisation": "not_determined", "answer": true})",
         {"permission_request:microphone", "permission_result:microphone:true", "permission_result:microphone:true",
          "permission_result:system_audio:true"},
         "[sidecar] permission check: system-audio peak=0.0009999998"},
        {R"({"authorisation": "denied", "system": "playing.wav", )" + toneFails + "}",
         {"permission_denied:microphone", "permission_result:microphone:false", "permission_result:system_audio:true"},
         "[sidecar] permission check: system-audio peak=0.3"},
    };
    for (const auto& c : cases) {
        // The sink and the log outlast a row, so events of the previous scenario would count for
        // this one.
        sink_.clear();
        log_.clear();
        const auto s = services(c.json);
        runPermissionCheck(s, probe());
        EXPECT_EQ(events(), c.events) << c.json;
        if (c.stderrLine) {
            ASSERT_FALSE(log_.empty()) << c.json;
            EXPECT_EQ(log_.back(), *c.stderrLine) << c.json;
        } else {
            // Only the aggregate device line: an engine that does not start is not explained.
            EXPECT_EQ(log_, Lines{"[sidecar] TanduPermissionCheck aggregate device: 1001 \"TanduPermissionCheck\""});
        }
        // Whatever happened, the probe leaves no tap or aggregate device behind.
        Lines destroyed, created;
        for (const auto& call : s.backend->calls()) {
            if (call.rfind("destroy", 0) == 0) destroyed.push_back(call);
            if (call.rfind("createProcessTap", 0) == 0) {
                // No process is excluded from the tap, so the tone this very process plays can be
                // heard through it.
                EXPECT_EQ(call, "createProcessTap TanduPermissionCheck exclude=[]");
            }
        }
        // What must be destroyed follows from the scenario: a refused tap leaves nothing to
        // remove, a failed aggregate device only the tap. When both were made the device goes
        // first, since it is built on the tap.
        const bool tapMade = c.json.find("tap_status") == std::string::npos;
        const bool aggregateMade = tapMade && c.json.find("aggregate_status") == std::string::npos;
        Lines expected;
        if (aggregateMade) expected.push_back("destroyAggregateDevice 1001");
        if (tapMade) expected.push_back("destroyProcessTap 1000");
        EXPECT_EQ(destroyed, expected) << c.json;
    }
}

TEST_F(PermissionCheck, RefusedTapPlaysNoToneAndTheProbeListensItsWindow) {
    EXPECT_EQ(PermissionProbe::defaults().listen, std::chrono::milliseconds(1500));
    // A refused tap answers at once: no engine is made, so nothing is listened to.
    const auto refused = services(R"({"tap_status": 1})");
    EXPECT_FALSE(checkSystemAudioCapture(refused, probe()));
    for (const auto& call : refused.backend->calls()) {
        EXPECT_EQ(call.find("attachSourceNode"), std::string::npos) << call;
        EXPECT_FALSE(call.starts_with("engine")) << call;
    }
    const auto s = services("{}");
    const auto from = std::chrono::steady_clock::now();
    EXPECT_TRUE(checkSystemAudioCapture(s, probe()));
    // The scenario delivers in real time: 0.3 s of audio takes at least that long.
    EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::milliseconds(300));
    const auto calls = s.backend->calls();
    // Index of the first such call in the backend's record, so the checks compare order and not
    // time. Engine 1 listens, engine 2 plays the tone.
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    // Tap after the start, tone after the tap, tone stopped before the tap is removed.
    EXPECT_LT(at("engine 1 start"), at("engine 1 installTap 0 4096 2 ch, 48000.0 Hz, Float32, deinterleaved"));
    EXPECT_LT(at("engine 1 installTap 0 4096 2 ch, 48000.0 Hz, Float32, deinterleaved"), at("engine 2 start"));
    EXPECT_LT(at("engine 2 stop"), at("engine 1 removeTap 0"));
    EXPECT_LT(at("engine 1 stop"), at("destroyAggregateDevice 1001"));
}

// A server may deliver its first audio late: the window opens with the first buffer and closes
// after the probe's length of delivered audio; one that delivers nothing ends at the deadline. The
// rows that deliver audio have a deadline of ten minutes, which only their audio can beat.
TEST_F(PermissionCheck, TheWindowCountsDeliveredAudioUnderADeadline) {
    using std::chrono::milliseconds;
    using Kind = sidecartest::FakeAudioBackend::Kind;
    // Traced with the 250 ms window used below: a push is 4800 frames, 0.1 s at 48 kHz, so two
    // make 200 ms and the third closes the window. In the first row the 400 ms before any audio do
    // not count, and the peak of the first buffer is kept through the two silent ones. Its pauses
    // add up to the 500 ms of atLeast.
    struct Case {
        std::vector<std::pair<milliseconds, float>> pushes;  // a pause, then 0.1 s of audio at that level
        bool granted;
        milliseconds atLeast;  // before the answer comes
        milliseconds deadline;
    };
    const std::vector<Case> cases = {
        {{{milliseconds(400), 0.001f}, {milliseconds(100), 0.0f}, {milliseconds(0), 0.0f}},
         true,
         milliseconds(500),
         std::chrono::minutes(10)},
        {{{milliseconds(0), 0.0f}, {milliseconds(0), 0.0f}, {milliseconds(0), 0.0f}},
         false,
         milliseconds(0),
         std::chrono::minutes(10)},
        {{}, false, milliseconds(1000), milliseconds(1000)},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<sidecartest::FakeAudioBackend>();
        CaptureServices s = services("{}");
        s.backend = fake;
        const auto from = std::chrono::steady_clock::now();
        // The probe blocks until it has an answer, so it runs on a thread of its own while this
        // one pushes. The lambda's references stay valid even if the assertion below leaves the
        // test early, because the future of std::async waits for its task on destruction.
        auto answer = std::async(std::launch::async, [&] {
            return checkSystemAudioCapture(s, {milliseconds(250), c.deadline});
        });
        // Each push is repeated every 5 ms until it is taken, since the probe may not be listening
        // yet.
        for (const auto& [pause, level] : c.pushes) {
            std::this_thread::sleep_for(pause);
            while (!fake->push(Kind::system, 4800, level)) std::this_thread::sleep_for(milliseconds(5));
        }
        // Answered by the audio: the ten minutes' deadline is far off.
        ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready) << c.pushes.size();
        EXPECT_EQ(answer.get(), c.granted) << c.pushes.size();
        EXPECT_GE(std::chrono::steady_clock::now() - from, c.atLeast) << c.pushes.size();
    }
}

TEST_F(PermissionCheck, ToneIsA440HertzSineAtOneThousandth) {
    auto engine = platform::makeScenarioAudioBackend(folder_.write("s.json", "{}"));
    const CaptureServices s{engine, nullptr, {}, {}, nullptr, 0};
    // The scenario tone plays through taps; render it directly through a second engine's source.
    std::vector<float> rendered;
    {
        auto probe = engine->makeEngine();
        platform::AudioObjectID tap = 0, device = 0;
        ASSERT_EQ(engine->createProcessTap({"t", "U", {}}, tap), 0);
        // Naming the tap's UID "U" here is what brings the tapped audio to the engine that uses
        // this device.
        ASSERT_EQ(engine->createAggregateDevice({"a", "A", true, {"U"}, false}, device), 0);
        ASSERT_EQ(probe->setCurrentDevice(device), 0);
        testsupport::TapCollector heard;
        probe->installTap(0, 4410, probe->inputNodeInputFormat(), heard.block());
        // Made after the tap is installed but before the listening engine starts, so the first
        // sample heard is the tone's first, at phase 0. makeToneEngine starts its engine itself,
        // which is why a refused start makes it throw at the end of this test.
        auto tone = makeToneEngine(s);
        probe->start();
        rendered = heard.joined(2);
        probe->stop();
        tone->stop();
    }
    ASSERT_EQ(rendered.size(), 8820u);
    // Samples are compared exactly, so the phase is added up and wrapped in double, and the sine
    // cut to float before scaling. Computing sin(2 * pi * 440 * i / 44100) afresh for each i could
    // differ in the last bits.
    double phase = 0;
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        const float expected = static_cast<float>(std::sin(phase)) * 0.001f;
        ASSERT_EQ(rendered[i], expected) << i;
        phase += 2 * std::numbers::pi * 440.0 / 44100.0;
        if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
    }
    EXPECT_THROW(makeToneEngine({platform::makeScenarioAudioBackend(
                                     folder_.write("t.json", R"({"engine_start_failures": [{"engine": "tone"}]})")),
                                 nullptr,
                                 {},
                                 {},
                                 nullptr,
                                 0}),
                 platform::AudioEngineError);
}

}  // namespace

/*
 * Runs the system and microphone captures against scripted audio backends and follows their
 * buffers to the recogniser, the echo canceller and the bleed gate. A scenario in JSON says which
 * backend step fails or what sound it plays, and the backend's list of calls then shows what was
 * made and released, and in what order. The routing tests leave the engines out: they call the tap
 * blocks or EchoFeed directly with stamped buffers and count what arrives at each end. Buffers are
 * handled on queues, so these tests drain a queue or release its last owner before they look at
 * the results. The last test compares a stream converted piece by piece with the same signal
 * converted at once.
 */
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/BleedGateKeeper.hpp"
#include "sidecar/Sources/AudioTapCLI/CaptureEngines.hpp"
#include "sidecar/Sources/AudioTapCore/AECEngine.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tools/harness/PlanarBuffer.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace tandu;
using harness::TempFolder;

using Lines = std::vector<std::string>;

// Counts frames; the capture side returns the frame scaled by 0.5.
class CountingEngine final : public AECEngine {
public:
    double sampleRate() const override { return 16000; }
    std::int64_t frameLength() const override { return 160; }
    void processRender(std::span<const float>) override { ++render; }
    // Halving marks the sound: a buffer of 0.2 that reaches the recogniser as 0.1 went through the
    // engine, one that still reads 0.2 went round it.
    std::vector<float> processCapture(std::vector<float> frame) override {
        ++capture;
        for (float& x : frame) x *= 0.5f;
        return frame;
    }
    void reset() override {}
    // Atomic, so that the counts can be read from the test while frames are processed on another
    // thread.
    std::atomic<int> render{0}, capture{0};
};

// Keeps the order of the calls, so a comparison checks the order of release as well as what was
// released.
std::vector<std::string> destroyCalls(const platform::AudioBackend& backend) {
    std::vector<std::string> out;
    for (const auto& call : backend.calls())
        if (call.rfind("destroy", 0) == 0) out.push_back(call);
    return out;
}

class Capture : public ::testing::Test {
protected:
    TempFolder folder_{"capture"};
    RecordingEventSink sink_;
    // Guards log_, which engine and queue threads may write to while the test reads it.
    std::mutex logLock_;
    Lines log_;
    // Stands still until a test moves it, so expected gaps and dates can be exact.
    double clock_ = 1000;

    // Every call builds a new backend with its own list of calls and with object numbers that
    // start again at 1000. The services point into the fixture and must not outlive it.
    CaptureServices services(const std::string& json) {
        CaptureServices s;
        // The scenario lies in the same folder as the wav files, which the JSON names without a
        // path.
        s.backend = platform::makeScenarioAudioBackend(folder_.write("scenario.json", json));
        s.sink = &sink_;
        s.log = [this](std::string_view line) {
            std::lock_guard guard(logLock_);
            log_.emplace_back(line);
        };
        s.absoluteTime = [this] { return clock_; };
        s.processID = static_cast<std::uint32_t>(::getpid());
        return s;
    }

    // Returns a copy taken under the lock, so a test can go through it while more lines arrive.
    Lines logged() {
        std::lock_guard guard(logLock_);
        return log_;
    }
};

TEST_F(Capture, SystemSetupFailuresDestroyWhatExistsAndSayWhy) {
    struct Case {
        std::string json;
        std::optional<std::string> message;  // none: refused, no raise
        std::vector<std::string> destroyed;
    };
    // The aggregate device is built on the tap, so it has to go first.
    const std::vector<std::string> both = {"destroyAggregateDevice 1001", "destroyProcessTap 1000"};
    // The cases follow the order of the setup: with no tap there is nothing to destroy, until the
    // aggregate device exists only the tap, and from then on both.
    const std::vector<Case> cases = {
        {R"({"tap_status": -5})", std::nullopt, {}},
        {R"({"tap_uid": false})",
         "Could not read kAudioTapPropertyUID from tap object 1000",
         {"destroyProcessTap 1000"}},
        {R"({"aggregate_status": 1852797029})",
         "AudioHardwareCreateAggregateDevice failed (1852797029)",
         {"destroyProcessTap 1000"}},
        {R"({"audio_unit": false})", "Could not get input node AudioUnit", both},
        {R"({"set_device_status": -10851})", "Failed to set engine input to aggregate device (-10851)", both},
        {R"({"retarget": false})", "Engine did not retarget to the aggregate device (on 0, expected 1001)", both},
    };
    for (const auto& c : cases) {
        sink_.clear();
        const auto s = services(c.json);
        if (!c.message) {
            // A refused tap is an answer, not an error: the result is empty, and an event and a
            // log line tell why.
            EXPECT_FALSE(startSystemAudioEngine(s, {}, nullptr, std::nullopt, {}).has_value());
            const auto denied = sink_.events("permission_denied");
            ASSERT_EQ(denied.size(), 1u);
            EXPECT_EQ(std::get<std::string>(denied[0].at("permission")), "system_audio");
            EXPECT_EQ(logged().back(),
                      "[sidecar] AudioHardwareCreateProcessTap failed (-5) — permission denied or missing entitlement");
        } else {
            // The same failure reaches the two callers in different types: a DomainError from
            // starting the capture, a SystemTapError from building the tap engine. The text must
            // be the same in both.
            try {
                startSystemAudioEngine(s, {}, nullptr, std::nullopt, {});
                ADD_FAILURE() << c.json;
            } catch (const vocalith::DomainError& error) {
                EXPECT_EQ(error.domain(), "Tandu");
                EXPECT_EQ(error.code(), -2);
                EXPECT_EQ(std::string(error.what()), *c.message);
            }
            try {
                // Runs on a backend of its own, so its calls do not show up in the list checked on
                // s.backend below.
                createSystemAudioTapEngine(services(c.json), "TanduPermissionCheck", {});
                ADD_FAILURE() << c.json;
            } catch (const SystemTapError& error) {
                ASSERT_TRUE(error.as<SystemTapError::SetupFailed>());
                EXPECT_EQ(std::string(error.what()), *c.message);
            }
        }
        EXPECT_EQ(destroyCalls(*s.backend), c.destroyed) << c.json;
    }
}

TEST_F(Capture, EngineThatDoesNotStartReleasesTheAggregateDeviceThenTheTap) {
    const auto s = services(R"({"engine_start_failures": [{"engine": "system"}]})");
    // The engine's own error comes through as it is, not turned into a DomainError as the setup
    // failures are; the device and the tap are released all the same.
    EXPECT_THROW(startSystemAudioEngine(s, {}, nullptr, std::nullopt, {}), platform::AudioEngineError);
    EXPECT_EQ(destroyCalls(*s.backend),
              (std::vector<std::string>{"destroyAggregateDevice 1001", "destroyProcessTap 1000"}));
}

TEST_F(Capture, SystemCaptureExcludesItselfAndTapsAfterTheStart) {
    // A constant level, so the RMS of any part of it is exactly 0.25 and the logged numbers do not
    // depend on how the buffers are cut.
    testsupport::writeFloatWav(folder_ / "system.wav", 16000, {std::vector<float>(16000, 0.25f)});
    // With a process object of 0 the process cannot be named to the tap: the exclusion list stays
    // empty and the log says what that means.
    for (const bool resolved : {true, false}) {
        log_.clear();
        sink_.clear();
        const auto s =
            services(resolved ? R"({"system": "system.wav"})" : R"({"system": "system.wav", "process_object": 0})");
        // Declared before the capture, so they are destroyed after it; the callback refers to all
        // three from another thread.
        std::mutex lock;
        std::condition_variable heard;
        int buffers = 0;
        auto capture = startSystemAudioEngine(s,
                                              [&](const platform::PcmBuffer&) {
                                                  std::lock_guard guard(lock);
                                                  ++buffers;
                                                  heard.notify_all();
                                              },
                                              std::make_shared<RmsHistory>(), clock_ - 0.25, {});
        ASSERT_TRUE(capture);
        {
            std::unique_lock guard(lock);
            // Returns with the first buffer; the minute only bounds a run in which none comes, and
            // the check for the "sys buf #1" line then fails.
            heard.wait_for(guard, std::chrono::seconds(60), [&] { return buffers >= 1; });
        }
        // Stopped before the calls and the log are read, so that both are complete.
        capture->handles.engine->stop();
        const auto calls = s.backend->calls();
        // The capture first asks the system for the audio object of its own process; the answer,
        // 100 here, is what the tap excludes.
        EXPECT_EQ(calls[0], "propertyUInt32 1 'id2p' " + std::to_string(::getpid()));
        EXPECT_EQ(calls[1], resolved ? "createProcessTap TanduCapture exclude=[100]"
                                     : "createProcessTap TanduCapture exclude=[]");
        const auto at = [&](const std::string& call) {
            return std::find(calls.begin(), calls.end(), call) - calls.begin();
        };
        // The system engine is tapped after its start, the microphone engine before it;
        // MicrophoneTapsBeforeTheStart checks the other order.
        EXPECT_LT(at("engine 1 start"), at("engine 1 installTap 0 4096 1 ch, 16000.0 Hz, Float32, deinterleaved"));
        const auto lines = logged();
        // The notice comes ahead of the usual lines, so they sit one place later when it is there;
        // the indexes below add its size for that.
        const Lines expectedStart =
            resolved ? Lines{}
                     : Lines{
                           "[sidecar] System audio is the default output's monitor here: it carries every sound "
                           "played, this process's own included (the capture cannot leave a process out)"};
        ASSERT_GE(lines.size(), expectedStart.size() + 3);
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expectedStart.size())),
                  expectedStart);
        EXPECT_EQ(lines[expectedStart.size()], "[sidecar] TanduCapture aggregate device: 1001 \"TanduCapture\"");
        EXPECT_EQ(lines[expectedStart.size() + 1],
                  "[sidecar] System audio format: 1 ch, 16000.0 Hz, Float32, deinterleaved");
        EXPECT_EQ(lines[expectedStart.size() + 2], "[sidecar] sys buf #1 rms=0.25 max_rms=0.25 startup_gap_ms=250");
        ASSERT_EQ(sink_.events("audio_started").size(), 1u);
        EXPECT_EQ(std::get<std::string>(sink_.events("audio_started")[0].at("source")), "system");
    }
}

// Where the process cannot be left out, the captures of one run say so once, whatever their number.
TEST_F(Capture, WhatSystemAudioCarriesHereIsSaidOnceARun) {
    testsupport::writeFloatWav(folder_ / "system.wav", 16000, {std::vector<float>(1600, 0.25f)});
    // Each call of services() builds a new set, so this shared flag is what ties the three
    // captures into one run.
    const auto told = std::make_shared<std::atomic<bool>>(false);
    for (int capture = 0; capture < 3; ++capture) {
        SCOPED_TRACE(capture);
        log_.clear();
        auto s = services(R"({"system": "system.wav", "process_object": 0})");
        s.toldOwnSoundIncluded = told;
        auto started = startSystemAudioEngine(s, {}, std::make_shared<RmsHistory>(), std::nullopt, {});
        ASSERT_TRUE(started);
        started->handles.engine->stop();
        // Stopping the engine does not release the tap; the handles are given back here before the
        // next capture starts.
        destroySystemTap(s, started->handles);
        const auto lines = logged();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.find("monitor here") != std::string::npos; }),
                  capture == 0 ? 1 : 0);
    }
}

TEST_F(Capture, MicrophoneTapsBeforeTheStart) {
    const auto s = services("{}");
    // Neither a consumer nor a history is needed; an empty callback and a null pointer are
    // accepted.
    auto engine = startMicEngine(s, {}, nullptr, std::nullopt, {});
    engine->stop();
    const auto calls = s.backend->calls();
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at("engine 1 installTap 0 4096 1 ch, 48000.0 Hz, Float32, deinterleaved"), at("engine 1 start"));
    EXPECT_EQ(logged().at(0), "[sidecar] Mic format: 1 ch, 48000.0 Hz, Float32, deinterleaved");
    // There is no tap or device to release on this side, so only the engine's error is checked.
    EXPECT_THROW(
        startMicEngine(services(R"({"engine_start_failures": [{"engine": "mic"}]})"), {}, nullptr, std::nullopt, {}),
        platform::AudioEngineError);
}

TEST_F(Capture, MicrophonePermissionByAuthorisation) {
    struct Case {
        std::string json;
        bool granted;
        std::vector<std::string> events;
    };
    // Only an undecided permission leads to a question, with one event for the asking and one for
    // the answer. A permission already refused or restricted gives a single event and no question.
    const std::vector<Case> cases = {
        {R"({"authorisation": "authorised"})", true, {}},
        {R"({"authorisation": "not_determined", "answer": true})", true, {"permission_request", "permission_result"}},
        {R"({"authorisation": "not_determined", "answer": false})", false, {"permission_request", "permission_result"}},
        {R"({"authorisation": "denied"})", false, {"permission_denied"}},
        {R"({"authorisation": "restricted"})", false, {"permission_denied"}},
    };
    for (const auto& c : cases) {
        sink_.clear();
        EXPECT_EQ(checkMicrophonePermission(services(c.json)), c.granted) << c.json;
        std::vector<std::string> names;
        for (const auto& event : sink_.events()) {
            names.push_back(std::get<std::string>(event.at("event")));
            EXPECT_EQ(std::get<std::string>(event.at("permission")), "microphone");
            if (names.back() == "permission_result") {
                // Of the events here only the result says how the question was answered.
                EXPECT_EQ(std::get<bool>(event.at("granted")), c.granted);
            }
        }
        EXPECT_EQ(names, c.events) << c.json;
    }
}

TEST_F(Capture, StatisticsLinesEventsAndLevels) {
    // Shared by both rounds, which is why the count at the end is 2 × 401 = 802.
    auto history = std::make_shared<RmsHistory>();
    const auto s = services("{}");
    for (const bool withReference : {true, false}) {
        log_.clear();
        sink_.clear();
        clock_ = 1000;
        // The clock stands at 1000, so the gap is 0.1234 s, logged as 123 ms. Without a reference
        // the gap is left out of the line.
        AudioStreamStats stats(s, "mic", "microphone", withReference ? std::optional<double>(999.8766) : std::nullopt,
                               history, RmsHistory::Source::mic);
        // Made with two samples and then cut to no frames. Had it been counted, buffer #1 would be
        // this one and the history would hold one more sample in each round.
        const auto empty = harness::planarBuffer(16000, {{0.5f, 0.5f}});
        empty->setFrameLength(0);
        stats.observe(*empty);  // no frames: not counted
        // 401 buffers reach just past the second report: a line comes for the first buffer and
        // then for every 200th.
        for (int b = 1; b <= 401; ++b) {
            // One louder buffer early on shows that max_rms remembers it while rms is that of the
            // reported buffer alone.
            const float level = b == 3 ? 0.5f : 0.25f;
            // Samples of alternating sign and equal size have an RMS equal to that size.
            stats.observe(*harness::planarBuffer(16000, {{level, -level, level, -level}}));
        }
        const Lines expected = {
            withReference ? "[sidecar] mic buf #1 rms=0.25 max_rms=0.25 startup_gap_ms=123"
                          : "[sidecar] mic buf #1 rms=0.25 max_rms=0.25",
            "[sidecar] mic buf #200 rms=0.25 max_rms=0.5",
            "[sidecar] mic buf #400 rms=0.25 max_rms=0.5",
        };
        EXPECT_EQ(logged(), expected);
        ASSERT_EQ(sink_.events().size(), 1u);
        EXPECT_EQ(std::get<std::string>(sink_.events("audio_started").at(0).at("source")), "microphone");
    }
    EXPECT_EQ(history->sampleCounts().first, 802u);
}

// A stamped buffer dates its level, and so the stream's start, by its first frame; a buffer without a
// stamp, or with one that cannot be right, by its arrival.
TEST_F(Capture, LevelsAreDatedByTheFirstFramesStamp) {
    const auto s = services("{}");
    const auto ago = [](double seconds) {
        // Host time is counted in nanoseconds.
        return platform::AudioTimeStamp{true, platform::hostTimeNow() - static_cast<std::uint64_t>(seconds * 1e9)};
    };
    // Stamps are made just before their buffer is observed.
    struct Case {
        std::function<platform::AudioTimeStamp()> first;
        double start;  // the stream's start, seconds before the arrival at 1000
    };
    // Stamps 85 and 300 ms old are believed. One marked as unknown, one in the future or one 61 s
    // old is not, and the arrival then dates the stream, so start is 0.
    const std::vector<Case> cases = {
        {[&] { return ago(0.3); }, 0.3},
        {[&] { return ago(0.085); }, 0.085},
        {[] { return platform::AudioTimeStamp{}; }, 0},
        // a time the device says it does not know
        {[] {
             // The time alone would be believable, as 0.3 s ago is in the first case; only the
             // false flag rules it out.
             return platform::AudioTimeStamp{false, platform::hostTimeNow() - 300'000'000};
         },
         0},
        // later than its arrival
        {[] {
             return platform::AudioTimeStamp{true, platform::hostTimeNow() + 2'000'000'000};
         },
         0},
        {[] {
             return platform::AudioTimeStamp{true, 1};
         },
         0},  // days ago
        {[&] { return ago(61); }, 0},
    };
    for (const auto& c : cases) {
        auto history = std::make_shared<RmsHistory>();
        // The case before left the clock at 1001.
        clock_ = 1000;
        AudioStreamStats stats(s, "mic", "microphone", std::nullopt, history, RmsHistory::Source::mic);
        // Taken before the stamp is made, so the waited time can only be too long, never too
        // short.
        const std::uint64_t before = platform::hostTimeNow();
        const platform::AudioTimeStamp first = c.first();
        stats.observe(*harness::planarBuffer(16000, {{0.5f, 0.5f}}), first);
        // A stamp ages by as long as this thread waited between making it and the buffer's arrival.
        const double waited = static_cast<double>(platform::hostTimeNow() - before) / 1e9;
        const auto start = history->wallClockFor(RmsHistory::Source::mic, 0);
        ASSERT_TRUE(start);
        // For a stamp 0.3 s old and a wait of 2 ms, the start must lie between 999.693 and
        // 999.705: waiting makes the stamp older, which moves the start back but never forward.
        EXPECT_LE(*start, 1000 - c.start + 0.005) << first.hostTime;
        EXPECT_GE(*start, 1000 - c.start - waited - 0.005) << first.hostTime;
        // Later buffers are dated by their own stamps against the same clock.
        clock_ = 1001;
        // Arrives at 1001 with a stamp of half a second earlier, so it belongs to 1000.5.
        stats.observe(*harness::planarBuffer(16000, {{0.25f, 0.25f}}), ago(0.5));
        // The history is asked in seconds from the stream's start. With a start of 999.7 the range
        // is 0.795 to 0.805, and 0.25 shows that it holds the second buffer, not the first with
        // its 0.5.
        EXPECT_EQ(history->maxRms(RmsHistory::Source::mic, 1000.5 - *start - 0.005, 1000.5 - *start + 0.005), 0.25f);
    }
}

// Records what the recogniser queue receives: frames, rate and first sample.
struct Received {
    std::uint32_t frames;
    double rate;
    float first;
    // Exact comparison of floats works here, because half of 0.2f is exactly 0.1f.
    bool operator==(const Received&) const = default;
};

platform::AudioTimeStamp stampedAt(double seconds) { return {true, static_cast<std::uint64_t>(seconds * 1e9)}; }

TEST_F(Capture, MicrophoneRoutingByModeAndProcessor) {
    struct Case {
        AECMode mode;
        bool gate;
        bool processor;
        std::uint32_t frames;
        std::vector<Received> received;
        // How many frames of 160 the engine is given, which differs from what the recogniser hears
        // when the gate is open.
        int captureFrames;
    };
    // The processed sound is used when the mode is on, or gated with the gate engaged. Gated with
    // the gate open, the engine still works on both frames while the recogniser gets the raw
    // buffer. Without a processor the raw buffer goes through in any mode.
    const std::vector<Case> cases = {
        {AECMode::off, false, true, 320, {{320, 16000, 0.2f}}, 0},
        {AECMode::on, false, true, 320, {{320, 16000, 0.1f}}, 2},
        {AECMode::on, false, true, 100, {}, 0},  // no full frame yet: nothing for the recogniser
        {AECMode::gated, true, true, 320, {{320, 16000, 0.1f}}, 2},
        {AECMode::gated, false, true, 320, {{320, 16000, 0.2f}}, 2},
        {AECMode::on, false, false, 320, {{320, 16000, 0.2f}}, 0},
        {AECMode::gated, true, false, 320, {{320, 16000, 0.2f}}, 0},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<CountingEngine>();
        std::shared_ptr<AECProcessor> aec = c.processor ? AECProcessor::make(engine, {}) : nullptr;
        auto state = std::make_shared<AECState>();
        state->setMode(c.mode);
        // The gate is set directly, so no keeper and no bleed reading are needed.
        state->setGateEngaged(c.gate);
        std::vector<Received> received;
        // The handler runs for the queue, so received is read only after the queue has finished.
        auto asr = std::make_shared<BufferQueue>([&](std::shared_ptr<const platform::PcmBuffer> buffer) {
            received.push_back({buffer->frameLength(), buffer->format().sampleRate, buffer->floatChannelData(0)[0]});
        });
        {
            // Has its own scope because it shares the recogniser queue: only once it is gone does
            // the reset below release the last owner.
            EchoFeed echo(aec, state, [] { return 1000.5; });
            echo.setRecogniserQueue(asr);
            // The far end of the microphone's time, and of the lead beyond it, has come before it.
            echo.render(*harness::planarBuffer(16000, {std::vector<float>(1600, 0.3f)}), stampedAt(1000));
            // 320 samples are 20 ms, two whole frames; the 100 of the third case do not fill one.
            echo.capture(*harness::planarBuffer(16000, {std::vector<float>(c.frames, 0.2f)}), stampedAt(1000));
            echo.drain();
        }
        asr.reset();  // the last owner: every queued buffer is handled
        EXPECT_EQ(received, c.received) << static_cast<int>(c.mode) << c.gate << c.processor << c.frames;
        EXPECT_EQ(engine->capture.load(), c.captureFrames);
    }
}

// The microphone waits for its far end, not for the order in which the two come, nor longer than
// the bounded wait for a far end that does not come; once echo cancellation is off, what waited
// goes first.
TEST_F(Capture, MicrophoneWaitsForItsFarEndOnly) {
    auto engine = std::make_shared<CountingEngine>();
    std::shared_ptr<AECProcessor> aec = AECProcessor::make(engine, {});
    auto state = std::make_shared<AECState>();
    state->setMode(AECMode::on);
    std::mutex lock;
    std::vector<Received> received;
    auto asr = std::make_shared<BufferQueue>([&](std::shared_ptr<const platform::PcmBuffer> buffer) {
        std::lock_guard guard(lock);
        received.push_back({buffer->frameLength(), buffer->format().sampleRate, buffer->floatChannelData(0)[0]});
    });
    const auto count = [&] {
        std::lock_guard guard(lock);
        std::uint32_t frames = 0;
        for (const auto& r : received) frames += r.frames;
        return frames;
    };
    // The clock never moves, so what frees the microphone's frames below is the sound that has
    // come, not time that has passed.
    EchoFeed echo(aec, state, [] { return 1000.0; });
    echo.setRecogniserQueue(asr);
    const auto mic = [&](double at, std::uint32_t frames, float level) {
        echo.capture(*harness::planarBuffer(16000, {std::vector<float>(frames, level)}), stampedAt(at));
    };
    mic(1000, 1600, 0.2f);  // 100 ms
    echo.drain();
    // 1600 samples are ten frames of 160, all of them held while no far end is there.
    EXPECT_EQ(aec->heldFrames(AECProcessor::Side::capture), 10);
    // Its far end, come after it, as far as the lead asks for its last frame.
    const auto farEnd = static_cast<std::size_t>(std::lround((0.09 + AECProcessor::kStampLeadSeconds) * 16000));
    echo.render(*harness::planarBuffer(16000, {std::vector<float>(farEnd, 0.3f)}), stampedAt(1000));
    echo.drain();
    EXPECT_EQ(aec->heldFrames(AECProcessor::Side::capture), 0);
    // No far end comes: 300 ms more of microphone sets all but 250 ms of it free, with silence.
    mic(1000.1, 4800, 0.2f);
    echo.drain();
    EXPECT_EQ(aec->heldFrames(AECProcessor::Side::capture), 25);
    EXPECT_EQ(aec->silentRenderFrames(), 5);
    // Echo cancellation off: what waited goes, then the raw buffer as it came.
    state->setMode(AECMode::off);
    // 441 is no multiple of 160, so a buffer that arrives whole cannot have gone through the
    // framing.
    mic(1000.4, 441, 0.7f);
    echo.drain();
    // Gives up the feed's share of the queue; the feed itself lives on, so without this the reset
    // below would not release the last owner and wait for the handler.
    echo.setRecogniserQueue(nullptr);
    asr.reset();
    // 1600 + 4800 = 6400 frames from before the switch, so none of the waiting sound is lost, and
    // then the raw 441.
    EXPECT_EQ(count(), 6400u + 441);
    // The raw buffer comes last, which shows that the held frames went ahead of it.
    EXPECT_EQ(received.back(), (Received{441, 16000, 0.7f}));
}

TEST_F(Capture, SystemRoutingByModeProcessorAndKeeper) {
    struct Case {
        std::optional<AECMode> mode;  // none: no mode state
        bool processor;
        bool keeper;
        bool rendered;
        bool kept;
    };
    // The far end is rendered when there is a processor and the mode is on or gated. The keeper is
    // fed in gated mode only, with or without a processor. With no mode state neither of them gets
    // anything.
    const std::vector<Case> cases = {
        {AECMode::off, true, true, false, false},   {AECMode::on, true, true, true, false},
        {AECMode::gated, true, true, true, true},   {AECMode::gated, false, true, false, true},
        {AECMode::gated, true, false, true, false}, {std::nullopt, true, true, false, false},
    };
    const auto noise = harness::whiteNoise(4096, 0.1, 3);
    for (const auto& c : cases) {
        auto engine = std::make_shared<CountingEngine>();
        std::shared_ptr<AECProcessor> aec = c.processor ? AECProcessor::make(engine, {}) : nullptr;
        auto state = std::make_shared<AECState>();
        if (c.mode) state->setMode(*c.mode);
        std::shared_ptr<BleedGateKeeper> keeper;
        if (c.keeper) {
            BleedGateKeeperDependencies deps;
            deps.state = state;
            deps.sink = &sink_;
            deps.absoluteTime = [] { return 1000.0; };
            deps.environment = [](const std::string&) { return std::nullopt; };
            keeper = BleedGateKeeper::make(std::move(deps));
        }
        // The state is withheld from the feed as well as from the routing, so the case without a
        // mode is the same for both.
        auto echo = std::make_shared<EchoFeed>(aec, c.mode ? state : nullptr, [] { return 1000.0; });
        const CaptureRouting routing{aec, c.mode ? state : nullptr, keeper, nullptr, echo};
        int fed = 0;
        auto stats =
            std::make_shared<AudioStreamStats>(services("{}"), "sys", "system", std::nullopt, nullptr, std::nullopt);
        auto block = systemTapBlock(
            stats, [&](const platform::PcmBuffer&) { ++fed; }, routing);
        // Blocks of 4096 samples last 256 ms at 16 kHz, and the stamps move on by just that, so
        // the far end has no gaps.
        for (int b = 0; b < 10; ++b)
            block(*harness::planarBuffer(16000, {noise}),
                  platform::AudioTimeStamp{true, 1'000'000'000ull + b * 256'000'000ull});
        block = nullptr;
        echo->drain();
        // The consumer gets every buffer, whatever the mode.
        EXPECT_EQ(fed, 10);
        // Far end that no microphone frame asked for waits for one, up to a second of it.
        const std::int64_t held = aec ? aec->heldFrames(AECProcessor::Side::render) : 0;
        // Frames still waiting count as rendered too, since without a microphone nothing asks for
        // them.
        EXPECT_EQ(held + engine->render.load() > 0, c.rendered);
        if (c.rendered) {
            // 40,960 samples make 256 frames. 100 of them, one second, are still held, so 156 have
            // gone to the engine.
            EXPECT_EQ(held + engine->render.load(), 10 * 4096 / 160);
            EXPECT_EQ(held, 100);
        }
        if (keeper) {
            // The keeper takes its buffers through a queue, which must be empty before its history
            // is looked at.
            keeper->drainFeedQueue();
            // The second count is the system side, the first the microphone.
            EXPECT_EQ(keeper->history().counts().second > 0, c.kept);
        }
    }
}

TEST_F(Capture, MicrophoneCallbackFeedsTheKeeperOnlyWhenGated) {
    for (const AECMode mode : {AECMode::off, AECMode::on, AECMode::gated}) {
        auto state = std::make_shared<AECState>();
        state->setMode(mode);
        BleedGateKeeperDependencies deps;
        deps.state = state;
        deps.sink = &sink_;
        deps.absoluteTime = [] { return 1000.0; };
        deps.environment = [](const std::string&) { return std::nullopt; };
        std::shared_ptr<BleedGateKeeper> keeper = BleedGateKeeper::make(std::move(deps));
        int fed = 0;
        auto stats = std::make_shared<AudioStreamStats>(services("{}"), "mic", "microphone", std::nullopt, nullptr,
                                                        std::nullopt);
        // Only the state and the keeper are routed here; the consumer still has to get all ten
        // buffers in each mode, and a missing processor must not stop the keeper from being fed.
        auto block = micTapBlock(stats, [&](const platform::PcmBuffer&, const platform::AudioTimeStamp&) { ++fed; },
                                 {nullptr, state, keeper, nullptr, nullptr});
        const auto noise = harness::whiteNoise(4096, 0.1, 5);
        for (int b = 0; b < 10; ++b) block(*harness::planarBuffer(16000, {noise}), {});
        keeper->drainFeedQueue();
        EXPECT_EQ(fed, 10);
        EXPECT_EQ(keeper->history().counts().first > 0, mode == AECMode::gated);
    }
}

// A source silent for 2 s is told of once, however long it stays so, and its next buffer once; a
// source runs from its first buffer, named as the taps name it, until it is forgotten, and a stall
// that was told ends with the next buffer even from a restarted engine.
TEST_F(Capture, DeliveryWatchTellsOfEachStallOnceAndOfItsEnd) {
    // The watch reads this by reference, so each step sets the time at which it happens.
    double now = 0;
    const auto watch = std::make_shared<DeliveryWatch>(services("{}").log, [&] { return now; });
    const CaptureRouting routing{nullptr, nullptr, nullptr, watch, nullptr};
    const auto stats = [this](const char* label, const char* source) {
        return std::make_shared<AudioStreamStats>(services("{}"), label, source, std::nullopt, nullptr, std::nullopt);
    };
    // Without a consumer the block still counts the buffer and reports it to the watch, which is
    // all this test needs.
    const auto system = systemTapBlock(stats("sys", "system"), nullptr, routing);
    const auto mic = micTapBlock(stats("mic", "microphone"), nullptr, routing);
    const auto buffer = harness::planarBuffer(16000, {{0.25f, -0.25f}});
    enum class Act { check, system, mic, forgetSystem, forgetMic, forgetAll };
    struct Step {
        double at;
        Act act;
        Lines told;  // the lines other than the buffer statistics
    };
    const std::string sysStalled = "[sidecar] system audio stalled: no buffer for 2 s";
    const std::string micStalled = "[sidecar] microphone audio stalled: no buffer for 2 s";
    // A stall is told when exactly 2 s have passed since the last buffer: the system's at 0 is
    // told at 2, not at 1.99, and the microphone's at 0.5 is told at 2.5. A resume counts from the
    // last buffer as well, so the system's at 35.25 follows the one at 31.75 by 3.5 s. Forgetting
    // the microphone at 34 keeps its told stall, hence 34.5 s at 35. Only forgetAll drops that
    // too.
    const std::vector<Step> steps = {
        {0, Act::check, {}},  // nothing runs yet
        {0, Act::system, {}},
        {0.5, Act::mic, {}},
        {1.99, Act::check, {}},
        {2, Act::check, {sysStalled}},
        {2.49, Act::check, {}},
        {2.5, Act::check, {micStalled}},
        {30, Act::check, {}},
        {31.5, Act::system, {"[sidecar] system audio resumed after 31.5 s without buffers"}},
        {31.75, Act::system, {}},
        {33.5, Act::check, {}},
        {33.75, Act::check, {sysStalled}},  // a second stall is told again
        {34, Act::forgetMic, {}},
        {35, Act::mic, {"[sidecar] microphone audio resumed after 34.5 s without buffers"}},
        {35.25, Act::system, {"[sidecar] system audio resumed after 3.5 s without buffers"}},
        {36, Act::forgetSystem, {}},
        {36.9, Act::check, {}},
        {37, Act::check, {micStalled}},  // the stopped system engine's silence is no stall
        {50, Act::check, {}},
        {51, Act::forgetAll, {}},
        {52, Act::system, {}},  // the told stall was forgotten with the capture
    };
    for (const auto& step : steps) {
        // Cleared at each step, so a line told a second time shows up at the step that repeats it.
        log_.clear();
        now = step.at;
        switch (step.act) {
            case Act::check: watch->check(); break;
            case Act::system: system(*buffer, {}); break;
            case Act::mic: mic(*buffer, {}); break;
            case Act::forgetSystem: watch->forget("system"); break;
            case Act::forgetMic: watch->forget("microphone"); break;
            case Act::forgetAll: watch->forgetAll(); break;
        }
        Lines told;
        for (const auto& line : logged())
            if (line.find(" buf #") == std::string::npos) told.push_back(line);
        EXPECT_EQ(told, step.told) << step.at;
    }
}

}  // namespace

namespace {

// One converter per stream: a 440 Hz tone at 44.1 kHz captured in 1,024-frame buffers reaches the
// recogniser as the whole signal's conversion to 16 kHz would, without a sample gained per buffer.
TEST(CaptureStream, ConvertsThroughOneLastingConverter) {
    // 86 whole buffers, 88,064 samples or just under 2 s, which become about 31,951 at 16 kHz; the
    // output's 40,000 have room for them.
    const std::size_t frames = 1024 * 86;
    const auto tone = harness::sine(440, 44100, frames, 0.5);
    auto whole = platform::AudioFormatConverter::make(*platform::AudioFormat::monoFloat32(44100),
                                                      *platform::AudioFormat::monoFloat32(16000));
    auto input = harness::planarBuffer(44100, {tone});
    auto output = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(16000), 40000);
    bool given = false;
    std::string error;
    // The converter pulls its input: the first call hands over the whole tone, the next says the
    // stream has ended, which lets the converter give out what it still holds.
    whole->convert(*output, error, [&](std::uint32_t, platform::ConverterInputStatus& status) {
        status = given ? platform::ConverterInputStatus::endOfStream : platform::ConverterInputStatus::haveData;
        const platform::PcmBuffer* handed = given ? nullptr : input.get();
        given = true;
        return handed;
    });
    const std::vector<float> expected(output->floatChannelData(0), output->floatChannelData(0) + output->frameLength());
    ASSERT_NEAR(static_cast<double>(expected.size()), frames * 16000.0 / 44100.0, 1);

    auto state = std::make_shared<AECState>();
    state->setMode(AECMode::on);
    // The engine passes frames on unchanged, so a difference from the expected signal can come
    // only from the conversion or the framing.
    const std::shared_ptr<AECProcessor> aec =
        AECProcessor::make(std::make_shared<PassthroughAECEngine>(160, 16000), {});
    std::vector<float> received;
    {
        auto asr = std::make_shared<BufferQueue>([&](std::shared_ptr<const platform::PcmBuffer> buffer) {
            ASSERT_EQ(buffer->format().sampleRate, 16000);
            received.insert(received.end(), buffer->floatChannelData(0),
                            buffer->floatChannelData(0) + buffer->frameLength());
        });
        EchoFeed echo(aec, state, [] { return 0.0; });
        // 48,000 samples are 3 s, longer than the tone, so its last frames and the lead beyond
        // them are covered as well.
        echo.setRecogniserQueue(asr);
        // A silent far end of the whole time has come first.
        echo.render(*harness::planarBuffer(16000, {std::vector<float>(48000, 0)}), stampedAt(1));
        // Each buffer is stamped with the time of its first sample: the second comes 1024 / 44,100
        // s, about 23.2 ms, after the first.
        for (std::size_t at = 0; at < frames; at += 1024)
            echo.capture(
                *harness::planarBuffer(44100, {std::vector<float>(tone.begin() + at, tone.begin() + at + 1024)}),
                stampedAt(1 + static_cast<double>(at) / 44100));
        // Everything queued has to be through before the held and silent frames are counted.
        echo.drain();
        // Every microphone frame had its far end.
        EXPECT_EQ(aec->heldFrames(AECProcessor::Side::capture), 0);
        EXPECT_EQ(aec->silentRenderFrames(), 0);
    }
    // The converter holds a little back at the end of a live stream, never gives more.
    ASSERT_LE(received.size(), expected.size());
    // Up to 1600 samples, 100 ms, may be missing at the end.
    ASSERT_GE(received.size(), expected.size() - 1600);
    // Compared index by index, so even a slip of one sample is found: at 440 Hz and amplitude 0.5
    // neighbouring samples differ by up to about 0.086, far more than the 0.001 allowed.
    for (std::size_t i = 0; i < received.size(); ++i) ASSERT_NEAR(received[i], expected[i], 1e-3) << i;
}

}  // namespace

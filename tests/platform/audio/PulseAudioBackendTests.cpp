// The sound-server backend against a private PulseAudio daemon per test.
#include "platform/audio/AudioCapture.hpp"
#include "platform/audio/PulseDeviceKinds.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tests/support/PulseDaemon.hpp"
#include "tools/harness/Signals.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::PulseDaemon;
using testsupport::TapCollector;

constexpr double kPulseRate = 48000;
constexpr std::uint32_t kPulseFrames = 4096;

using Strings = std::vector<std::string>;

// The waits for the server that ran out their deadline, as the backend's calls name them.
Strings unansweredWaits(const AudioBackend& audio) {
    Strings waits;
    for (const auto& call : audio.calls())
        if (call.starts_with("no answer within")) waits.push_back(call);
    return waits;
}

std::shared_ptr<AudioBackend> backendOf(const PulseDaemon& daemon) {
    std::string reason;
    auto backend = makeSoundServerAudioBackend(daemon.server(), &reason);
    if (!backend) ADD_FAILURE() << "no backend on " << daemon.server() << ": " << reason << "\n" << daemon.log();
    return backend;
}

// An engine reading the default sink's monitor through a tap and its aggregate device.
std::unique_ptr<AudioEngine> systemEngine(AudioBackend& audio) {
    AudioObjectID tap = 0, device = 0;
    EXPECT_EQ(audio.createProcessTap({"t", "TAP", {}}, tap), 0);
    EXPECT_EQ(audio.createAggregateDevice({"a", "AGG", true, {"TAP"}, false}, device), 0);
    auto engine = audio.makeEngine();
    EXPECT_EQ(engine->setCurrentDevice(device), 0);
    return engine;
}

// Both engines of a capture on one backend, each with a tap that keeps what it hears. The
// collectors come first so that they outlive the engines: a row may end with its engines still
// delivering.
struct Engines {
    TapCollector sys, microphone;
    std::shared_ptr<AudioBackend> audio;
    std::unique_ptr<AudioEngine> system, mic;

    explicit Engines(const PulseDaemon& daemon) : audio(backendOf(daemon)) {
        if (!audio) return;
        system = systemEngine(*audio);
        mic = audio->makeEngine();
        system->installTap(0, kPulseFrames, system->inputNodeInputFormat(), sys.block());
        mic->installTap(0, kPulseFrames, mic->inputNodeOutputFormat(), microphone.block());
    }
    // The engines go first: one still running delivers into its collector until it stops.
    ~Engines() {
        mic.reset();
        system.reset();
    }
};

double firstFrameSeconds(const TapCollector::Heard& heard) { return secondsForHostTime(heard.when.hostTime); }

// Host seconds of the loudest sample of channel `channel`, by the buffers' stamps.
double timeOfPeak(const std::vector<TapCollector::Heard>& buffers, std::uint32_t channel = 0) {
    double best = -1, at = 0;
    for (const auto& heard : buffers)
        for (std::size_t i = 0; i < heard.channels[channel].size(); ++i)
            if (std::abs(heard.channels[channel][i]) > best) {
                best = std::abs(heard.channels[channel][i]);
                at = firstFrameSeconds(heard) + static_cast<double>(i) / heard.rate;
            }
    return at;
}

double levelOf(const std::vector<TapCollector::Heard>& buffers, std::uint32_t channel) {
    std::vector<float> all;
    for (const auto& heard : buffers)
        all.insert(all.end(), heard.channels[channel].begin(), heard.channels[channel].end());
    return harness::rms(all);
}

// Runs `call` on its own thread and gives the seconds it took. A call still waiting after 15 s is a
// hang: the daemon is resumed so that it can end, and the test fails.
double secondsTaken(PulseDaemon& daemon, const std::function<void()>& call) {
    std::promise<void> done;
    auto finished = done.get_future();
    const auto from = std::chrono::steady_clock::now();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    if (finished.wait_for(seconds(15)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited for the stopped server";
        daemon.resume();
    }
    worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

TEST(PulseDeviceKinds, BusesAndPortsTakeTheirCodes) {
    struct BusCase {
        const char* bus;
        const char code[5];
    };
    for (const auto& c : std::vector<BusCase>{{"bluetooth", "blue"},
                                              {"pci", "bltn"},
                                              {"platform", "bltn"},
                                              {"usb", "usb "},
                                              {"firewire", "virt"},
                                              {"", "virt"},
                                              {nullptr, "virt"}})
        EXPECT_EQ(transportForBus(c.bus), fourCharCode(c.code)) << (c.bus ? c.bus : "none");
    struct PortCase {
        int type;
        bool output;
        std::optional<std::uint32_t> terminal, dataSource;
    };
    const std::vector<PortCase> ports = {
        {PA_DEVICE_PORT_TYPE_SPEAKER, true, fourCharCode("spkr"), fourCharCode("ispk")},
        {PA_DEVICE_PORT_TYPE_HEADPHONES, true, fourCharCode("hdph"), fourCharCode("hdpn")},
        {PA_DEVICE_PORT_TYPE_HEADSET, false, 0x402, std::nullopt},
        {PA_DEVICE_PORT_TYPE_MIC, false, fourCharCode("mic "), fourCharCode("imic")},
        {PA_DEVICE_PORT_TYPE_MIC, true, std::nullopt, std::nullopt},
        {PA_DEVICE_PORT_TYPE_LINE, false, std::nullopt, std::nullopt},
        {PA_DEVICE_PORT_TYPE_HDMI, true, std::nullopt, std::nullopt},
        {PA_DEVICE_PORT_TYPE_UNKNOWN, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : ports) {
        const PortCodes codes = codesForPort(c.type, c.output);
        EXPECT_EQ(codes.terminal, c.terminal) << c.type << " " << c.output;
        EXPECT_EQ(codes.dataSource, c.dataSource) << c.type << " " << c.output;
    }
}

TEST(PulseBackend, ReadsTheDefaultDevicesFromTheServer) {
    PulseDaemon daemon({"device.bus=platform"});
    auto audio = backendOf(daemon);
    ASSERT_TRUE(audio);
    std::uint32_t output = 0, input = 0, transport = 0;
    ASSERT_EQ(audio->propertyUInt32(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}, std::nullopt,
                                    output),
              0);
    ASSERT_EQ(audio->propertyUInt32(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice}, std::nullopt,
                                    input),
              0);
    EXPECT_NE(output, 0u);
    EXPECT_NE(input, 0u);
    EXPECT_NE(output, input);
    // The speakers sit on the "platform" bus; the remapped microphone names none.
    ASSERT_EQ(audio->propertyUInt32(output, {kAudioDevicePropertyTransportType}, std::nullopt, transport), 0);
    EXPECT_EQ(transport, fourCharCode("bltn"));
    ASSERT_EQ(audio->propertyUInt32(input, {kAudioDevicePropertyTransportType}, std::nullopt, transport), 0);
    EXPECT_EQ(transport, fourCharCode("virt"));
    std::vector<AudioObjectID> streams;
    ASSERT_EQ(audio->propertyObjectList(output, {kAudioDevicePropertyStreams}, streams), 0);
    EXPECT_EQ(streams, std::vector<AudioObjectID>{output + 1});
    // Null sinks have no ports: neither a terminal type nor a data source.
    EXPECT_FALSE(audio->hasProperty(output + 1, {kAudioStreamPropertyTerminalType}));
    EXPECT_FALSE(audio->hasProperty(output, {kAudioDevicePropertyDataSource}));
    auto mic = audio->makeEngine();
    EXPECT_EQ(mic->inputNodeOutputFormat().description(), "1 ch, 48000.0 Hz, Float32, deinterleaved");
    EXPECT_EQ(systemEngine(*audio)->inputNodeInputFormat().description(), "2 ch, 48000.0 Hz, Float32, deinterleaved");
}

// What plays into the speakers reaches system audio; the microphone hears its channel. Buffers
// come on one count clock: each stamped exactly its length after the one before, for 10 s, and the
// two sources' stamps agree on when a click was played.
TEST(PulseBackend, CapturesBothSourcesOnAWholeCountClock) {
    PulseDaemon daemon;
    Engines engines(daemon);
    ASSERT_TRUE(engines.audio);
    auto& [sys, microphone, audio, system, mic] = engines;
    const std::size_t n = static_cast<std::size_t>(11.5 * kPulseRate);
    auto left = harness::sine(440, kPulseRate, n, 0.5);
    auto right = harness::sine(1000, kPulseRate, n, 0.25);
    // Clicks: the microphone hears its own 50 ms after the speakers' one.
    const std::size_t click = static_cast<std::size_t>(2.0 * kPulseRate);
    left[click] = 0.95f;
    right[click + 2400] = 0.95f;
    // The player first: a sink that takes on a new stream may skip audio (the count clock is then
    // anchored again), which is not what this row measures.
    auto player = daemon.play(PulseDaemon::stereo(left, right));
    std::this_thread::sleep_for(milliseconds(500));
    const double played = secondsForHostTime(hostTimeNow());
    system->start();
    mic->start();
    EXPECT_TRUE(system->isRunning() && mic->isRunning());
    const std::size_t buffers = static_cast<std::size_t>(10 * kPulseRate / kPulseFrames);
    const auto heardSystem = sys.waitFor(buffers, seconds(30));
    const auto heardMic = microphone.waitFor(buffers, seconds(30));
    const double arrived = secondsForHostTime(hostTimeNow());
    system->stop();
    mic->stop();
    ASSERT_EQ(heardSystem.size(), buffers);
    ASSERT_EQ(heardMic.size(), buffers);

    for (const auto* heard : {&heardSystem, &heardMic}) {
        for (std::size_t i = 0; i < heard->size(); ++i) {
            const auto& buffer = (*heard)[i];
            ASSERT_TRUE(buffer.when.hostTimeValid) << i;
            ASSERT_EQ(buffer.channels[0].size(), kPulseFrames) << i;
            if (i == 0) continue;
            ASSERT_NEAR(firstFrameSeconds(buffer) - firstFrameSeconds((*heard)[i - 1]), kPulseFrames / kPulseRate, 2e-9)
                << i;
        }
        // The stamps are times of this host: the first frame was taken before the last one arrived.
        EXPECT_GT(firstFrameSeconds(heard->front()), played - 1);
        EXPECT_LT(firstFrameSeconds(heard->back()), arrived);
    }
    EXPECT_NEAR(levelOf(heardSystem, 0), 0.5 / std::sqrt(2), 0.03);
    EXPECT_NEAR(levelOf(heardSystem, 1), 0.25 / std::sqrt(2), 0.03);
    EXPECT_NEAR(levelOf(heardMic, 0), 0.25 / std::sqrt(2), 0.03);
    const double lag = timeOfPeak(heardMic) - timeOfPeak(heardSystem, 0);
    // Both are dated by the server's timing; the remapped microphone's comes out some 5 ms late, and
    // each stream's single anchor can be a few ms later still when the host is busy.
    EXPECT_NEAR(lag, 0.050, 0.015);
}

TEST(PulseBackend, AStalledServerHoldsNoCallAndCaptureGoesOnOnceItResumes) {
    PulseDaemon daemon;
    auto audio = backendOf(daemon);
    auto other = backendOf(daemon);
    ASSERT_TRUE(audio && other);
    TapCollector heard, later;  // outlive the engines that deliver to them
    auto mic = audio->makeEngine();
    mic->installTap(0, kPulseFrames, mic->inputNodeOutputFormat(), heard.block());
    mic->start();
    ASSERT_EQ(heard.waitFor(2, seconds(30)).size(), 2u);

    const Strings waited = unansweredWaits(*audio);
    daemon.pause();
    // Each call returns while the server answers nothing, waiting for no answer (the backend's calls
    // name each wait that ran out); a start fails after its one wait.
    secondsTaken(daemon, [&] { mic->stop(); });
    EXPECT_FALSE(mic->isRunning());
    secondsTaken(daemon, [&] {
        std::uint32_t device = 0;
        EXPECT_EQ(audio->propertyUInt32(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice},
                                        std::nullopt, device),
                  0);
    });
    EXPECT_EQ(unansweredWaits(*audio), waited);
    auto again = audio->makeEngine();
    again->installTap(0, kPulseFrames, again->inputNodeOutputFormat(), later.block());
    const double failing = secondsTaken(daemon, [&] {
        try {
            again->start();
            ADD_FAILURE() << "started on a stalled server";
        } catch (const AudioEngineError& error) {
            EXPECT_NE(std::string(error.what()).find("did not answer within 2 s"), std::string::npos) << error.what();
        }
    });
    EXPECT_GT(failing, 1.5);
    Strings afterStart = waited;
    afterStart.push_back("no answer within 2 s: stream");
    EXPECT_EQ(unansweredWaits(*audio), afterStart);
    EXPECT_FALSE(again->isRunning());
    secondsTaken(daemon, [&] { other.reset(); });

    daemon.resume();
    again->start();
    EXPECT_EQ(later.waitFor(3, seconds(30)).size(), 3u);
    again->stop();
}

// The server freezes for 4 s under two running engines, then delivers what it held in a burst.
// Each stream's buffers stay in order, each starting where the one before it ended but for at most
// two jumps, all forward; the burst is no break.
TEST(PulseBackend, AServerStalledUnderRunningEnginesKeepsTheirStampsInOrder) {
    PulseDaemon daemon;
    Engines engines(daemon);
    ASSERT_TRUE(engines.audio);
    auto& [sys, microphone, audio, system, mic] = engines;
    const std::size_t n = static_cast<std::size_t>(20 * kPulseRate);
    auto player = daemon.play(
        PulseDaemon::stereo(harness::sine(440, kPulseRate, n, 0.5), harness::sine(1000, kPulseRate, n, 0.25)));
    std::this_thread::sleep_for(milliseconds(500));  // see CapturesBothSourcesOnAWholeCountClock
    system->start();
    mic->start();
    const std::size_t settled = static_cast<std::size_t>(2 * kPulseRate / kPulseFrames);
    ASSERT_EQ(sys.waitFor(settled, seconds(30)).size(), settled);
    ASSERT_EQ(microphone.waitFor(settled, seconds(30)).size(), settled);

    daemon.pause();
    std::this_thread::sleep_for(seconds(4));
    daemon.resume();
    // The stall's audio and 3 s more.
    const std::size_t buffers = sys.count() + static_cast<std::size_t>(7 * kPulseRate / kPulseFrames);
    const auto heardSystem = sys.waitFor(buffers, seconds(60));
    const auto heardMic = microphone.waitFor(buffers, seconds(60));
    system->stop();
    mic->stop();
    ASSERT_EQ(heardSystem.size(), buffers);
    ASSERT_EQ(heardMic.size(), buffers);
    for (const auto* heard : {&heardSystem, &heardMic}) {
        const char* source = heard == &heardSystem ? "system" : "microphone";
        int jumps = 0;
        for (std::size_t i = 1; i < heard->size(); ++i) {
            const auto& before = (*heard)[i - 1];
            ASSERT_TRUE((*heard)[i].when.hostTimeValid) << source << " " << i;
            const double ended =
                firstFrameSeconds(before) + static_cast<double>(before.channels[0].size()) / kPulseRate;
            const double gap = firstFrameSeconds((*heard)[i]) - ended;
            EXPECT_GE(gap, -2e-9) << source << " " << i;
            jumps += std::abs(gap) > 2e-9;
        }
        EXPECT_LE(jumps, 2) << source;
    }
}

TEST(PulseBackend, AKilledServerStopsEachEngineOnceAndARestartedOneCapturesAgain) {
    PulseDaemon daemon;
    Engines engines(daemon);
    ASSERT_TRUE(engines.audio);
    auto& [sys, microphone, audio, system, mic] = engines;
    std::atomic<int> systemChanges = 0, micChanges = 0;
    audio->setConfigurationChangeHandler(*system, [&] { ++systemChanges; });
    audio->setConfigurationChangeHandler(*mic, [&] { ++micChanges; });
    system->start();
    mic->start();
    ASSERT_EQ(sys.waitFor(2, seconds(30)).size(), 2u);
    ASSERT_EQ(microphone.waitFor(2, seconds(30)).size(), 2u);

    daemon.kill();
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while ((systemChanges == 0 || micChanges == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    std::this_thread::sleep_for(milliseconds(500));  // a second notice would come by now
    EXPECT_EQ(systemChanges, 1);
    EXPECT_EQ(micChanges, 1);
    EXPECT_FALSE(system->isRunning());
    EXPECT_FALSE(mic->isRunning());
    // With no server a start fails at once, waiting for no answer.
    const Strings waited = unansweredWaits(*audio);
    secondsTaken(daemon, [&] { EXPECT_THROW(mic->start(), AudioEngineError); });
    EXPECT_EQ(unansweredWaits(*audio), waited);

    daemon.restart();
    const std::size_t before = microphone.count();
    mic->start();
    system->start();
    EXPECT_EQ(microphone.waitFor(before + 3, seconds(30)).size(), before + 3) << daemon.log();
    EXPECT_GE(sys.waitFor(5, seconds(30)).size(), 5u);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(system->isRunning() && mic->isRunning());
    EXPECT_EQ(systemChanges, 1);
    EXPECT_EQ(micChanges, 1);
    audio->setConfigurationChangeHandler(*system, nullptr);
    audio->setConfigurationChangeHandler(*mic, nullptr);
}

// A handler restarts its engine on another thread, as the controller does; the system engine
// follows the default sink: switched to a new sink, then that sink removed (its stream lost and the
// default changed at once), it restarts once for each.
TEST(PulseBackend, ADefaultSinkSwitchRestartsTheSystemEngineOncePerChange) {
    PulseDaemon daemon;
    Engines engines(daemon);
    ASSERT_TRUE(engines.audio);
    auto& [sys, microphone, audio, system, mic] = engines;
    std::atomic<int> systemChanges = 0, micChanges = 0;
    std::vector<std::thread> restarts;
    std::mutex restartsLock;
    audio->setConfigurationChangeHandler(*system, [&] {
        ++systemChanges;
        std::lock_guard guard(restartsLock);
        restarts.emplace_back([&] { system->start(); });
    });
    audio->setConfigurationChangeHandler(*mic, [&] { ++micChanges; });
    system->start();
    mic->start();
    ASSERT_EQ(sys.waitFor(2, seconds(30)).size(), 2u);
    const auto waitFor = [&](int changes) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(10);
        while (systemChanges < changes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        std::this_thread::sleep_for(milliseconds(500));  // a second notice would come by now
    };

    const auto module = daemon.pactl({"load-module", "module-null-sink", "sink_name=other", "rate=44100"});
    ASSERT_TRUE(module);
    ASSERT_TRUE(daemon.pactl({"set-default-sink", "other"}));
    waitFor(1);
    EXPECT_EQ(systemChanges, 1);
    EXPECT_EQ(system->inputNodeInputFormat().sampleRate, 44100);
    ASSERT_TRUE(daemon.pactl({"unload-module", module->substr(0, module->find('\n'))}));
    waitFor(2);
    EXPECT_EQ(systemChanges, 2);
    EXPECT_EQ(micChanges, 0);
    {
        std::lock_guard guard(restartsLock);
        for (auto& restart : restarts) restart.join();
    }
    EXPECT_TRUE(system->isRunning());
    const std::size_t before = sys.count();
    EXPECT_GE(sys.waitFor(before + 2, seconds(30)).size(), before + 2);
    EXPECT_EQ(sys.all().back().rate, 48000);
    audio->setConfigurationChangeHandler(*system, nullptr);
    audio->setConfigurationChangeHandler(*mic, nullptr);
}

// No server: no backend, refused at once rather than after the wait for an answer.
TEST(PulseBackend, NoServerNoBackend) {
    harness::TempFolder empty("no-pulse");
    std::string reason;
    EXPECT_EQ(makeSoundServerAudioBackend("unix:" + (empty / "native").string(), &reason), nullptr);
    EXPECT_EQ(reason, pa_strerror(PA_ERR_CONNECTIONREFUSED));
}

// A daemon's socket file exists a moment before the daemon listens on it, and a client connecting
// then is refused: PulseDaemon counts its daemon started only once a client has connected. Here a
// file stands in the socket's place for a while before the daemon starts (as the real one's own
// moment, only longer), and the backend connects whatever the while.
TEST(PulseDaemon, CountsTheDaemonStartedOnceAClientConnects) {
    std::string real;
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t from = 0; real.empty() && from <= path.size();) {
        const std::size_t to = std::min(path.find(':', from), path.size());
        const std::string candidate = path.substr(from, to - from) + "/pulseaudio";
        if (to > from && ::access(candidate.c_str(), X_OK) == 0) real = candidate;
        from = to + 1;
    }
    ASSERT_FALSE(real.empty());
    for (const char* hold : {"0", "0.05", "0.3", "1"}) {
        const harness::TempFolder bin("fake-pulse");
        const auto fake =
            bin.write("pulseaudio", std::string("#!/bin/sh\n"
                                                "for room; do :; done\n"
                                                "socket=$(sed -n 's/.*socket=\\([^ ]*\\).*/\\1/p' \"$room\")\n"
                                                ": > \"$socket\"\n"
                                                "sleep ") +
                                        hold + "\nexec '" + real + "' \"$@\"\n");
        std::filesystem::permissions(fake, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        const harness::ScopedEnvironmentVariable paths("PATH", bin.path().string() + ":" + path);
        PulseDaemon daemon;
        EXPECT_NE(backendOf(daemon), nullptr) << "the socket's file held for " << hold << " s";
    }
}

}  // namespace

/*
 * Drives the audio backend that is built from a JSON scenario, checking what engines deliver, what
 * the device properties answer and which scenarios are refused. Most tests write WAV files and a
 * scenario into a temporary folder, build a backend from it, tap an engine and compare the
 * collected buffers with values known sample by sample. System audio is reached through a process
 * tap wrapped in an aggregate device, microphone audio through a plain engine. Engines of one
 * backend share a timeline that begins with the first start, so the order of starts matters. The
 * last file tests race the reader against a FIFO swap and a writer that truncates, each inside a
 * child process.
 */
#include "platform/audio/AudioCapture.hpp"
#include "tests/support/AudioScenario.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileFiles.hpp"
#include "tools/harness/Signals.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform;
using testsupport::TapCollector;
using harness::TempFolder;
using testsupport::writeFloatWav;

// The WAV files are written at this rate, so a sample index divided by 16000 is its time in
// seconds.
constexpr double kRate = 16000;
constexpr std::uint32_t kFrames = 1600;  // 100 ms buffers keep the tests short

// Sample i holds i / 100000: its value names its position.
std::vector<float> positionCoded(std::size_t n) {
    // Stay under 100000 samples: from there on the values reach 1.0, and larger values leave less
    // float precision to tell neighbours apart.
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) / 100000.0f;
    return x;
}

// Rounding undoes the float error of the division: sample 16000 is stored as about 0.16 and comes
// back as 16000. Silence also reads as position 0, so a zero alone does not prove that the file's
// first sample was heard.
std::int64_t positionOf(float value) { return std::llround(static_cast<double>(value) * 100000.0); }

class ScenarioBackend : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
    // the next.
    TempFolder folder_{"audio-scenario"};

    // The scenario goes into the folder that holds the WAV files, which is why the JSON can name
    // them without a path. A second call within a test reuses the name scenario.json.
    std::shared_ptr<AudioBackend> backend(const std::string& json) {
        return makeScenarioAudioBackend(folder_.write("scenario.json", json));
    }

    // An engine reading the system tap through a fresh aggregate device.
    static std::unique_ptr<AudioEngine> systemEngine(AudioBackend& audio, std::vector<AudioObjectID> exclude = {}) {
        // The counter is static so that each tap and aggregate device made in this process gets
        // its own UID, even when one test calls this twice.
        static int taps = 0;
        const std::string uid = "TAP-" + std::to_string(++taps);
        AudioObjectID tap = 0, device = 0;
        // The checks here are EXPECT because ASSERT needs a function returning void. A failure is
        // recorded and the helper still carries on.
        EXPECT_EQ(audio.createProcessTap({"t", uid, exclude}, tap), 0);
        // The aggregate device finds the tap by its UID, so the tap has to be created first and
        // both calls must use the same string.
        EXPECT_EQ(audio.createAggregateDevice({"a", "AGG-" + uid, true, {uid}, false}, device), 0);
        auto engine = audio.makeEngine();
        EXPECT_EQ(engine->setCurrentDevice(device), 0);
        return engine;
    }
};

TEST_F(ScenarioBackend, AnEngineStartedLaterStartsThatFarIntoItsFile) {
    // 80000 samples last five seconds, which leaves a late microphone start plenty of file to land
    // in before the silence after its end.
    writeFloatWav(folder_ / "mic.wav", kRate, {positionCoded(80000)});
    writeFloatWav(folder_ / "system.wav", kRate, {positionCoded(80000)});
    auto audio = backend(R"({"mic": "mic.wav", "system": "system.wav"})");
    auto system = systemEngine(*audio);
    TapCollector sys, mic;
    system->installTap(0, kFrames, system->inputNodeInputFormat(), sys.block());
    system->start();
    const auto first = sys.waitFor(1).at(0);
    EXPECT_EQ(positionOf(first.channels[0][0]), 0);

    // The sleep gives a lower bound only. A busy machine may start the microphone later, so no
    // upper bound on the position is checked.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto microphone = audio->makeEngine();
    microphone->installTap(0, kFrames, microphone->inputNodeOutputFormat(), mic.block());
    microphone->start();
    const auto later = mic.waitFor(1).at(0);
    const auto position = positionOf(later.channels[0][0]);
    EXPECT_GE(position, 16000 - 1);  // at least the second that passed
    // The stamp is the position on the shared timeline.
    ASSERT_TRUE(later.when.hostTimeValid && first.when.hostTimeValid);
    // Ties the stamp to the content: a first sample at position 16400 must be stamped 1.025 s
    // after the system's first buffer. The tolerance of 1 µs is far below one sample, which lasts
    // 62.5 µs.
    EXPECT_NEAR(secondsForHostTime(later.when.hostTime) - secondsForHostTime(first.when.hostTime),
                static_cast<double>(position) / kRate, 1e-6);
    // Consecutive buffers continue the file without a gap.
    const auto two = mic.joined(2);
    // The seam between the buffers falls at i = 1600, where a dropped or repeated sample would
    // make the step differ from 1.
    for (std::size_t i = 1; i < two.size(); ++i) ASSERT_EQ(positionOf(two[i]) - positionOf(two[i - 1]), 1) << i;
    microphone->stop();
    system->stop();
}

TEST_F(ScenarioBackend, BleedAddsTheDelayedSystemAudioToTheMicrophone) {
    const auto noise = harness::whiteNoise(16000, 0.1, 7);
    // Both channels carry the same noise, so averaging them or taking either one gives the same
    // expected bleed, while summing them would double it and fail.
    writeFloatWav(folder_ / "system.wav", kRate, {noise, noise});
    // A silent microphone file leaves the bleed as the whole of what is heard.
    writeFloatWav(folder_ / "mic.wav", kRate, {std::vector<float>(16000, 0.0f)});
    auto audio = backend(R"({"mic": "mic.wav", "system": "system.wav", "bleed": {"gain": 0.5, "delay_ms": 50}})");
    auto microphone = audio->makeEngine();
    TapCollector mic;
    microphone->installTap(0, kFrames, microphone->inputNodeOutputFormat(), mic.block());
    microphone->start();
    const auto heard = mic.joined(3);
    microphone->stop();
    // This check is fatal because the loops below index by the expected length of 4800 samples.
    ASSERT_EQ(heard.size(), 3 * kFrames);
    // The 50 ms delay is 0.05 × 16000 = 800 samples, and nothing may leak through before it has
    // passed.
    for (std::size_t i = 0; i < 800; ++i) ASSERT_EQ(heard[i], 0.0f) << i;
    // Sample 800 is half of noise[0], and the last one, 4799, is half of noise[3999], still well
    // inside the noise.
    for (std::size_t i = 800; i < heard.size(); ++i) ASSERT_FLOAT_EQ(heard[i], 0.5f * noise[i - 800]) << i;
}

TEST_F(ScenarioBackend, SilentAfterTheEndAndStereoSystemAudio) {
    // 1000 samples are fewer than one buffer of 1600, so the end of the file falls inside the
    // first buffer. Both values are exact in binary, which allows comparison without a tolerance.
    writeFloatWav(folder_ / "system.wav", kRate, {std::vector<float>(1000, 0.25f), std::vector<float>(1000, -0.5f)});
    auto audio = backend(R"({"system": "system.wav"})");
    auto system = systemEngine(*audio);
    EXPECT_EQ(system->inputNodeInputFormat().channelCount, 2u);
    TapCollector sys;
    system->installTap(0, kFrames, system->inputNodeInputFormat(), sys.block());
    system->start();
    const auto heard = sys.waitFor(2);
    system->stop();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].channels[0][999], 0.25f);
    EXPECT_EQ(heard[0].channels[1][999], -0.5f);
    // Index 999 is the file's last sample and 1000 the first beyond it: the buffer is filled up
    // with silence instead of being cut short.
    EXPECT_EQ(heard[0].channels[0][1000], 0.0f);
    for (const float x : heard[1].channels[1]) ASSERT_EQ(x, 0.0f);
}

TEST_F(ScenarioBackend, TheProcessToneReachesOnlyTapsThatDoNotExcludeIt) {
    auto audio = backend(R"({"process_object": 77})");
    std::uint32_t own = 0;
    // The process ID travels as the qualifier of the property, and the answer is the audio object
    // standing for this process, here the scenario's process_object.
    ASSERT_EQ(audio->propertyUInt32(kAudioObjectSystemObject, {kAudioHardwarePropertyTranslatePIDToProcessObject},
                                    static_cast<std::uint32_t>(::getpid()), own),
              0);
    EXPECT_EQ(own, 77u);
    for (const bool excluded : {false, true}) {
        auto system = systemEngine(*audio, excluded ? std::vector<AudioObjectID>{own} : std::vector<AudioObjectID>{});
        TapCollector sys;
        system->installTap(0, kFrames, system->inputNodeInputFormat(), sys.block());
        auto tone = audio->makeEngine();
        // A constant signal has no phase, so the check does not depend on when the tone began
        // relative to the tap.
        tone->attachSourceNode(44100,
                               [](float* samples, std::uint32_t frames) { std::fill_n(samples, frames, 0.125f); });
        tone->start();
        system->start();
        const auto heard = sys.joined(2);
        system->stop();
        tone->stop();
        // The maximum suffices for both cases. When the tone is let through, some sample must
        // reach 0.125 and none may exceed it, so silence ahead of the tone does no harm; when it
        // is excluded, the maximum must be zero.
        EXPECT_EQ(*std::max_element(heard.begin(), heard.end()), excluded ? 0.0f : 0.125f) << excluded;
    }
}

TEST_F(ScenarioBackend, KnobsOfStampsClockAndStartFailures) {
    struct Case {
        std::string json;
        bool valid;
        double offsetSeconds;
    };
    const std::vector<Case> cases = {
        {R"({"time_stamps": false})", false, 0},
        {R"({"clock_offset_ms": 2500})", true, 2.5},
        {R"({"clock_offset_ms": -40})", true, -0.04},
    };
    for (const auto& c : cases) {
        auto audio = backend(c.json);
        auto microphone = audio->makeEngine();
        TapCollector mic;
        microphone->installTap(0, kFrames, microphone->inputNodeOutputFormat(), mic.block());
        // Read before the start, so that it is a lower bound for the stamp of the first buffer.
        const auto before = hostTimeNow();
        microphone->start();
        const auto heard = mic.waitFor(1).at(0);
        microphone->stop();
        EXPECT_EQ(heard.when.hostTimeValid, c.valid) << c.json;
        if (c.valid) {
            // Taking the offset off again puts the stamp back on the host clock: with 2500 ms it
            // must lie between the two clock readings once 2.5 s are subtracted.
            const double stamp = secondsForHostTime(heard.when.hostTime) - c.offsetSeconds;
            EXPECT_GE(stamp, secondsForHostTime(before) - 1e-6) << c.json;
            EXPECT_LE(stamp, secondsForHostTime(hostTimeNow())) << c.json;
        }
    }
    // The second microphone start fails, the first and third succeed.
    auto audio = backend(R"({"engine_start_failures": [{"engine": "mic", "attempt": 2}]})");
    auto microphone = audio->makeEngine();
    EXPECT_NO_THROW(microphone->start());
    microphone->stop();
    // Attempts count from 1, so this is attempt 2. The failed start must leave the engine stopped
    // and still able to start on attempt 3.
    EXPECT_THROW(microphone->start(), AudioEngineError);
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_NO_THROW(microphone->start());
    microphone->stop();
}

TEST_F(ScenarioBackend, AuthorisationAndAnswer) {
    struct Case {
        std::string json;
        MicrophoneAuthorisation status;
        bool granted;
        MicrophoneAuthorisation after;
    };
    using A = MicrophoneAuthorisation;
    // The answer matters only while the status is not determined, and it defaults to granting. A
    // denied status stays denied even with "answer": true.
    const std::vector<Case> cases = {
        {"{}", A::authorised, true, A::authorised},
        {R"({"authorisation": "not_determined"})", A::notDetermined, true, A::authorised},
        {R"({"authorisation": "not_determined", "answer": false})", A::notDetermined, false, A::denied},
        {R"({"authorisation": "denied", "answer": true})", A::denied, false, A::denied},
        {R"({"authorisation": "restricted"})", A::restricted, false, A::restricted},
    };
    for (const auto& c : cases) {
        auto audio = backend(c.json);
        // The order matters: the request may change the status, so the status is read once before
        // it and once after.
        EXPECT_EQ(audio->microphoneAuthorisation(), c.status) << c.json;
        EXPECT_EQ(audio->requestMicrophoneAccess(), c.granted) << c.json;
        EXPECT_EQ(audio->microphoneAuthorisation(), c.after) << c.json;
    }
}

TEST_F(ScenarioBackend, DevicePropertiesAndTheirTimedChange) {
    // One second of audio outlasts the change at 250 ms, so the microphone stops because of the
    // change and not because the file ran out.
    writeFloatWav(folder_ / "mic.wav", kRate, {std::vector<float>(kRate, 0.1f)});
    auto audio = backend(R"({"mic": "mic.wav",
        "devices": {"output": {"id": 40, "transport": "bltn", "data_source": "ispk"},
                    "input": {"id": 50, "transport": "usb ", "terminal": 1026}},
        "changes": [{"at_ms": 150, "devices": {"output": {"id": 60, "transport": "blue"}}},
                    {"at_ms": 250, "engine": "mic", "sample_rate": 48000}]})");
    // A failed read becomes an empty optional, which keeps a missing property apart from one whose
    // value is 0.
    const auto read = [&](AudioObjectID object, std::uint32_t selector,
                          std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
        std::uint32_t value = 0;
        const OSStatus status = audio->propertyUInt32(object, {selector, scope}, std::nullopt, value);
        return status == 0 ? std::optional<std::uint32_t>(value) : std::nullopt;
    };
    EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 40u);
    EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), 50u);
    EXPECT_EQ(read(40, kAudioDevicePropertyTransportType), fourCharCode("bltn"));
    EXPECT_EQ(read(40, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), fourCharCode("ispk"));
    // The scenario gives the input no data_source, and the property is then absent instead of
    // reading as zero.
    EXPECT_FALSE(audio->hasProperty(50, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeInput}));
    // The terminal type belongs to a stream and not to the device, so the stream has to be listed
    // first.
    std::vector<AudioObjectID> streams;
    ASSERT_EQ(audio->propertyObjectList(50, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput}, streams), 0);
    ASSERT_EQ(streams.size(), 1u);
    // 0x402 is the scenario's decimal 1026.
    EXPECT_EQ(read(streams[0], kAudioStreamPropertyTerminalType), 0x402u);
    streams.clear();
    ASSERT_EQ(audio->propertyObjectList(40, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput}, streams),
              0);
    EXPECT_FALSE(audio->hasProperty(streams.at(0), {kAudioStreamPropertyTerminalType}));

    // The timeline starts with the engine: the microphone stops at 250 ms with a new format.
    auto microphone = audio->makeEngine();
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::thread::id> notifiedOn;
    // Set before the start, so the change cannot slip by unheard. The handler runs on another
    // thread, hence the lock around notifiedOn.
    audio->setConfigurationChangeHandler(*microphone, [&] {
        std::lock_guard guard(lock);
        notifiedOn = std::this_thread::get_id();
        changed.notify_all();
    });
    TapCollector mic;
    microphone->installTap(0, kFrames, microphone->inputNodeOutputFormat(), mic.block());
    microphone->start();
    {
        std::unique_lock guard(lock);
        // The predicate covers a notification that came before the wait began. Sixty seconds is
        // only a ceiling that turns a missing notification into a failure.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return notifiedOn.has_value(); }));
    }
    EXPECT_NE(*notifiedOn, std::this_thread::get_id());
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_EQ(mic.waitFor(2).size(), 2u);  // buffers ending at 100 and 200 ms; none after the change
    EXPECT_EQ(microphone->inputNodeOutputFormat().sampleRate, 48000);
    // The output change at 150 ms lies before the microphone's at 250 ms, so it must be visible by
    // now, and device 40 must be gone with it.
    EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 60u);
    EXPECT_EQ(read(60, kAudioDevicePropertyTransportType), fourCharCode("blue"));
    EXPECT_FALSE(read(40, kAudioDevicePropertyTransportType).has_value());
    // The handler refers to locals that are destroyed before the engine is, so it is removed while
    // they still exist.
    audio->setConfigurationChangeHandler(*microphone, nullptr);
}

TEST_F(ScenarioBackend, CallsAreRecordedInMemoryAndInTheNamedLog) {
    auto audio = backend(R"({"log": "calls.log"})");
    AudioObjectID tap = 0;
    ASSERT_EQ(audio->createProcessTap({"Probe", "U-1", {5, 6}}, tap), 0);
    EXPECT_EQ(audio->destroyProcessTap(tap), 0);
    // Destroying the same tap twice fails, yet the failed call is recorded too, which is why the
    // expected list ends with two equal lines.
    EXPECT_NE(audio->destroyProcessTap(tap), 0);
    const std::vector<std::string> expected = {"createProcessTap Probe exclude=[5,6]",
                                               "destroyProcessTap " + std::to_string(tap),
                                               "destroyProcessTap " + std::to_string(tap)};
    EXPECT_EQ(audio->calls(), expected);
    // The backend is still alive here, so the lines must reach the file as the calls are made and
    // not when the backend is destroyed.
    EXPECT_EQ(TempFolder::read(folder_ / "calls.log"), expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
}

TEST_F(ScenarioBackend, HostileScenariosAreRefusedWithTheirFault) {
    // This file exists but holds no usable WAV data, which sets it apart from the case of a
    // missing file.
    folder_.write("noise.wav", "RIFF....WAVEjunk");
    // Each pair is a scenario and a piece of text its error message must contain, so a refusal for
    // some other reason does not pass. The tap_status of 4294967296 is 2^32, one more than 32 bits
    // can hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1, 2]", "not a JSON object"},
        {"{\"mic\": ", "not a JSON object"},
        {R"({"mic": "absent.wav"})", "absent.wav"},
        {R"({"mic": "noise.wav"})", "noise.wav"},
        {R"({"mic": 5})", "file names"},
        {R"({"bleed": {"gain": 0.5, "delay_ms": -1}})", "delay_ms"},
        {R"({"bleed": {"gain": "loud"}})", "bleed gain"},
        {R"({"authorisation": "yes"})", "authorisation"},
        {R"({"tap_status": 4294967296})", "tap_status"},
        {R"({"engine_start_failures": [{"engine": "speaker"}]})", "engine must be"},
        {R"({"engine_start_failures": [{"engine": "mic", "attempt": 0}]})", "attempt"},
        {R"({"devices": {"output": {"id": 1}}})", "id must be"},
        {R"({"devices": {"output": {"id": 5000}}})", "id must be"},
        {R"({"devices": {"output": {"id": 9, "transport": "toolong"}}})", "four characters"},
        {R"({"changes": [{"at_ms": -5}]})", "at_ms"},
        {R"({"changes": [{"at_ms": 5, "engine": "mic", "sample_rate": 1e12}]})", "sample_rate"},
        {R"({"clock_offset_ms": 1e300})", "clock_offset_ms"},
    };
    for (const auto& [json, fault] : cases) {
        try {
            // The backend must be refused while it is being built, not at first use. An exception
            // that is not a std::runtime_error escapes the catch and fails the test.
            backend(json);
            ADD_FAILURE() << json;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(fault), std::string::npos) << json << " → " << error.what();
        }
    }
    folder_.write("big.json", std::string(2 << 20, ' '));
    EXPECT_THROW(makeScenarioAudioBackend(folder_ / "big.json"), std::runtime_error);
    // The folder itself is passed here: a directory must be refused as well.
    EXPECT_THROW(makeScenarioAudioBackend(folder_.path()), std::runtime_error);
}

// The scenario file is opened once and refused unless it is a regular file within 1 MiB: sizes
// around the cap, a FIFO, and a FIFO renamed over a file while scenarios are read, which is refused
// at once rather than waited on.
TEST_F(ScenarioBackend, OnlyARegularFileWithinTheCapIsReadAndAFifoIsNeverWaitedOn) {
    for (const std::size_t size :
         {std::size_t{2}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
        // Trailing spaces keep the JSON valid, so the size alone decides. The sizes must be at
        // least 2, or the unsigned subtraction would wrap.
        const auto file = folder_.write("sized.json", "{}" + std::string(size - 2, ' '));
        if (size <= std::size_t{1} << 20) {
            EXPECT_NE(makeScenarioAudioBackend(file), nullptr) << size;
        } else {
            try {
                makeScenarioAudioBackend(file);
                ADD_FAILURE() << size;
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("larger than 1 MiB"), std::string::npos) << error.what();
            }
        }
    }
    const auto fifo = folder_ / "fifo.json";
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        makeScenarioAudioBackend(fifo);
        ADD_FAILURE() << "a FIFO was read";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos) << error.what();
    }

    const auto outcome = testsupport::runInChild([&] {
        testsupport::SwappingFifo swapping(folder_ / "swapped.json", "{}");
        // Counts the rounds that met the regular file. A refusal is a fair outcome of a round, but
        // if every round were refused the race would have shown nothing.
        int read = 0;
        // The swap hung a read by path within about 1,500 rounds; each round follows a swap.
        const int rounds = testsupport::raceRounds(3000);
        for (int round = 0; round < rounds; ++round) {
            swapping.awaitSwap();
            try {
                read += makeScenarioAudioBackend(folder_ / "swapped.json") != nullptr;
            } catch (const std::runtime_error&) {}
        }
        return read > 0 ? 0 : 1;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A scenario cut to nothing and written again, its size drawn from 1 byte to the cap, while
// starts read it: each start reads a scenario or refuses it as no JSON object (it met a cut
// file), never ends in a signal (a read past a shrunk mapping's end would fault). Starts count
// once the writer has written again, and go on until both ends were met.
TEST_F(ScenarioBackend, AScenarioCutWhileItIsReadIsReadOrRefusedNeverASignal) {
    constexpr std::size_t cap = std::size_t{1} << 20;
    const std::string scenarioText = R"({"authorisation": "denied", "time_stamps": true})";
    const auto scenario = folder_.write("cut.json", scenarioText);
    const std::uint32_t seed = testsupport::raceSeed("scenario cut while read");
    const int starts = testsupport::raceRounds(200);
    const auto outcome = testsupport::runInChild([&] {
        std::atomic<std::uint64_t> writes{0};
        // The jthread is declared after the counter it uses, so on each return from this lambda it
        // is asked to stop and joined before the counter goes away.
        std::jthread writer([&](std::stop_token stop) {
            std::mt19937 draw(seed);
            // The scenario, then spaces: any size down to the scenario's own is one whole scenario.
            std::string bytes = scenarioText;
            bytes.resize(cap, ' ');
            const int fd = ::open(scenario.c_str(), O_WRONLY | O_CLOEXEC);
            while (fd >= 0 && !stop.stop_requested()) {
                const std::size_t size = std::uniform_int_distribution<std::size_t>(1, cap)(draw);
                // Cutting and rewriting go through the same open file, so a reader can find it
                // empty or partly written. The offset is given explicitly, so every write begins
                // at byte 0.
                if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), size, 0) != ssize_t(size)) break;
                writes.fetch_add(1);
                writes.notify_all();
            }
            if (fd >= 0) ::close(fd);
        });
        int read = 0, refused = 0;
        std::uint64_t seen = 0;
        // Runs at least the requested number of starts, then goes on until both a read and a
        // refusal were met, giving up at a hundred times that number.
        for (int start = 0; start < 100 * starts && (start < starts || read == 0 || refused == 0); ++start) {
            // Blocks until the counter differs from the value at the previous start, so no two
            // starts are spent on the same write. It begins at 0, which makes the first start wait
            // for the first write.
            for (std::uint64_t now = writes.load(); now == seen; now = writes.load()) writes.wait(now);
            seen = writes.load();
            try {
                const auto audio = makeScenarioAudioBackend(scenario);
                if (!audio) return 2;
                ++read;
            } catch (const std::runtime_error& error) {
                // The message is compared whole: the file stays regular and within the cap, so any
                // other refusal is an error. The child's results tell the failures apart: 2 for no
                // backend, 3 for another message, 4 when one of the two outcomes was never met.
                if (std::string(error.what()) != "Audio scenario " + scenario.string() + ": not a JSON object") {
                    std::fprintf(stderr, "start %d: %s\n", start, error.what());
                    return 3;
                }
                ++refused;
            }
        }
        return read > 0 && refused > 0 ? 0 : 4;
    });
    EXPECT_TRUE(outcome.passed()) << "seed " << seed << ": " << outcome.describe();
}

TEST(FourCharCode, MostSignificantByteFirst) {
    // The first character lands in the top byte: m, i, c and the space are 6D, 69, 63 and 20. The
    // trailing space counts as a character.
    EXPECT_EQ(fourCharCode("mic "), 0x6D696320u);
    EXPECT_EQ(fourCharCode("blue"), 0x626C7565u);
    EXPECT_EQ(kAudioOutputUnitProperty_CurrentDevice, 2000u);
}

}  // namespace

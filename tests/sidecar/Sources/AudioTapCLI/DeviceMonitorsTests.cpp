/*
 * Checks how audio device properties become output and input kinds, and how two polling monitors
 * turn device state and recognition lag into events. The classification tests feed tables of
 * transport, terminal and data source codes straight to the classifiers. The device monitor tests
 * write a JSON scenario to a temporary folder, build a backend from it and compare successive
 * polls, because a monitor remembers what it last reported. Both monitor loops run on the test's
 * own thread with a scripted sleep, which supplies the stop token and ends the loop, so no real
 * time passes.
 */
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "sidecar/Sources/AudioTapCLI/DeviceMonitors.hpp"
#include "tools/harness/TempFolder.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace tandu;
using platform::fourCharCode;
using harness::TempFolder;

// Codes are four characters long, so the shorter names "usb " and "pci " need their trailing space
// to match.
constexpr std::uint32_t blue = fourCharCode("blue"), blea = fourCharCode("blea"), bltn = fourCharCode("bltn"),
                        usb = fourCharCode("usb "), pci = fourCharCode("pci ");
// Stands for a property the device does not report, which the classifiers must keep apart from any
// actual code.
const std::optional<std::uint32_t> none;

// The rows pin the precedence: a Bluetooth transport wins over everything, then a headphone
// terminal wins on any transport, then the data source is consulted. For example, a built-in
// device with terminal 0x302 is headphones even though its data source is "ispk".
TEST(DeviceKinds, OutputClassificationRules) {
    struct Case {
        std::uint32_t transport;
        std::optional<std::uint32_t> terminal, dataSource;
        OutputDeviceKind kind;
    };
    using K = OutputDeviceKind;
    const std::vector<Case> cases = {
        {blue, fourCharCode("spkr"), fourCharCode("ispk"), K::bluetooth},
        {blea, none, none, K::bluetooth},
        {usb, fourCharCode("hdph"), none, K::headphones},
        {bltn, 0x302u, fourCharCode("ispk"), K::headphones},
        {usb, 0x402u, none, K::headphones},
        {bltn, fourCharCode("spkr"), fourCharCode("hdpn"), K::headphones},  // data source before speakers
        {bltn, 0x301u, none, K::builtInSpeakers},
        {bltn, fourCharCode("spkr"), none, K::builtInSpeakers},
        {bltn, none, fourCharCode("ispk"), K::builtInSpeakers},
        {bltn, none, none, K::other},
        {usb, fourCharCode("spkr"), fourCharCode("ispk"), K::other},  // speakers only when built in
        {pci, 0x301u, none, K::other},
    };
    // The failure message prints the codes in hexadecimal, with an absent one shown as 0.
    for (const auto& c : cases)
        EXPECT_EQ(K::classify(c.transport, c.terminal, c.dataSource).rawValue(), c.kind.rawValue())
            << std::hex << c.transport << " " << c.terminal.value_or(0) << " " << c.dataSource.value_or(0);
}

// Follows the same order as for outputs: Bluetooth first, then a headset terminal on any
// transport, and the built-in microphone only for the built-in transport. A USB device with
// terminal 0x201 and source "imic" therefore stays "other".
TEST(DeviceKinds, InputClassificationRules) {
    struct Case {
        std::uint32_t transport;
        std::optional<std::uint32_t> terminal, dataSource;
        InputDeviceKind kind;
    };
    using K = InputDeviceKind;
    const std::vector<Case> cases = {
        {blue, 0x402u, none, K::bluetooth},
        {blea, fourCharCode("mic "), none, K::bluetooth},
        {usb, 0x402u, none, K::headsetMic},
        {bltn, fourCharCode("hmic"), fourCharCode("imic"), K::headsetMic},
        {bltn, 0x201u, none, K::builtInMic},
        {bltn, fourCharCode("mic "), none, K::builtInMic},
        {bltn, fourCharCode("mic\0"), none, K::other},  // the code ends with a space
        {bltn, none, fourCharCode("imic"), K::builtInMic},
        {usb, 0x201u, fourCharCode("imic"), K::other},
        {bltn, none, none, K::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(K::classify(c.transport, c.terminal, c.dataSource).rawValue(), c.kind.rawValue())
            << std::hex << c.transport << " " << c.terminal.value_or(0) << " " << c.dataSource.value_or(0);
}

TEST(DeviceKinds, RawValuesAreExact) {
    EXPECT_EQ(OutputDeviceKind::fromRawValue("builtin_speakers"), OutputDeviceKind::builtInSpeakers);
    EXPECT_EQ(OutputDeviceKind::fromRawValue("other"), OutputDeviceKind::other);
    EXPECT_EQ(InputDeviceKind::fromRawValue("headset_mic"), InputDeviceKind::headsetMic);
    // Matching is case-sensitive, and an input kind's name is no output kind. "unknown" is refused
    // too: events use it where no kind could be determined, so it must not parse as one.
    for (const char* raw : {"Headphones", "builtin_mic", "unknown", ""})
        EXPECT_FALSE(OutputDeviceKind::fromRawValue(raw)) << raw;
    // The last entry shows that a trailing space is not trimmed.
    for (const char* raw : {"Bluetooth", "builtin_speakers", "headset_mic "})
        EXPECT_FALSE(InputDeviceKind::fromRawValue(raw)) << raw;
}

// std::get throws if the field holds another type, so these helpers check an event's field types
// as well as its values.
std::string text(const Event& event, const std::string& key) { return std::get<std::string>(event.at(key)); }
bool flag(const Event& event, const std::string& key) { return std::get<bool>(event.at(key)); }

TEST(DeviceMonitor, FirstReportThenOnlyChanges) {
    // The tuple in `next` holds the second report's output, mic, output_changed and mic_changed,
    // in that order. It is empty where the second poll must report nothing.
    struct Case {
        std::string before, after;  // "devices" objects
        std::pair<std::string, std::string> firstKinds;
        std::optional<std::tuple<std::string, std::string, bool, bool>> next;
    };
    const std::string speakers = R"({"id": 40, "transport": "bltn", "terminal": "spkr"})";
    const std::string mic = R"({"id": 50, "transport": "bltn", "terminal": "mic "})";
    // A change means a new device ID or a new kind. Going from ID 40 to 41 counts although both
    // are built-in speakers, and so does ID 40 alone when its data source moves from "ispk" to
    // "hdpn". A missing device and a device without a transport both read "unknown".
    const std::vector<Case> cases = {
        {R"({"output": )" + speakers + R"(, "input": )" + mic + "}",
         R"({"output": {"id": 41, "transport": "bltn", "terminal": "spkr"}, "input": )" + mic + "}",
         {"builtin_speakers", "builtin_mic"},
         std::tuple{"builtin_speakers", "builtin_mic", true, false}},
        {R"({"output": {"id": 40, "transport": "bltn", "data_source": "ispk"}})",
         R"({"output": {"id": 40, "transport": "bltn", "data_source": "hdpn"}})",
         {"builtin_speakers", "unknown"},
         std::tuple{"headphones", "unknown", true, false}},
        {R"({"output": )" + speakers + "}",
         R"({"output": )" + speakers + R"(, "input": )" + mic + "}",
         {"builtin_speakers", "unknown"},
         std::tuple{"builtin_speakers", "builtin_mic", false, true}},
        {R"({"output": )" + speakers + "}",
         R"({"output": )" + speakers + "}",
         {"builtin_speakers", "unknown"},
         std::nullopt},
        {R"({"output": {"id": 40, "transport": "usb "}})",
         R"({"output": {"id": 70, "transport": "blue", "terminal": "hdph"}, "input": {"id": 70, "transport": "blue", "terminal": 1026}})",
         {"other", "unknown"},
         std::tuple{"bluetooth", "bluetooth", true, true}},
        {R"({"output": {"id": 40}})", R"({"output": {"id": 40}})", {"unknown", "unknown"}, std::nullopt},
        // Adjacent IDs: a device's stream is no other device.
        {R"({"output": {"id": 10, "transport": "bltn", "terminal": "spkr"}, "input": {"id": 11, "transport": "bltn", "terminal": "mic "}})",
         R"({"output": {"id": 10, "transport": "bltn", "terminal": "spkr"}, "input": {"id": 11, "transport": "bltn", "terminal": "mic "}})",
         {"builtin_speakers", "builtin_mic"},
         std::nullopt},
    };
    // Every case gets its own backend and monitor, since a remembered report or an already started
    // timeline would spoil the next case.
    for (const auto& c : cases) {
        TempFolder folder("monitor");
        auto backend = platform::makeScenarioAudioBackend(folder.write(
            "s.json", R"({"devices": )" + c.before + R"(, "changes": [{"at_ms": 0, "devices": )" + c.after + "}]}"));
        DeviceMonitor monitor(backend);
        const auto first = monitor.poll();
        // Must stop the test on failure, because the lines below dereference the report.
        ASSERT_TRUE(first);
        EXPECT_EQ(text(*first, "output"), c.firstKinds.first) << c.before;
        EXPECT_EQ(text(*first, "mic"), c.firstKinds.second) << c.before;
        // The first report has nothing to compare with, so neither flag may be set even though a
        // device is present.
        EXPECT_FALSE(flag(*first, "output_changed"));
        EXPECT_FALSE(flag(*first, "mic_changed"));
        // The scenario's timeline begins with an engine: the change at 0 ms applies from then on.
        auto engine = backend->makeEngine();
        // Starting has to come after the first poll, which must still see the `before` devices.
        engine->start();
        const auto next = monitor.poll();
        engine->stop();
        ASSERT_EQ(next.has_value(), c.next.has_value()) << c.after;
        if (next) {
            const auto& [output, input, outputChanged, micChanged] = *c.next;
            EXPECT_EQ(text(*next, "output"), output) << c.after;
            EXPECT_EQ(text(*next, "mic"), input) << c.after;
            EXPECT_EQ(flag(*next, "output_changed"), outputChanged) << c.after;
            EXPECT_EQ(flag(*next, "mic_changed"), micChanged) << c.after;
        }
        // The second poll has already taken in the new state, so a third one finds no difference,
        // whether or not that poll reported.
        EXPECT_FALSE(monitor.poll()) << "a report repeats only after a change";
    }
}

// Stops the monitor after `rounds` sleeps.
struct CountingSleep {
    // The monitor must be given this source's token, so that the stop requested below reaches it.
    std::stop_source source;
    int rounds;
    std::vector<std::chrono::nanoseconds> asked;
    // The returned function keeps a pointer to this object, which must therefore outlive the
    // monitor's run.
    MonitorSleep sleep() {
        return [this](std::chrono::nanoseconds duration, const std::stop_token&) {
            asked.push_back(duration);
            // The duration is recorded before this check, so `asked` ends with one entry more than
            // `rounds`. With 2 rounds, two sleeps return at once and the third requests the stop
            // and throws.
            if (static_cast<int>(asked.size()) > rounds) {
                source.request_stop();
                throw platform::CancellationError();
            }
        };
    }
};

// The empty scenario has no devices, yet the first poll still reports once, as "unknown". Later
// rounds see no change and add no event. The monitor has to absorb the cancellation itself, since
// an escaping exception would fail the test.
TEST(DeviceMonitor, PollsEveryFiveSecondsUntilStopped) {
    TempFolder folder("monitor");
    auto backend = platform::makeScenarioAudioBackend(folder.write("s.json", "{}"));
    RecordingEventSink sink;
    CountingSleep sleep{{}, 2, {}};
    runDeviceMonitor(sleep.source.get_token(), backend, sink, sleep.sleep());
    EXPECT_EQ(sleep.asked, std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(5)));
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(text(sink.events()[0], "output"), "unknown");
}

TEST(AsrLagMonitor, RoundsHalvesAwayFromZeroToTwoDecimals) {
    // 0.125 and 0.375 are exact in binary and so are true halves. 0.125 becomes 12.5 hundredths
    // and rounds to 13, where rounding to even would give 12.
    const std::vector<std::pair<double, double>> cases = {
        {0.125, 0.13}, {0.375, 0.38}, {-0.125, -0.13}, {2.0, 2.0}, {0.0, 0.0}, {1.004, 1.0}, {0.0049, 0.0},
    };
    for (const auto& [value, rounded] : cases) {
        const Event event = asrLagEvent(value, value);
        EXPECT_EQ(std::get<double>(event.at("mic_s")), rounded) << value;
        EXPECT_EQ(std::get<double>(event.at("system_s")), rounded) << value;
    }
}

TEST(AsrLagMonitor, OneLineEveryTenthReportAndNoMicrophoneCountsZero) {
    // The queue's handler blocks on this promise, so no buffer finishes while the monitor runs.
    // The lag stays at 3 × 0.5 = 1.5 seconds, including any buffer the handler has already taken.
    std::promise<void> release;
    // A shared future lets the one release free the handler for all three buffers.
    std::shared_future<void> released = release.get_future().share();
    auto system =
        std::make_shared<BufferQueue>([released](std::shared_ptr<const platform::PcmBuffer>) { released.wait(); });
    for (int i = 0; i < 3; ++i) system->enqueue(nullptr, 0.5);
    RecordingEventSink sink;
    std::vector<std::string> lines;
    // The 22nd sleep stops the loop and 21 events are expected, so each report follows a sleep.
    CountingSleep sleep{{}, 21, {}};
    runAsrLagMonitor(
        sleep.source.get_token(), nullptr, system, sink, [&](std::string_view line) { lines.emplace_back(line); },
        std::chrono::seconds(1), sleep.sleep());
    const auto events = sink.events("asr_lag");
    ASSERT_EQ(events.size(), 21u);
    for (const auto& event : events) {
        EXPECT_EQ(std::get<double>(event.at("mic_s")), 0.0);
        EXPECT_EQ(std::get<double>(event.at("system_s")), 1.5);
    }
    // Unblocks the handler so that the queue can drain before it is destroyed.
    release.set_value();
    // Reports count from 0, so 21 of them run from 0 to 20 and only numbers 9 and 19 produce a
    // line.
    EXPECT_EQ(lines, (std::vector<std::string>{"[sidecar] asr lag mic=0.00s sys=1.50s",
                                               "[sidecar] asr lag mic=0.00s sys=1.50s"}));
    EXPECT_EQ(sleep.asked.front(), std::chrono::seconds(1));
    EXPECT_FALSE(asrLagLine(8, 1, 1));
    // The expected text for 0.125 comes from the shared formatter, so this check does not itself
    // fix which way a half rounds in the log line.
    EXPECT_EQ(asrLagLine(9, 1.234, 0.125), "[sidecar] asr lag mic=1.23s sys=" + vocalith::fixedText(0.125, 2) + "s");
    EXPECT_TRUE(asrLagLine(19, 0, 0));
}

}  // namespace

/*
 * Turns polled audio state into events and log lines through three loops, one each for the default
 * devices, the recogniser backlog and the delivery watch. Each loop runs until its stop token is
 * set and sleeps through a function handed in by the caller, so a stop takes effect once the sleep
 * returns or throws. A device poll reads raw properties from the backend, classifies them into a
 * kind and compares identifier and kind with the previous poll, which the monitor remembers. The
 * event builders keep no state and round seconds to two decimals.
 */
#include "sidecar/Sources/AudioTapCLI/DeviceMonitors.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/concurrency/Cancellation.hpp"

#include <cmath>

namespace tandu {

using platform::fourCharCode;

namespace {

bool isBluetooth(std::uint32_t transport) {
    return transport == fourCharCode("blue") || transport == fourCharCode("blea");
}

constexpr std::uint32_t kBuiltIn = fourCharCode("bltn");

// Compares against rawValue() of each listed value, so the texts are kept in one place. The match
// is exact, and a value left out of a caller's list can never be parsed.
template <class Kind>
std::optional<Kind> fromRaw(std::string_view raw, std::initializer_list<typename Kind::Value> values) {
    for (const auto value : values)
        if (Kind(value).rawValue() == raw) return Kind(value);
    return std::nullopt;
}

// Ends the loop when the sleep was stopped; an interrupted sleep is otherwise ignored.
bool sleepUnlessStopped(const MonitorSleep& sleep, std::chrono::nanoseconds duration, const std::stop_token& stop) {
    // Only the cancellation is caught; anything else the sleep throws leaves the monitor loop. The
    // token decides the result, so an interruption without a stop just makes the next round come
    // early.
    try {
        sleep(duration, stop);
    } catch (const platform::CancellationError&) {}
    return !stop.stop_requested();
}

}  // namespace

// The order of the tests decides: a Bluetooth device stays `bluetooth` even when its terminal says
// headphones.
OutputDeviceKind OutputDeviceKind::classify(std::uint32_t transport, std::optional<std::uint32_t> terminal,
                                            std::optional<std::uint32_t> dataSource) {
    if (isBluetooth(transport)) return bluetooth;
    // Headphones are accepted on any remaining transport and before the speaker tests. A built-in
    // device with terminal "spkr" but data source "hdpn" is therefore headphones.
    if (terminal && (*terminal == fourCharCode("hdph") || *terminal == 0x302 || *terminal == 0x402)) return headphones;
    if (dataSource && *dataSource == fourCharCode("hdpn")) return headphones;
    // Speakers count only on the built-in transport; terminal 0x301 on another transport ends as
    // `other`.
    if (transport == kBuiltIn && terminal && (*terminal == 0x301 || *terminal == fourCharCode("spkr")))
        return builtInSpeakers;
    if (transport == kBuiltIn && dataSource && *dataSource == fourCharCode("ispk")) return builtInSpeakers;
    return other;
}

std::string OutputDeviceKind::rawValue() const {
    switch (value_) {
        case builtInSpeakers: return "builtin_speakers";
        case headphones: return "headphones";
        case bluetooth: return "bluetooth";
        case other: break;
    }
    return "other";
}

std::optional<OutputDeviceKind> OutputDeviceKind::fromRawValue(std::string_view raw) {
    return fromRaw<OutputDeviceKind>(raw, {builtInSpeakers, headphones, bluetooth, other});
}

InputDeviceKind InputDeviceKind::classify(std::uint32_t transport, std::optional<std::uint32_t> terminal,
                                          std::optional<std::uint32_t> dataSource) {
    if (isBluetooth(transport)) return bluetooth;
    // Tested before the built-in cases, so a built-in device whose terminal is 0x402 is a headset
    // microphone.
    if (terminal && (*terminal == 0x402 || *terminal == fourCharCode("hmic"))) return headsetMic;
    // The trailing space in "mic " belongs to the code, which needs four characters.
    if (transport == kBuiltIn && terminal && (*terminal == 0x201 || *terminal == fourCharCode("mic ")))
        return builtInMic;
    if (transport == kBuiltIn && dataSource && *dataSource == fourCharCode("imic")) return builtInMic;
    return other;
}

std::string InputDeviceKind::rawValue() const {
    switch (value_) {
        case builtInMic: return "builtin_mic";
        case headsetMic: return "headset_mic";
        case bluetooth: return "bluetooth";
        case other: break;
    }
    return "other";
}

std::optional<InputDeviceKind> InputDeviceKind::fromRawValue(std::string_view raw) {
    return fromRaw<InputDeviceKind>(raw, {builtInMic, headsetMic, bluetooth, other});
}

// Identifier and transport are required, and failing to read either gives no reading. Terminal and
// data source are optional: a failure there leaves the field empty and classification goes on
// without it.
std::optional<DeviceReading> readDefaultDevice(platform::AudioBackend& backend, DeviceDirection direction) {
    const bool output = direction == DeviceDirection::output;
    const std::uint32_t scope =
        output ? platform::kAudioObjectPropertyScopeOutput : platform::kAudioObjectPropertyScopeInput;
    const platform::AudioObjectPropertyAddress defaultDevice{output
                                                                 ? platform::kAudioHardwarePropertyDefaultOutputDevice
                                                                 : platform::kAudioHardwarePropertyDefaultInputDevice};
    if (!backend.hasProperty(platform::kAudioObjectSystemObject, defaultDevice)) return std::nullopt;
    DeviceReading reading;
    // Status 0 is success, yet the identifier may still be 0, which means there is no default
    // device.
    if (backend.propertyUInt32(platform::kAudioObjectSystemObject, defaultDevice, std::nullopt, reading.id) != 0 ||
        reading.id == 0)
        return std::nullopt;
    const platform::AudioObjectPropertyAddress transport{platform::kAudioDevicePropertyTransportType};
    if (!backend.hasProperty(reading.id, transport) ||
        backend.propertyUInt32(reading.id, transport, std::nullopt, reading.transport) != 0)
        return std::nullopt;

    // The scope limits the list to streams of the asked direction, which matters for a device that
    // has both.
    const platform::AudioObjectPropertyAddress streams{platform::kAudioDevicePropertyStreams, scope};
    std::uint32_t size = 0;
    if (backend.propertyDataSize(reading.id, streams, size) == 0 && size != 0) {
        std::vector<platform::AudioObjectID> list;
        const platform::AudioObjectPropertyAddress terminal{platform::kAudioStreamPropertyTerminalType};
        std::uint32_t value = 0;
        // The first stream stands for the whole device. The chain's order keeps list[0] from being
        // touched on an empty list, and the local value keeps a failed read from being stored as a
        // terminal of 0.
        if (backend.propertyObjectList(reading.id, streams, list) == 0 && !list.empty() &&
            backend.hasProperty(list[0], terminal) &&
            backend.propertyUInt32(list[0], terminal, std::nullopt, value) == 0)
            reading.terminal = value;
    }
    const platform::AudioObjectPropertyAddress dataSource{platform::kAudioDevicePropertyDataSource, scope};
    std::uint32_t value = 0;
    if (backend.hasProperty(reading.id, dataSource) &&
        backend.propertyUInt32(reading.id, dataSource, std::nullopt, value) == 0)
        reading.dataSource = value;
    return reading;
}

std::string deviceKindText(const std::optional<DeviceReading>& reading, DeviceDirection direction) {
    if (!reading) return "unknown";
    return direction == DeviceDirection::output
               ? OutputDeviceKind::classify(reading->transport, reading->terminal, reading->dataSource).rawValue()
               : InputDeviceKind::classify(reading->transport, reading->terminal, reading->dataSource).rawValue();
}

// The first poll always gives an event, with both change flags false. A device that disappears
// becomes an empty identifier with kind "unknown", which counts as a change.
std::optional<Event> DeviceMonitor::poll() {
    const auto output = readDefaultDevice(*backend_, DeviceDirection::output);
    const auto input = readDefaultDevice(*backend_, DeviceDirection::input);
    Seen now{output ? std::optional(output->id) : std::nullopt, deviceKindText(output, DeviceDirection::output),
             input ? std::optional(input->id) : std::nullopt, deviceKindText(input, DeviceDirection::input)};
    bool outputChanged = false, micChanged = false;
    if (previous_) {
        // Both parts are needed: the identifier catches a swap between two Bluetooth devices, the
        // kind catches a device that keeps its identifier while its data source changes.
        outputChanged = now.outputID != previous_->outputID || now.outputKind != previous_->outputKind;
        micChanged = now.inputID != previous_->inputID || now.inputKind != previous_->inputKind;
    }
    // Must be taken before the next line fills previous_, or the first event would be suppressed.
    const bool first = !previous_;
    previous_ = now;
    if (!first && !outputChanged && !micChanged) return std::nullopt;
    Event event = namedEvent("audio_devices");
    event["output"] = now.outputKind;
    event["mic"] = now.inputKind;
    event["output_changed"] = outputChanged;
    event["mic_changed"] = micChanged;
    return event;
}

void runDeviceMonitor(const std::stop_token& stop, std::shared_ptr<platform::AudioBackend> backend, EventSink& sink,
                      const MonitorSleep& sleep) {
    DeviceMonitor monitor(std::move(backend));
    while (!stop.stop_requested()) {
        // Polling comes before the sleep, so the starting devices are reported at once.
        if (auto event = monitor.poll()) sink.emit(*event);
        if (!sleepUnlessStopped(sleep, std::chrono::seconds(5), stop)) return;
    }
}

namespace {

// For example, 0.125 becomes 12.5, rounds to 13 and gives 0.13.
double twoDecimals(double value) { return std::round(value * 100) / 100; }

}  // namespace

Event streamSecondsEvent(std::string name, double mic, double system) {
    Event event = namedEvent(std::move(name));
    event["mic_s"] = twoDecimals(mic);
    event["system_s"] = twoDecimals(system);
    return event;
}

Event asrLagEvent(double mic, double system) { return streamSecondsEvent("asr_lag", mic, system); }

Event asrSkippedEvent(std::int64_t speaker, double start, double end) {
    Event event = namedEvent("asr_skipped");
    event["speaker"] = speaker;
    event["ts_start"] = twoDecimals(start);
    event["ts_end"] = twoDecimals(end);
    return event;
}

// With n counted from 0, lines come at n = 9, 19, 29; the other reports give none.
std::optional<std::string> asrLagLine(std::int64_t n, double mic, double system) {
    if ((n + 1) % 10 != 0) return std::nullopt;
    return "[sidecar] asr lag mic=" + vocalith::fixedText(mic, 2) + "s sys=" + vocalith::fixedText(system, 2) + "s";
}

void runAsrLagMonitor(const std::stop_token& stop, std::shared_ptr<BufferQueue> mic,
                      std::shared_ptr<BufferQueue> system, EventSink& sink, const DiagnosticWriter& log,
                      std::chrono::nanoseconds interval, const MonitorSleep& sleep) {
    for (std::int64_t n = 0;; ++n) {
        // Sleeping first puts the first report one interval after the start, and a stop during the
        // sleep ends the loop without a last report.
        if (!sleepUnlessStopped(sleep, interval, stop)) return;
        // A missing queue reports 0 seconds, so the event has both fields either way.
        const double micSeconds = mic ? mic->backlogSeconds() : 0;
        const double systemSeconds = system ? system->backlogSeconds() : 0;
        sink.emit(asrLagEvent(micSeconds, systemSeconds));
        if (const auto line = asrLagLine(n, micSeconds, systemSeconds); line && log) log(*line);
    }
}

// The watch is held by reference and must outlive this loop. No check follows a stop.
void runDeliveryWatch(const std::stop_token& stop, DeliveryWatch& watch, const MonitorSleep& sleep) {
    while (sleepUnlessStopped(sleep, std::chrono::milliseconds(250), stop)) watch.check();
}

}  // namespace tandu

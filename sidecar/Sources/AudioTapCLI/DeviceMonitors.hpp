#pragma once
// The background reports of a capture: the recognisers' backlog every second (`asr_lag`), the kinds
// of the default output and input devices when they change (`audio_devices`), and the sources that
// stall (log lines only).
#include "platform/audio/AudioCapture.hpp"
#include "sidecar/Sources/AudioTapCLI/CaptureEngines.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tandu {

class OutputDeviceKind {
public:
    enum Value { builtInSpeakers, headphones, bluetooth, other };
    constexpr OutputDeviceKind(Value value) : value_(value) {}
    static OutputDeviceKind classify(std::uint32_t transport, std::optional<std::uint32_t> terminal,
                                     std::optional<std::uint32_t> dataSource);
    // Exactly the four raw values.
    static std::optional<OutputDeviceKind> fromRawValue(std::string_view raw);
    std::string rawValue() const;
    Value value() const { return value_; }
    bool operator==(const OutputDeviceKind&) const = default;

private:
    Value value_;
};

class InputDeviceKind {
public:
    enum Value { builtInMic, headsetMic, bluetooth, other };
    constexpr InputDeviceKind(Value value) : value_(value) {}
    static InputDeviceKind classify(std::uint32_t transport, std::optional<std::uint32_t> terminal,
                                    std::optional<std::uint32_t> dataSource);
    static std::optional<InputDeviceKind> fromRawValue(std::string_view raw);
    std::string rawValue() const;
    Value value() const { return value_; }
    bool operator==(const InputDeviceKind&) const = default;

private:
    Value value_;
};

enum class DeviceDirection { output, input };

struct DeviceReading {
    platform::AudioObjectID id = 0;
    std::uint32_t transport = 0;
    std::optional<std::uint32_t> terminal;
    std::optional<std::uint32_t> dataSource;
};

// None when there is no default device or its transport cannot be read.
std::optional<DeviceReading> readDefaultDevice(platform::AudioBackend& backend, DeviceDirection direction);
// "unknown" without a reading.
std::string deviceKindText(const std::optional<DeviceReading>& reading, DeviceDirection direction);

// Sleeps for the duration; throws platform::CancellationError when stopped.
using MonitorSleep = std::function<void(std::chrono::nanoseconds, const std::stop_token&)>;

// The device monitor's memory between polls.
class DeviceMonitor {
public:
    explicit DeviceMonitor(std::shared_ptr<platform::AudioBackend> backend) : backend_(std::move(backend)) {}
    // The `audio_devices` event of this poll, if it is to be emitted.
    std::optional<Event> poll();

private:
    struct Seen {
        std::optional<platform::AudioObjectID> outputID;
        std::string outputKind;
        std::optional<platform::AudioObjectID> inputID;
        std::string inputKind;
    };
    std::shared_ptr<platform::AudioBackend> backend_;
    std::optional<Seen> previous_;
};

// Polls every 5 s until stopped.
void runDeviceMonitor(const std::stop_token& stop, std::shared_ptr<platform::AudioBackend> backend, EventSink& sink,
                      const MonitorSleep& sleep);

// An event of seconds of each stream, "mic_s" and "system_s", to two decimals (halves away from zero).
Event streamSecondsEvent(std::string name, double mic, double system);
// The `asr_lag` event of one report and, every tenth report (n counts from 0), the log line.
Event asrLagEvent(double mic, double system);
// The `asr_skipped` event: the stream's audio from `start` to `end` (seconds from its start, to
// two decimals) was not transcribed.
Event asrSkippedEvent(std::int64_t speaker, double start, double end);
std::optional<std::string> asrLagLine(std::int64_t n, double mic, double system);

// Reports every `interval` until stopped; `mic` may be null (capture without microphone).
void runAsrLagMonitor(const std::stop_token& stop, std::shared_ptr<BufferQueue> mic,
                      std::shared_ptr<BufferQueue> system, EventSink& sink, const DiagnosticWriter& log,
                      std::chrono::nanoseconds interval, const MonitorSleep& sleep);

// Checks the watch every quarter of a second until stopped.
void runDeliveryWatch(const std::stop_token& stop, DeliveryWatch& watch, const MonitorSleep& sleep);

}  // namespace tandu

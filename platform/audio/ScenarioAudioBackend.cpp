// The scenario-file backend: the default input plays the scenario's microphone file, every process
// tap its system file, both on one timeline paced by the monotonic clock.
//
// A scenario is a JSON file (file names relative to it). "mic" and "system" name WAV files (system
// audio may be stereo) that play from the first engine start, in real time, silent after their end;
// a later engine starts that far into its file. Optional keys: "bleed": {"gain", "delay_ms"} (the
// delayed system audio added to the microphone), "time_stamps", "clock_offset_ms",
// "authorisation" (authorised / not_determined / denied / restricted) and "answer",
// "process_object" (0: none), "tap_status", "tap_uid", "aggregate_status", "audio_unit",
// "set_device_status", "retarget", "engine_start_failures": [{"engine": "mic" | "system" | "tone",
// "attempt": n}], "devices": {"output", "input"} ("id" 2 … 998, "transport", "terminal",
// "data_source" as four characters or numbers), "changes": [{"at_ms", "engine", "sample_rate"} or
// {"at_ms", "devices"}] (an engine change stops that engine and notifies its configuration-change
// handler) and "log" (a file that receives every call). The process's own output (the permission
// tone) reaches taps that do not exclude the process.
#include "platform/audio/AudioCapture.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/host/BoundedFile.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// 1 << 20 is 1,048,576 bytes. readScenario spells the same limit out as 1 MiB in its error text,
// so the two have to change together.
constexpr std::uintmax_t kMaxScenarioBytes = 1 << 20;
// A track beyond this many samples (an hour of stereo at 48 kHz is 345.6 M) is refused.
constexpr std::uint64_t kMaxTrackSamples = 400'000'000;
// Property calls tell objects apart by ID alone, so the ranges must not overlap: devices stop at
// 998, taps and aggregate devices count up from here, and streams lie far above. Device 50, for
// example, has the stream 0x40000032.
constexpr AudioObjectID kFirstScenarioObjectID = 1000;
// A device's one stream is this plus its ID: above every device, tap and aggregate device.
constexpr AudioObjectID kFirstStream = 0x40000000;

// Raises the one error form used for a bad scenario, with the file's name in front. Because it is
// marked noreturn, functions such as codeValue and engineKind may end in a call to it without
// returning a value.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& detail) {
    throw std::runtime_error("Audio scenario " + file.string() + ": " + detail);
}

// Planar float samples at one rate.
struct Track {
    double rate = 0;
    std::vector<std::vector<float>> channels;
    // readTrack and resampled append the same number of samples to every channel, so the first
    // channel's length stands for the whole track. A track without channels counts as empty.
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Decodes the whole file into memory at its own rate, which lets fill() start at an arbitrary
// frame later. An AudioFileError raised here passes up to readScenario, which turns it into a
// scenario error.
Track readTrack(const std::filesystem::path& scenario, const std::filesystem::path& path) {
    AudioFile file(path);
    // A negative length is raised to 0 first, since casting it to unsigned would give a huge
    // number. The limit counts samples over all channels and is checked before anything is
    // decoded: 200 million stereo frames just pass.
    const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(file.length(), 0));
    if (length * file.channelCount() > kMaxTrackSamples) fail(scenario, path.string() + " is too long");
    Track track;
    track.rate = file.sampleRate();
    track.channels.assign(file.channelCount(), {});
    auto buffer = PcmBuffer::make(file.processingFormat(), 8192);
    if (!buffer) fail(scenario, "no buffer for " + path.string());
    // The loop ends at the first read that yields no frames, not at the reported length, so a
    // short last block is kept at its true size.
    for (;;) {
        file.read(*buffer, 8192);
        if (buffer->frameLength() == 0) break;
        for (std::uint32_t c = 0; c < file.channelCount(); ++c) {
            const float* data = buffer->floatChannelData(c);
            track.channels[c].insert(track.channels[c].end(), data, data + buffer->frameLength());
        }
    }
    return track;
}

// The whole track at another rate, through one converter.
Track resampled(const Track& track, double rate) {
    // With equal rates there is nothing to convert, and an empty track would give the converter
    // nothing to work on. Either way the copy carries the requested rate, so callers can rely on
    // the rate of what they get.
    if (track.rate == rate || track.frames() == 0) {
        Track copy = track;
        copy.rate = rate;
        return copy;
    }
    const auto channels = static_cast<std::uint32_t>(track.channels.size());
    const auto from = AudioFormat::make(CommonFormat::pcmFloat32, track.rate, channels, false);
    const auto to = AudioFormat::make(CommonFormat::pcmFloat32, rate, channels, false);
    // A rate or channel count that AudioFormat refuses ends up here as a null converter as well,
    // so one check covers both formats and the converter itself.
    auto converter = from && to ? AudioFormatConverter::make(*from, *to) : nullptr;
    if (!converter) throw std::runtime_error("Audio scenario: no converter to " + std::to_string(rate) + " Hz");
    constexpr std::uint32_t kSlice = 8192;
    auto input = PcmBuffer::make(*from, kSlice);
    auto output = PcmBuffer::make(*to, kSlice);
    Track out;
    out.rate = rate;
    out.channels.assign(channels, {});
    std::size_t position = 0;
    std::string error;
    for (;;) {
        // The converter pulls its input through this callback, one slice at a time. A track of
        // 20,000 frames is handed over as 8192, 8192 and 3616 frames, and the next request is
        // answered with endOfStream. Keeping one converter for all slices avoids a break in the
        // signal at each slice border.
        const auto status = converter->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& answer) {
            if (position >= track.frames()) {
                answer = ConverterInputStatus::endOfStream;
                return static_cast<const PcmBuffer*>(nullptr);
            }
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kSlice, track.frames() - position));
            for (std::uint32_t c = 0; c < channels; ++c)
                std::copy_n(track.channels[c].begin() + static_cast<std::ptrdiff_t>(position), n,
                            input->floatChannelData(c));
            input->setFrameLength(n);
            position += n;
            answer = ConverterInputStatus::haveData;
            return static_cast<const PcmBuffer*>(input.get());
        });
        // The output is stored before the status is looked at, because the call that reports the
        // end of the stream may still deliver the last frames.
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* data = output->floatChannelData(c);
            out.channels[c].insert(out.channels[c].end(), data, data + output->frameLength());
        }
        if (status == ConverterOutputStatus::error) throw std::runtime_error("Audio scenario: " + error);
        // Anything but haveData ends the loop. The input callback either delivers frames or
        // reports the end, so there is no later input worth waiting for.
        if (status != ConverterOutputStatus::haveData) break;
    }
    return out;
}

// Accepts a code in either of the two ways a scenario may write it: "usb " as text or the same 32
// bits as a number. The text must have exactly four bytes, so a shorter code needs its trailing
// spaces.
std::uint32_t codeValue(const std::filesystem::path& file, const Json& value, const std::string& what) {
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text.size() != 4) fail(file, what + " must be four characters or a number");
        const char code[5] = {text[0], text[1], text[2], text[3], 0};
        return fourCharCode(code);
    }
    // The JSON parser stores non-negative whole numbers as unsigned, so negative numbers and
    // fractions fail this test and reach the error below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    fail(file, what + " must be four characters or a 32-bit number");
}

struct DeviceInfo {
    AudioObjectID id = 0;
    std::uint32_t transport = 0;
    // Tells a device that lacks the transport property from one whose transport code happens to be
    // 0. hasProperty and propertyUInt32 both answer by this flag.
    bool hasTransport = true;
    std::optional<std::uint32_t> terminal;
    std::optional<std::uint32_t> dataSource;
};

struct DeviceSet {
    std::optional<DeviceInfo> output;
    std::optional<DeviceInfo> input;
};

// A missing key and an explicit null both mean that there is no such device, so a change can take
// a device away by writing null. Other values must be a complete object.
std::optional<DeviceInfo> readDevice(const std::filesystem::path& file, const Json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) return std::nullopt;
    const Json& d = object[key];
    if (!d.is_object()) fail(file, std::string(key) + " must be an object");
    DeviceInfo info;
    // A missing id falls back to 0 and is refused, as 0 is what propertyUInt32 answers when there
    // is no default device.
    info.id = codeValue(file, d.value("id", Json(0)), "id");
    // Taps and aggregate devices take IDs from 1000; streams have IDs of their own (kFirstStream).
    if (info.id < 2 || info.id > 998) fail(file, std::string(key) + " id must be 2 … 998");
    if (d.contains("transport"))
        info.transport = codeValue(file, d["transport"], "transport");
    else
        info.hasTransport = false;
    if (d.contains("terminal")) info.terminal = codeValue(file, d["terminal"], "terminal");
    if (d.contains("data_source")) info.dataSource = codeValue(file, d["data_source"], "data_source");
    return info;
}

// The result replaces a whole set, not single devices: a change that lists only "output" leaves
// the machine without an input.
DeviceSet readDevices(const std::filesystem::path& file, const Json& object) {
    if (!object.is_object()) fail(file, "devices must be an object");
    return {readDevice(file, object, "output"), readDevice(file, object, "input")};
}

// An engine is not created with a kind. ScenarioEngine::kind() derives it from the attached source
// and the current device, while "none" marks a change that concerns devices only.
enum class EngineKind { none, microphone, system, tone };

std::string kindName(EngineKind kind) {
    switch (kind) {
        case EngineKind::microphone: return "mic";
        case EngineKind::system: return "system";
        case EngineKind::tone: return "tone";
        case EngineKind::none: break;
    }
    return "none";
}

// One entry of "changes". The engine part happens once, when a producer takes it, and "applied"
// records that. The device part has no such mark: devices() works it out anew from the elapsed
// time on each call. Without a sampleRate the engine still stops, but keeps its rate.
struct Change {
    double atSeconds = 0;
    EngineKind engine = EngineKind::none;
    std::optional<double> sampleRate;
    std::optional<DeviceSet> devices;
    bool applied = false;
};

// The defaults describe a machine on which calls succeed: access is granted, taps and aggregate
// devices can be created and engines start. An empty JSON object is therefore a valid scenario,
// with a silent microphone, silent system audio and no default devices.
struct Scenario {
    std::optional<Track> mic;
    std::optional<Track> system;
    double bleedGain = 0;
    double bleedDelaySeconds = 0;
    bool timeStamps = true;
    double clockOffsetSeconds = 0;
    MicrophoneAuthorisation authorisation = MicrophoneAuthorisation::authorised;
    bool answer = true;
    AudioObjectID processObject = 100;
    OSStatus tapStatus = 0;
    bool tapUID = true;
    OSStatus aggregateStatus = 0;
    bool audioUnit = true;
    OSStatus setDeviceStatus = 0;
    bool retarget = true;
    // Pairs of engine kind and attempt number. Attempts are counted per kind over the backend's
    // life, not per engine object, so {mic, 2} fails the second microphone start whichever engine
    // makes it.
    std::vector<std::pair<EngineKind, int>> startFailures;
    DeviceSet devices;
    std::vector<Change> changes;
    std::optional<std::filesystem::path> log;
};

EngineKind engineKind(const std::filesystem::path& file, const Json& value) {
    const std::string name = value.is_string() ? value.get<std::string>() : "";
    if (name == "mic") return EngineKind::microphone;
    if (name == "system") return EngineKind::system;
    if (name == "tone") return EngineKind::tone;
    fail(file, "engine must be \"mic\", \"system\" or \"tone\"");
}

// Also the check for a required key: a caller that passes a null default, as for "at_ms", gets the
// error here when the key is missing.
double finiteNumber(const std::filesystem::path& file, const Json& value, const std::string& what) {
    if (!value.is_number() || !std::isfinite(value.get<double>())) fail(file, what + " must be a finite number");
    return value.get<double>();
}

// The value is compared in 64 bits before the cast, so that a number outside the 32-bit range is
// refused instead of being cut down to some other status.
OSStatus status(const std::filesystem::path& file, const Json& value, const std::string& what) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX)
        fail(file, what + " must be a 32-bit integer");
    return static_cast<OSStatus>(value.get<std::int64_t>());
}

bool flag(const std::filesystem::path& file, const Json& value, const std::string& what) {
    if (!value.is_boolean()) fail(file, what + " must be true or false");
    return value.get<bool>();
}

// Checks the whole scenario and loads its audio before a backend exists, so a mistake in the file
// shows up as one exception at creation and not in the middle of a capture. Optional keys keep the
// defaults of Scenario when they are absent.
Scenario readScenario(const std::filesystem::path& file) {
    // Opened once and refused unless a regular file within the cap: a FIFO put in its place is
    // neither waited on nor read for ever. Read, not mapped: a file cut while it is read ends early
    // (and fails to parse) where a mapping would fault.
    Json json;
    try {
        // Exceptions are switched off for the parse, so malformed text comes back as a discarded
        // value and gets the same message as a file whose top level is not an object.
        json = Json::parse(readBoundedFile(file, kMaxScenarioBytes), nullptr, false);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::file_too_large) fail(file, "larger than 1 MiB");
        if (e.code() == std::errc::is_a_directory || e.code() == std::errc::not_supported)
            fail(file, "not a regular file");
        fail(file, e.code().message());
    }
    if (json.is_discarded() || !json.is_object()) fail(file, "not a JSON object");
    const auto folder = file.parent_path();
    Scenario s;
    // get<std::string>() throws a JSON exception when the value is not a string, which the handler
    // below turns into a readable error. Joining paths with / lets an absolute name replace the
    // scenario's folder.
    const auto path = [&](const char* key) { return folder / json[key].get<std::string>(); };
    try {
        if (json.contains("mic")) s.mic = readTrack(file, path("mic"));
        if (json.contains("system")) s.system = readTrack(file, path("system"));
    } catch (const AudioFileError& e) {
        fail(file, e.what());
    } catch (const Json::exception&) {
        fail(file, "\"mic\" and \"system\" must be file names");
    }
    if (json.contains("bleed")) {
        const Json& bleed = json["bleed"];
        if (!bleed.is_object()) fail(file, "bleed must be an object");
        s.bleedGain = finiteNumber(file, bleed.value("gain", Json(0)), "bleed gain");
        // The file gives times in milliseconds and the rest of the code keeps seconds, so 20
        // becomes 0.02. Delays are limited to the range from zero to a minute.
        s.bleedDelaySeconds = finiteNumber(file, bleed.value("delay_ms", Json(0)), "bleed delay_ms") / 1000;
        if (s.bleedDelaySeconds < 0 || s.bleedDelaySeconds > 60) fail(file, "bleed delay_ms must be 0 … 60000");
    }
    if (json.contains("time_stamps")) s.timeStamps = flag(file, json["time_stamps"], "time_stamps");
    if (json.contains("clock_offset_ms"))
        s.clockOffsetSeconds = finiteNumber(file, json["clock_offset_ms"], "clock_offset_ms") / 1000;
    if (std::abs(s.clockOffsetSeconds) > 86400) fail(file, "clock_offset_ms beyond a day");
    if (json.contains("authorisation")) {
        static const std::map<std::string, MicrophoneAuthorisation> names = {
            {"authorised", MicrophoneAuthorisation::authorised},
            {"not_determined", MicrophoneAuthorisation::notDetermined},
            {"denied", MicrophoneAuthorisation::denied},
            {"restricted", MicrophoneAuthorisation::restricted}};
        const auto& value = json["authorisation"];
        const auto found = value.is_string() ? names.find(value.get<std::string>()) : names.end();
        if (found == names.end()) fail(file, "authorisation must be authorised, not_determined, denied or restricted");
        s.authorisation = found->second;
    }
    if (json.contains("answer")) s.answer = flag(file, json["answer"], "answer");
    if (json.contains("process_object")) s.processObject = codeValue(file, json["process_object"], "process_object");
    if (json.contains("tap_status")) s.tapStatus = status(file, json["tap_status"], "tap_status");
    if (json.contains("tap_uid")) s.tapUID = flag(file, json["tap_uid"], "tap_uid");
    if (json.contains("aggregate_status"))
        s.aggregateStatus = status(file, json["aggregate_status"], "aggregate_status");
    if (json.contains("audio_unit")) s.audioUnit = flag(file, json["audio_unit"], "audio_unit");
    if (json.contains("set_device_status"))
        s.setDeviceStatus = status(file, json["set_device_status"], "set_device_status");
    if (json.contains("retarget")) s.retarget = flag(file, json["retarget"], "retarget");
    for (const auto& f : json.value("engine_start_failures", Json::array())) {
        if (!f.is_object() || !f.contains("engine")) fail(file, "engine_start_failures entries need an engine");
        // An entry without "attempt" means the first start of that kind. Attempts count from 1,
        // since startEngine raises its counter before comparing.
        const Json attempt = f.value("attempt", Json(1));
        if (!attempt.is_number_integer() || attempt.get<std::int64_t>() < 1 || attempt.get<std::int64_t>() > 1000000)
            fail(file, "attempt must be a positive integer");
        s.startFailures.emplace_back(engineKind(file, f["engine"]), static_cast<int>(attempt.get<std::int64_t>()));
    }
    if (json.contains("devices")) s.devices = readDevices(file, json["devices"]);
    for (const auto& c : json.value("changes", Json::array())) {
        if (!c.is_object()) fail(file, "changes entries must be objects");
        Change change;
        // The null default makes "at_ms" compulsory, because finiteNumber refuses it. Negative
        // times are refused next, which devices() relies on: it uses -1 as the elapsed time before
        // any engine has started.
        change.atSeconds = finiteNumber(file, c.value("at_ms", Json()), "at_ms") / 1000;
        if (change.atSeconds < 0) fail(file, "at_ms must not be negative");
        if (c.contains("engine")) change.engine = engineKind(file, c["engine"]);
        // The tone engine has no producer thread, and only producers take changes, so such an
        // entry could never happen.
        if (change.engine == EngineKind::tone) fail(file, "a tone engine has no configuration changes");
        if (c.contains("sample_rate")) {
            const double rate = finiteNumber(file, c["sample_rate"], "sample_rate");
            if (rate < 1000 || rate > 384000) fail(file, "sample_rate must be 1000 … 384000");
            change.sampleRate = rate;
        }
        if (c.contains("devices")) change.devices = readDevices(file, c["devices"]);
        s.changes.push_back(change);
    }
    if (json.contains("log")) {
        if (!json["log"].is_string()) fail(file, "log must be a file name");
        s.log = folder / json["log"].get<std::string>();
    }
    return s;
}

class ScenarioBackend;

// An engine that plays scenario audio into its tap from a thread of its own. lock_ guards the
// device, the tap and the running state and is held only briefly, never across a call into the
// backend. callbackLock_ is the longer one, held while the tap block runs. A tone engine has no
// thread: system producers pull its samples through renderTone.
class ScenarioEngine final : public AudioEngine {
public:
    ScenarioEngine(ScenarioBackend& backend, int number) : backend_(backend), number_(number) {}
    ~ScenarioEngine() override;

    bool hasInputAudioUnit() override;
    OSStatus setCurrentDevice(AudioObjectID device) override;
    OSStatus currentDevice(AudioObjectID& device) override;
    AudioFormat inputNodeOutputFormat() override { return format(); }
    AudioFormat inputNodeInputFormat() override { return format(); }
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                    AudioTapBlock block) override;
    void removeTap(std::uint32_t bus) override;
    void attachSourceNode(double sampleRate, AudioSourceRender render) override;
    void start() override;
    void stop() override;
    bool isRunning() override {
        std::lock_guard guard(lock_);
        return running_;
    }

    // Tone frames for a tap (called by other engines' producers).
    void renderTone(float* samples, std::uint32_t frames);
    EngineKind kind();
    int number() const { return number_; }

private:
    AudioFormat format();
    void produce(std::stop_token stop, EngineKind kind, std::int64_t firstFrame);

    // A plain reference: the backend must outlive each engine it makes, since even the destructor
    // calls back into it.
    ScenarioBackend& backend_;
    const int number_;
    std::mutex lock_;
    // Held while a tap block runs, so that removeTap waits for it.
    std::mutex callbackLock_;
    AudioObjectID device_ = 0;
    AudioTapBlock tap_;
    std::uint32_t tapFrames_ = 4096;
    AudioSourceRender source_;
    std::mutex sourceLock_;
    bool running_ = false;
    // Stays joinable after a configuration change, or a stop from within the tap, has ended the
    // loop. The next stop() joins it, and the destructor calls stop() too.
    std::jthread producer_;
};

// Answers the capture services' system calls out of the scenario and keeps what the engines share:
// the timeline's zero, the converted tracks, the current rates and the running tones. Producers
// call in from their own threads, so state that changes is guarded by lock_. Configuration-change
// handlers run on the notifier thread, because a handler may stop its engine and that waits for
// the producer to end.
class ScenarioBackend final : public AudioBackend, public std::enable_shared_from_this<ScenarioBackend> {
public:
    explicit ScenarioBackend(Scenario scenario) : scenario_(std::move(scenario)) {
        notifier_ = std::jthread([this](std::stop_token stop) { notify(stop); });
    }
    ~ScenarioBackend() override {
        notifier_.request_stop();
        notifierWake_.notify_all();
    }

    // Takes lock_ itself, and the mutex is not recursive, so callers must record before they lock.
    // The log is opened and closed for each line, which leaves the calls on disk even if the
    // process dies soon after.
    void record(std::string line) {
        std::lock_guard guard(lock_);
        if (scenario_.log) {
            std::ofstream out(*scenario_.log, std::ios::app);
            out << line << '\n';
        }
        calls_.push_back(std::move(line));
    }

    std::vector<std::string> calls() const override {
        std::lock_guard guard(lock_);
        return calls_;
    }

    DeviceSet devices() {
        std::lock_guard guard(lock_);
        DeviceSet set = scenario_.devices;
        // Before the first capture engine starts there is no zero to measure from. The -1 then
        // keeps all changes out, even one at 0 ms, since 0 <= -1 is false.
        const double elapsed = origin_ ? std::chrono::duration<double>(Clock::now() - *origin_).count() : -1;
        for (const auto& change : scenario_.changes)
            if (change.devices && change.atSeconds <= elapsed) set = *change.devices;
        // The loop does not stop at the first match, so the last due entry in the list wins.
        // Entries are not sorted: of two due changes, the one written later counts, whatever its
        // at_ms.
        return set;
    }

    std::optional<DeviceInfo> deviceByID(AudioObjectID id) {
        const auto set = devices();
        if (set.output && set.output->id == id) return set.output;
        if (set.input && set.input->id == id) return set.input;
        return std::nullopt;
    }
    // The device whose stream this is.
    std::optional<DeviceInfo> streamOwner(AudioObjectID stream) {
        if (stream <= kFirstStream) return std::nullopt;
        return deviceByID(stream - kFirstStream);
    }

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
        record("hasProperty " + std::to_string(object) + " " + code(address.selector));
        const auto s = address.selector;
        if (object == kAudioObjectSystemObject)
            return s == kAudioHardwarePropertyDefaultOutputDevice || s == kAudioHardwarePropertyDefaultInputDevice ||
                   s == kAudioHardwarePropertyTranslatePIDToProcessObject;
        if (const auto device = deviceByID(object)) {
            if (s == kAudioDevicePropertyTransportType) return device->hasTransport;
            if (s == kAudioDevicePropertyStreams) return true;
            if (s == kAudioDevicePropertyDataSource) return device->dataSource.has_value();
            return false;
        }
        if (const auto device = streamOwner(object))
            return s == kAudioStreamPropertyTerminalType && device->terminal.has_value();
        return false;
    }

    OSStatus propertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              std::uint32_t& size) override {
        record("propertyDataSize " + std::to_string(object) + " " + code(address.selector));
        size = 0;
        // Each device has exactly one stream, so the list is always one 4-byte ID long. Other
        // known properties are 4 bytes as well; asking hasProperty about them adds a second line
        // to the recorded calls.
        if (address.selector == kAudioDevicePropertyStreams && deviceByID(object)) {
            size = 4;
            return 0;
        }
        return hasProperty(object, address) ? (size = 4, 0) : kAudioHardwareUnknownPropertyError;
    }

    OSStatus propertyUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            std::optional<std::uint32_t> qualifier, std::uint32_t& value) override {
        record("propertyUInt32 " + std::to_string(object) + " " + code(address.selector) +
               (qualifier ? " " + std::to_string(*qualifier) : ""));
        value = 0;
        const auto s = address.selector;
        if (object == kAudioObjectSystemObject) {
            if (s == kAudioHardwarePropertyTranslatePIDToProcessObject) {
                // Only this process has an audio object. Another process ID gives 0 with a success
                // status, so the caller has to look at the value as well as the status.
                if (qualifier && *qualifier == static_cast<std::uint32_t>(::getpid())) value = scenario_.processObject;
                return 0;
            }
            const auto set = devices();
            if (s == kAudioHardwarePropertyDefaultOutputDevice)
                value = set.output ? set.output->id : 0;
            else if (s == kAudioHardwarePropertyDefaultInputDevice)
                value = set.input ? set.input->id : 0;
            else
                return kAudioHardwareUnknownPropertyError;
            return 0;
        }
        // A known device that lacks the property gives an unknown-property error, while an ID that
        // is neither a device nor the stream of one gives the bad-object error at the end.
        if (const auto device = deviceByID(object)) {
            if (s == kAudioDevicePropertyTransportType && device->hasTransport) return value = device->transport, 0;
            if (s == kAudioDevicePropertyDataSource && device->dataSource) return value = *device->dataSource, 0;
            return kAudioHardwareUnknownPropertyError;
        }
        if (const auto device = streamOwner(object);
            device && s == kAudioStreamPropertyTerminalType && device->terminal)
            return value = *device->terminal, 0;
        return kAudioHardwareBadObjectError;
    }

    OSStatus propertyObjectList(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::vector<AudioObjectID>& value) override {
        record("propertyObjectList " + std::to_string(object) + " " + code(address.selector));
        value.clear();
        if (address.selector != kAudioDevicePropertyStreams || !deviceByID(object))
            return kAudioHardwareUnknownPropertyError;
        value.push_back(kFirstStream + object);
        return 0;
    }

    OSStatus propertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            std::optional<std::string>& value) override {
        record("propertyString " + std::to_string(object) + " " + code(address.selector));
        std::lock_guard guard(lock_);
        value.reset();
        if (address.selector == kAudioTapPropertyUID) {
            const auto tap = taps_.find(object);
            if (tap == taps_.end()) return kAudioHardwareBadObjectError;
            // With "tap_uid" false the call succeeds but leaves the value empty, which lets a
            // scenario exercise a tap that exists and yet has no UID.
            if (scenario_.tapUID) value = tap->second.uuid;
            return 0;
        }
        if (address.selector == kAudioObjectPropertyName) {
            if (const auto device = aggregates_.find(object); device != aggregates_.end()) {
                value = device->second.name;
                return 0;
            }
            if (const auto tap = taps_.find(object); tap != taps_.end()) {
                value = tap->second.name;
                return 0;
            }
        }
        return kAudioHardwareBadObjectError;
    }

    // Keeps the whole description, because propertyString answers from it and mixTones reads its
    // list of excluded processes. On failure the ID is 0 and no number is used up.
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override {
        std::string excluded;
        for (const auto id : description.excludedProcesses)
            excluded.append(excluded.empty() ? "" : ",").append(std::to_string(id));
        record("createProcessTap " + description.name + " exclude=[" + excluded + "]");
        tap = 0;
        std::lock_guard guard(lock_);
        if (scenario_.tapStatus != 0) return scenario_.tapStatus;
        tap = nextObject_++;
        taps_[tap] = description;
        return 0;
    }

    OSStatus destroyProcessTap(AudioObjectID tap) override {
        record("destroyProcessTap " + std::to_string(tap));
        std::lock_guard guard(lock_);
        return taps_.erase(tap) ? 0 : kAudioHardwareBadObjectError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& device) override {
        std::string uids;
        for (const auto& uid : description.tapUIDs) uids += (uids.empty() ? "" : ",") + uid;
        record("createAggregateDevice " + description.name + " private=" + (description.isPrivate ? "1" : "0") +
               " taps=[" + uids + "] tapautostart=" + (description.tapAutoStart ? "1" : "0"));
        device = 0;
        std::lock_guard guard(lock_);
        if (scenario_.aggregateStatus != 0) return scenario_.aggregateStatus;
        // Taps and aggregate devices draw from the same counter, and numbers are not given out
        // again after a destroy. In a fresh backend the first tap gets 1000 and the aggregate
        // device made after it 1001.
        device = nextObject_++;
        aggregates_[device] = description;
        return 0;
    }

    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        record("destroyAggregateDevice " + std::to_string(device));
        std::lock_guard guard(lock_);
        return aggregates_.erase(device) ? 0 : kAudioHardwareBadObjectError;
    }

    std::unique_ptr<AudioEngine> makeEngine() override {
        int number = 0;
        {
            // The lock ends with this block because record() takes it again.
            std::lock_guard guard(lock_);
            number = ++engineCount_;
        }
        record("makeEngine " + std::to_string(number));
        return std::make_unique<ScenarioEngine>(*this, number);
    }

    void setConfigurationChangeHandler(AudioEngine& engine, std::function<void()> handler) override {
        // The cast is unchecked, so the engine must be one that makeEngine returned. An empty
        // handler removes the entry; notify() then drops changes still queued for that engine.
        auto& e = static_cast<ScenarioEngine&>(engine);
        record("setConfigurationChangeHandler " + std::to_string(e.number()) + (handler ? "" : " none"));
        std::lock_guard guard(lock_);
        if (handler)
            handlers_[&e] = std::move(handler);
        else
            handlers_.erase(&e);
    }

    MicrophoneAuthorisation microphoneAuthorisation() override {
        record("microphoneAuthorisation");
        std::lock_guard guard(lock_);
        return scenario_.authorisation;
    }

    bool requestMicrophoneAccess() override {
        record("requestMicrophoneAccess");
        std::lock_guard guard(lock_);
        // Only an undecided state is settled, by the scenario's "answer". The result is stored, so
        // later calls to microphoneAuthorisation see it and a second request cannot change it.
        if (scenario_.authorisation == MicrophoneAuthorisation::notDetermined)
            scenario_.authorisation =
                scenario_.answer ? MicrophoneAuthorisation::authorised : MicrophoneAuthorisation::denied;
        return scenario_.authorisation == MicrophoneAuthorisation::authorised;
    }

    // Engine services.
    bool audioUnit() const { return scenario_.audioUnit; }
    // These settings are read without the lock, which works because nothing writes them after
    // construction. The authorisation and the changes do get written and are read under lock_.
    OSStatus setDeviceStatus() const { return scenario_.setDeviceStatus; }
    bool retargets() const { return scenario_.retarget; }
    bool isAggregate(AudioObjectID device) {
        std::lock_guard guard(lock_);
        return aggregates_.contains(device);
    }

    // The format an engine of this kind has at this moment. A rate set by a change goes before the
    // file's own rate. Without a file the format is 48 kHz, stereo for system audio and mono for
    // the microphone, so that engines run and deliver silence.
    AudioFormat formatFor(EngineKind kind) {
        std::lock_guard guard(lock_);
        const auto& track = kind == EngineKind::system ? scenario_.system : scenario_.mic;
        const double fileRate = track ? track->rate : (kind == EngineKind::system ? 48000 : 48000);
        const auto rate = kind == EngineKind::system ? systemRate_.value_or(fileRate) : micRate_.value_or(fileRate);
        const std::uint32_t channels =
            track ? static_cast<std::uint32_t>(track->channels.size()) : (kind == EngineKind::system ? 2 : 1);
        return *AudioFormat::make(CommonFormat::pcmFloat32, rate, channels, false);
    }

    // Counts the start and tells whether it fails; sets the timeline's zero for the first capture engine.
    bool startEngine(ScenarioEngine& engine, EngineKind kind, std::int64_t& firstFrame, double rate) {
        std::lock_guard guard(lock_);
        // Failed starts count too. With a failure at attempt 1 the first start is refused and a
        // retry, being attempt 2, goes through. The return comes before the running count is
        // touched, so a refused start needs no undoing.
        const int attempt = ++attempts_[kind];
        for (const auto& [failing, number] : scenario_.startFailures)
            if (failing == kind && number == attempt) return false;
        if (kind == EngineKind::tone) {
            tones_.push_back(&engine);
        } else if (kind != EngineKind::none) {
            if (runningCapture_ == 0) origin_ = Clock::now();
            ++runningCapture_;
            // A second capture engine joins the running timeline instead of beginning its file at
            // the start. Started 2 s after the zero at 48,000 Hz, it begins at frame 96,000.
            firstFrame = std::llround(std::chrono::duration<double>(Clock::now() - *origin_).count() * rate);
        }
        return true;
    }

    // The counterpart of a successful startEngine, to be called once for each. A capture engine's
    // own producer calls it as it ends; for a tone engine stop() does.
    void engineStopped(ScenarioEngine& engine, EngineKind kind) {
        std::lock_guard guard(lock_);
        if (kind == EngineKind::tone)
            std::erase(tones_, &engine);
        else if (kind != EngineKind::none && runningCapture_ > 0)
            --runningCapture_;
    }

    Clock::time_point origin() {
        std::lock_guard guard(lock_);
        return origin_.value_or(Clock::now());
    }

    // The samples of one channel at `rate`, with the bleed of the system track for a microphone.
    void fill(EngineKind kind, double rate, std::int64_t firstFrame, PcmBuffer& buffer, AudioObjectID device) {
        const Track* track = trackAt(kind, rate);
        const auto frames = buffer.frameLength();
        for (std::uint32_t c = 0; c < buffer.format().channelCount; ++c) {
            float* out = buffer.floatChannelData(c);
            // Silence goes in first, so frames past the end of the file and channels the track
            // lacks need no further handling.
            std::fill_n(out, frames, 0.0f);
            if (!track || c >= track->channels.size()) continue;
            const auto& samples = track->channels[c];
            for (std::uint32_t i = 0; i < frames; ++i) {
                const auto index = firstFrame + static_cast<std::int64_t>(i);
                if (index >= 0 && static_cast<std::size_t>(index) < samples.size())
                    out[i] = samples[static_cast<std::size_t>(index)];
            }
        }
        if (kind == EngineKind::microphone && scenario_.bleedGain != 0) {
            const Track* system = trackAt(EngineKind::system, rate);
            if (system && !system->channels.empty()) {
                // At 48,000 Hz a delay of 20 ms is 960 frames: microphone frame 960 receives
                // system sample 0, and earlier frames get no bleed. Only the system track's first
                // channel is used, and it is added to each microphone channel.
                const auto delay = std::llround(scenario_.bleedDelaySeconds * rate);
                const auto& samples = system->channels[0];
                for (std::uint32_t c = 0; c < buffer.format().channelCount; ++c) {
                    float* out = buffer.floatChannelData(c);
                    for (std::uint32_t i = 0; i < frames; ++i) {
                        const auto index = firstFrame + static_cast<std::int64_t>(i) - delay;
                        if (index >= 0 && static_cast<std::size_t>(index) < samples.size())
                            out[i] +=
                                static_cast<float>(scenario_.bleedGain) * samples[static_cast<std::size_t>(index)];
                    }
                }
            }
        }
        if (kind == EngineKind::system) mixTones(buffer, device);
    }

    // A change that falls inside [from, to) seconds for this engine kind, marked applied.
    std::optional<Change> takeChange(EngineKind kind, double to) {
        std::lock_guard guard(lock_);
        for (auto& change : scenario_.changes) {
            // Also takes a change whose time has already passed, so one that came due while the
            // engine was stopped takes effect at its next run. Only one is taken per call; a
            // second due change waits until the engine has been started again.
            if (change.applied || change.engine != kind || change.atSeconds >= to) continue;
            change.applied = true;
            // The new rate is set before the producer ends, so a handler that asks the engine for
            // its format already sees it.
            if (change.sampleRate) (kind == EngineKind::system ? systemRate_ : micRate_) = change.sampleRate;
            return change;
        }
        return std::nullopt;
    }

    // Called by the producer as its last step. It only queues the engine, so the producer can end
    // without waiting for the handler.
    void post(ScenarioEngine* engine) {
        std::lock_guard guard(lock_);
        pending_.push_back(engine);
        notifierWake_.notify_all();
    }

    // Last step of an engine's destruction. Once its entries are gone no new handler call can
    // begin for it, and the wait covers one that has already begun. A handler that destroys its
    // own engine runs on the notifier thread and would wait for itself, hence the exception.
    void forget(ScenarioEngine* engine) {
        std::unique_lock guard(lock_);
        handlers_.erase(engine);
        std::erase(pending_, engine);
        std::erase(tones_, engine);
        // A handler of this engine may be running: wait for it to end, unless it is the caller.
        if (std::this_thread::get_id() != notifier_.get_id())
            notifierIdle_.wait(guard, [&] { return notifying_ != engine; });
    }

    bool timeStamps() const { return scenario_.timeStamps; }
    double clockOffset() const { return scenario_.clockOffsetSeconds; }

private:
    static std::string code(std::uint32_t value) {
        std::string text(4, ' ');
        // Takes the highest byte first, so 0x75736220 reads 'usb '.
        for (int i = 0; i < 4; ++i)
            text[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
        return "'" + text + "'";
    }

    // Converts a track the first time a rate is asked for and keeps the result, so later buffers
    // only copy samples. The pointer stays valid after the lock is released, because entries are
    // neither removed nor replaced and each track has its own allocation. The conversion runs
    // under lock_, so other backend calls wait for it.
    const Track* trackAt(EngineKind kind, double rate) {
        std::lock_guard guard(lock_);
        const auto& track = kind == EngineKind::system ? scenario_.system : scenario_.mic;
        if (!track) return nullptr;
        auto& cache = converted_[{kind, rate}];
        if (!cache) cache = std::make_unique<Track>(resampled(*track, rate));
        return cache.get();
    }

    void mixTones(PcmBuffer& buffer, AudioObjectID device) {
        std::vector<ScenarioEngine*> tones;
        {
            std::lock_guard guard(lock_);
            const auto aggregate = aggregates_.find(device);
            if (aggregate == aggregates_.end()) return;
            for (const auto& [id, tap] : taps_) {
                // Only the first tap of the aggregate device is considered. If that tap excludes
                // this process, the tones stay out of the buffer altogether.
                if (aggregate->second.tapUIDs.empty() || tap.uuid != aggregate->second.tapUIDs[0]) continue;
                const auto& excluded = tap.excludedProcesses;
                if (std::find(excluded.begin(), excluded.end(), scenario_.processObject) != excluded.end()) return;
            }
            // The list is copied so that rendering, which runs the caller's own code, happens
            // without the backend's lock.
            tones = tones_;
        }
        std::vector<float> tone(buffer.frameLength());
        for (auto* engine : tones) {
            engine->renderTone(tone.data(), buffer.frameLength());
            for (std::uint32_t c = 0; c < buffer.format().channelCount; ++c) {
                float* out = buffer.floatChannelData(c);
                // A tone is mono and is added at full level to each channel, on top of the system
                // track.
                for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) out[i] += tone[i];
            }
        }
    }

    void notify(std::stop_token stop) {
        std::unique_lock guard(lock_);
        for (;;) {
            notifierWake_.wait(guard, stop, [&] { return !pending_.empty(); });
            if (stop.stop_requested()) return;
            ScenarioEngine* engine = pending_.front();
            pending_.pop_front();
            const auto handler = handlers_.find(engine);
            if (handler == handlers_.end()) continue;
            // The handler is copied and called without the lock. It may therefore call back into
            // the backend, for example to replace itself or to restart the engine, without
            // blocking on lock_ or destroying the function that is running.
            auto call = handler->second;
            notifying_ = engine;
            guard.unlock();
            call();
            guard.lock();
            // Set and cleared under lock_, so forget() sees either that the call has not begun,
            // and removes it, or that it is running, and waits for this signal.
            notifying_ = nullptr;
            notifierIdle_.notify_all();
        }
    }

    mutable std::mutex lock_;
    Scenario scenario_;
    std::vector<std::string> calls_;
    AudioObjectID nextObject_ = kFirstScenarioObjectID;
    std::map<AudioObjectID, TapDescription> taps_;
    std::map<AudioObjectID, AggregateDeviceDescription> aggregates_;
    std::map<std::pair<EngineKind, double>, std::unique_ptr<Track>> converted_;
    std::map<EngineKind, int> attempts_;
    std::map<ScenarioEngine*, std::function<void()>> handlers_;
    std::vector<ScenarioEngine*> tones_;
    std::optional<double> micRate_, systemRate_;
    std::optional<Clock::time_point> origin_;
    int runningCapture_ = 0;
    int engineCount_ = 0;
    std::deque<ScenarioEngine*> pending_;
    ScenarioEngine* notifying_ = nullptr;
    std::condition_variable_any notifierWake_;
    std::condition_variable_any notifierIdle_;
    // Declared last so that it is destroyed first: its destructor joins the thread while the lock,
    // the queue and the handlers that notify() uses still exist.
    std::jthread notifier_;
};

bool ScenarioEngine::hasInputAudioUnit() {
    backend_.record("engine " + std::to_string(number_) + " inputAudioUnit");
    return backend_.audioUnit();
}

OSStatus ScenarioEngine::setCurrentDevice(AudioObjectID device) {
    backend_.record("engine " + std::to_string(number_) + " setCurrentDevice " + std::to_string(device));
    // A refused device leaves the old one in place. With "retarget" false the call reports success
    // but changes nothing, which a caller can detect only by asking currentDevice afterwards.
    if (const OSStatus status = backend_.setDeviceStatus(); status != 0) return status;
    if (!backend_.retargets()) return 0;
    std::lock_guard guard(lock_);
    device_ = device;
    return 0;
}

OSStatus ScenarioEngine::currentDevice(AudioObjectID& device) {
    backend_.record("engine " + std::to_string(number_) + " currentDevice");
    std::lock_guard guard(lock_);
    device = device_;
    return 0;
}

// An attached source makes a tone engine whatever its device; otherwise a current device that is
// one of the backend's aggregate devices makes a system engine, and the rest are microphones. The
// device is copied out so that lock_ is free again before the backend is asked.
EngineKind ScenarioEngine::kind() {
    AudioObjectID device = 0;
    {
        std::lock_guard guard(lock_);
        if (source_) return EngineKind::tone;
        device = device_;
    }
    return device != 0 && backend_.isAggregate(device) ? EngineKind::system : EngineKind::microphone;
}

AudioFormat ScenarioEngine::format() {
    return backend_.formatFor(kind() == EngineKind::system ? EngineKind::system : EngineKind::microphone);
}

// The bus and the requested format are only recorded; buffers arrive in the engine's own format.
// The size is honoured between 64 and 65,536 frames, and a running producer picks up a new size
// with its next buffer.
void ScenarioEngine::installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                                AudioTapBlock block) {
    backend_.record("engine " + std::to_string(number_) + " installTap " + std::to_string(bus) + " " +
                    std::to_string(bufferSize) + " " + format.description());
    std::lock_guard guard(lock_);
    tap_ = std::move(block);
    tapFrames_ = std::clamp<std::uint32_t>(bufferSize, 64, 1 << 16);
}

void ScenarioEngine::removeTap(std::uint32_t bus) {
    backend_.record("engine " + std::to_string(number_) + " removeTap " + std::to_string(bus));
    // Both this method and the producer take callbackLock_ before lock_; the reverse order could
    // deadlock. Once the method returns, the block is not running and will not be called again. A
    // tap block must not call it on its own engine, as its thread already holds callbackLock_.
    std::lock_guard callback(callbackLock_);
    std::lock_guard guard(lock_);
    tap_ = nullptr;
}

void ScenarioEngine::attachSourceNode(double sampleRate, AudioSourceRender render) {
    backend_.record("engine " + std::to_string(number_) + " attachSourceNode " + std::to_string(sampleRate));
    std::lock_guard guard(lock_);
    source_ = std::move(render);
}

void ScenarioEngine::renderTone(float* samples, std::uint32_t frames) {
    std::lock_guard guard(sourceLock_);
    if (source_) source_(samples, frames);
}

ScenarioEngine::~ScenarioEngine() {
    // The producer has to be gone before forget(), since it could otherwise queue this engine
    // again after its entries were removed.
    stop();
    backend_.forget(this);
}

void ScenarioEngine::start() {
    backend_.record("engine " + std::to_string(number_) + " start");
    if (isRunning()) return;
    // The kind is settled here and handed to the thread, so the producer reports the same kind to
    // engineStopped that startEngine counted, even if the device changes in between.
    const EngineKind k = kind();
    const double rate = k == EngineKind::tone ? 44100 : format().sampleRate;
    std::int64_t firstFrame = 0;
    const bool started = backend_.startEngine(*this, k, firstFrame, rate);
    std::lock_guard guard(lock_);
    if (!started) throw AudioEngineError("The " + kindName(k) + " engine could not start (scenario failure)");
    running_ = true;
    if (k != EngineKind::tone)
        producer_ = std::jthread([this, k, firstFrame](std::stop_token stop) { produce(stop, k, firstFrame); });
}

void ScenarioEngine::stop() {
    std::jthread producer;
    EngineKind k = EngineKind::none;
    {
        std::lock_guard guard(lock_);
        // Not running is no reason to return by itself: after a configuration change the flag is
        // already false while the finished thread still has to be joined.
        if (!running_ && !producer_.joinable()) return;
        running_ = false;
        // The thread is moved out so that the join happens without lock_, which the producer needs
        // for its tap size and block. Joining under the lock could leave both waiting.
        producer = std::move(producer_);
        k = source_ ? EngineKind::tone : EngineKind::microphone;
    }
    backend_.record("engine " + std::to_string(number_) + " stop");
    if (producer.joinable()) {
        producer.request_stop();
        if (producer.get_id() == std::this_thread::get_id()) {
            // Stopped from its own tap: the thread ends after this buffer and is joined later.
            std::lock_guard guard(lock_);
            producer_ = std::move(producer);
        } else {
            producer.join();
        }
    }
    // Capture engines are left out because produce() reports their end itself; doing it here too
    // would lower the running count twice.
    if (k == EngineKind::tone) backend_.engineStopped(*this, k);
}

// The producer loop: wait until a buffer's last frame is due, fill the buffer, hand it to the tap,
// move on. It ends on a stop request or when a change for this engine falls due. Format and device
// are read once, so they hold for the whole run; only the tap and its size are looked up again for
// each buffer.
void ScenarioEngine::produce(std::stop_token stop, EngineKind kind, std::int64_t frame) {
    const AudioFormat format = this->format();
    const double rate = format.sampleRate;
    const auto origin = backend_.origin();
    AudioObjectID device = 0;
    {
        std::lock_guard guard(lock_);
        device = device_;
    }
    std::mutex sleepLock;
    std::condition_variable_any wake;
    bool stoppedForChange = false;
    while (!stop.stop_requested()) {
        std::uint32_t frames = 4096;
        {
            std::lock_guard guard(lock_);
            frames = tapFrames_;
        }
        const double endSeconds = static_cast<double>(frame + frames) / rate;
        // Checked before the wait, so a buffer that would reach past the change is not delivered.
        // At 48,000 Hz with 4096 frames and a change at 1000 ms, the eleventh buffer ends at 0.939
        // s and is the last one, since the twelfth would end at 1.024 s.
        if (backend_.takeChange(kind, endSeconds)) {
            stoppedForChange = true;
            break;
        }
        // A buffer is due when its end is reached, as with a real recording: 4800 frames at 48,000
        // Hz first arrive after 0.1 s. Each time is worked out from the zero and not from the
        // previous buffer, so delays do not add up, and a late producer catches up without
        // waiting.
        const auto due =
            origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(endSeconds));
        {
            std::unique_lock guard(sleepLock);
            // The predicate is always false, so only the due time or a stop request ends the wait;
            // nothing else signals this condition.
            wake.wait_until(guard, stop, due, [] { return false; });
        }
        if (stop.stop_requested()) break;
        auto buffer = PcmBuffer::make(format, frames);
        buffer->setFrameLength(frames);
        backend_.fill(kind, rate, frame, *buffer, device);
        AudioTimeStamp when;
        if (backend_.timeStamps()) {
            // The stamp is the time of the buffer's first frame, in nanoseconds of the monotonic
            // clock, although delivery comes a buffer length later. An offset that pushes it below
            // zero gives an invalid stamp, as the field is unsigned.
            const double host = std::chrono::duration<double>(origin.time_since_epoch()).count() +
                                static_cast<double>(frame) / rate + backend_.clockOffset();
            when.hostTimeValid = host >= 0;
            when.hostTime = host >= 0 ? static_cast<std::uint64_t>(host * 1e9) : 0;
        }
        {
            std::lock_guard callback(callbackLock_);
            AudioTapBlock block;
            {
                std::lock_guard guard(lock_);
                // The block is copied under lock_ and called without it, so a tap may call stop()
                // on its own engine. callbackLock_ stays held, which is what removeTap waits for.
                block = tap_;
            }
            if (block) block(*buffer, when);
        }
        frame += frames;
    }
    // The order matters for a handler that restarts the engine: the running count is lowered and
    // running_ cleared before the engine is queued. Otherwise start() could still see a running
    // engine and return without doing anything.
    backend_.engineStopped(*this, kind);
    if (stoppedForChange) {
        {
            std::lock_guard guard(lock_);
            running_ = false;
        }
        backend_.record("engine " + std::to_string(number_) + " configurationChange");
        backend_.post(this);
    }
}

}  // namespace

// The scenario is read in full first, so a faulty file throws before the backend and its notifier
// thread exist.
std::shared_ptr<AudioBackend> makeScenarioAudioBackend(const std::filesystem::path& scenarioFile) {
    return std::make_shared<ScenarioBackend>(readScenario(scenarioFile));
}

// A scenario named in the environment takes precedence, and an empty variable counts as unset. If
// that scenario is faulty the exception reaches the caller; there is no fall-back to the sound
// server, which could otherwise pass for the scripted audio.
std::shared_ptr<AudioBackend> audioBackendFromEnvironment() {
    if (const char* scenario = std::getenv("PLATFORM_AUDIO_SCENARIO"); scenario && *scenario)
        return makeScenarioAudioBackend(scenario);
    if (auto server = makeSoundServerAudioBackend()) return server;
    throw std::runtime_error("No audio backend: no PulseAudio server answered and PLATFORM_AUDIO_SCENARIO is not set");
}

}  // namespace platform

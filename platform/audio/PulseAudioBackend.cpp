// The sound-server backend over PulseAudio: the microphone is the default source, system audio the
// default sink's monitor (everything that plays, this process's own output included: there are no
// process objects to exclude), and microphone access is always granted.
//
// Everything runs on one threaded mainloop. Its thread only copies audio and records the server's
// answers; the callers wait for those answers on their own condition variables, each wait bounded
// by kServerDeadline, and never while holding a lock of this file or the mainloop's. The defaults
// and their devices are read whenever the server reports a change, into a snapshot that property
// reads return without asking the server; a connection that died is replaced when next needed.
#include "platform/audio/AudioCapture.hpp"
#include "platform/audio/CountClock.hpp"
#include "platform/audio/PulseDeviceKinds.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

std::uint32_t transportForBus(const char* bus) {
    const std::string_view value = bus ? bus : "";
    if (value == "bluetooth") return fourCharCode("blue");
    if (value == "pci" || value == "platform") return fourCharCode("bltn");
    if (value == "usb") return fourCharCode("usb ");
    return fourCharCode("virt");
}

PortCodes codesForPort(int portType, bool output) {
    switch (portType) {
        case PA_DEVICE_PORT_TYPE_SPEAKER: return {fourCharCode("spkr"), fourCharCode("ispk")};
        case PA_DEVICE_PORT_TYPE_HEADPHONES: return {fourCharCode("hdph"), fourCharCode("hdpn")};
        case PA_DEVICE_PORT_TYPE_HEADSET: return {0x402, std::nullopt};
        case PA_DEVICE_PORT_TYPE_MIC:
            if (!output) return {fourCharCode("mic "), fourCharCode("imic")};
            return {};
        default: return {};
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Device IDs: a base per direction plus twice the server's index; the first stream is the ID + 1.
constexpr AudioObjectID kOutputBase = 0x100000, kInputBase = 0x200000, kFirstObjectID = 1000;
// The longest any caller waits for the server: connecting with the first reading of the defaults,
// a stream becoming ready, a fresh reading after a lost stream. A local server answers within
// milliseconds even on a loaded machine; two seconds let a stalled one fail a start (and answer the
// parent's commands behind it) soon, while a slow but working one still gets through.
constexpr auto kServerDeadline = std::chrono::seconds(2);
// Audio that waits for a slow tap beyond this is dropped (and the count clock anchored again).
constexpr double kMaxQueuedSeconds = 10;

double hostSecondsNow() { return secondsForHostTime(hostTimeNow()); }

struct ServerDevice {
    AudioObjectID id = 0;
    std::string name;
    pa_sample_spec sampleFormat{};
    std::uint32_t transport = 0;
    std::optional<std::uint32_t> terminal;
    std::optional<std::uint32_t> dataSource;
};

struct Snapshot {
    std::optional<ServerDevice> output;
    std::optional<ServerDevice> input;
};

// The device's own rate and channels in float; 48 kHz mono without a device.
AudioFormat formatOf(const std::optional<ServerDevice>& device);

std::string signatureOf(const std::optional<ServerDevice>& device) {
    return device ? device->name + "/" + std::to_string(device->sampleFormat.rate) + "/" +
                        std::to_string(device->sampleFormat.channels)
                  : "";
}

template <class Info>
ServerDevice deviceFrom(const Info& info, AudioObjectID base, bool output) {
    ServerDevice device;
    device.id = base + 2 * info.index;
    device.name = info.name ? info.name : "";
    device.sampleFormat = info.sample_spec;
    device.transport = transportForBus(info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS) : nullptr);
    if (info.active_port) {
        const PortCodes codes = codesForPort(info.active_port->type, output);
        device.terminal = codes.terminal;
        device.dataSource = codes.dataSource;
    }
    return device;
}

class PulseEngine;

// One stream and the engine it serves. The engine lets go (engine = nullptr) when it stops or gives
// up waiting; the stream's last state change then frees both. Touched only with the mainloop locked.
struct StreamLink {
    PulseEngine* engine = nullptr;
    pa_stream* stream = nullptr;
};

// Captured audio on its way from the mainloop thread to the engine's thread.
struct Chunk {
    std::vector<float> samples;  // interleaved
    ChunkTiming timing;
};

class PulseBackend;

void onStreamTiming(pa_stream* stream, int success, void* user);

class PulseEngine final : public AudioEngine {
public:
    explicit PulseEngine(PulseBackend& backend) : backend_(backend) {}
    ~PulseEngine() override;

    bool hasInputAudioUnit() override { return true; }
    OSStatus setCurrentDevice(AudioObjectID device) override {
        std::lock_guard guard(lock_);
        device_ = device;
        return 0;
    }
    OSStatus currentDevice(AudioObjectID& device) override {
        std::lock_guard guard(lock_);
        device = device_;
        return 0;
    }
    AudioFormat inputNodeOutputFormat() override { return format(); }
    AudioFormat inputNodeInputFormat() override { return format(); }
    void installTap(std::uint32_t, std::uint32_t bufferSize, const AudioFormat&, AudioTapBlock block) override {
        std::lock_guard guard(lock_);
        tap_ = std::move(block);
        tapFrames_ = std::clamp<std::uint32_t>(bufferSize, 64, 1 << 16);
    }
    void removeTap(std::uint32_t) override {
        std::lock_guard callback(callbackLock_);
        std::lock_guard guard(lock_);
        tap_ = nullptr;
    }
    void attachSourceNode(double sampleRate, AudioSourceRender render) override {
        {
            std::lock_guard guard(lock_);
            sourceRate_ = sampleRate;
        }
        std::lock_guard source(sourceLock_);
        source_ = std::move(render);
    }
    void start() override;
    void stop() override;
    bool isRunning() override {
        std::lock_guard guard(lock_);
        return running_;
    }
    bool readsSystemAudio();
    // Counts starts and stops: a loss reported for an earlier count is out of date.
    std::uint64_t epoch() {
        std::lock_guard guard(lock_);
        return epoch_;
    }

    // On the mainloop thread.
    void streamStateChanged(pa_stream_state_t state);
    void dataArrived(pa_stream* stream);
    void spaceRequested(pa_stream* stream, std::size_t bytes);
    void timingUpdated(pa_stream* stream);
    void discontinuity() { reanchor_ = awaitingTiming_ = true; }

private:
    AudioFormat format();
    bool playsTone();
    // With the mainloop locked: lets go of the stream (see StreamLink).
    void releaseStream();
    // Connects a stream made by `open` (mainloop locked) and waits until it is ready; throws
    // AudioEngineError with `what` and the reason when it is not.
    void connect(const std::string& what, const std::function<pa_stream*(pa_context*)>& open);
    // With the mainloop locked: dates the held audio by the server's timing and hands it over.
    void handOver(pa_stream* stream);
    void deliverAll(std::stop_token stop, AudioFormat format);
    void deliver(const AudioFormat& format, const float* interleaved, std::uint32_t frames,
                 std::optional<double> firstFrameTime);

    PulseBackend& backend_;
    std::mutex lock_;
    std::mutex callbackLock_;  // held while the tap runs, so that removeTap waits for it
    std::mutex sourceLock_;
    AudioObjectID device_ = 0;
    AudioTapBlock tap_;
    std::uint32_t tapFrames_ = 4096;
    AudioSourceRender source_;
    double sourceRate_ = 44100;
    bool running_ = false;
    std::uint64_t epoch_ = 0;
    std::jthread worker_;

    // With the mainloop locked.
    StreamLink* link_ = nullptr;
    std::uint32_t channels_ = 1;
    double rate_ = 48000;
    std::uint64_t receivedFrames_ = 0;
    bool reanchor_ = false;
    bool awaitingTiming_ = true, timingAsked_ = false;
    std::vector<Chunk> held_;  // until the server's timing comes
    std::uint64_t heldFrames_ = 0;

    // From the mainloop thread to the engine's thread and a waiting start.
    std::mutex dataLock_;
    std::condition_variable_any dataChanged_;
    std::deque<Chunk> chunks_;
    std::uint64_t queuedFrames_ = 0;
    pa_stream_state_t streamState_ = PA_STREAM_UNCONNECTED;
};

class PulseBackend final : public AudioBackend {
public:
    // None when no server answers within the deadline, with the reason in `reason` when given.
    static std::shared_ptr<PulseBackend> connect(std::string server, std::string* reason) {
        auto backend = std::shared_ptr<PulseBackend>(new PulseBackend(std::move(server)));
        if (!backend->loop_) {
            if (reason) *reason = "no mainloop could be started";
            return nullptr;
        }
        if (!backend->ensureConnected(reason)) return nullptr;
        return backend;
    }

    ~PulseBackend() override {
        notifier_.request_stop();
        if (notifier_.joinable()) notifier_.join();
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        dropContext();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    void record(std::string line) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(line));
    }
    // A wait for the server that ran out its deadline is one line of the calls too, so that a
    // caller can tell that a call waited, and for what.
    void recordNoAnswer(std::string_view what) { record("no answer within 2 s: " + std::string(what)); }
    std::vector<std::string> calls() const override {
        std::lock_guard guard(lock_);
        return calls_;
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    // With the mainloop locked: the live connection, or null.
    pa_context* context() const {
        return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
    }

    // Connects when the connection is gone; false (with the reason) when no server answers in time.
    bool ensureConnected(std::string* reason = nullptr) {
        std::lock_guard connecting(connectLock_);
        {
            std::lock_guard guard(stateLock_);
            if (live_) return true;
            if (Clock::now() < retryAfter_) {
                if (reason) *reason = "the sound server did not answer";
                return false;
            }
            failed_ = false;
        }
        pa_threaded_mainloop_lock(loop_);
        dropContext();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "AudioTapCLI");
        bool started = false;
        if (context_) {
            pa_context_set_state_callback(context_, onContextState, this);
            started = pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                                         nullptr) >= 0;
        }
        std::string failure;
        if (!started) failure = context_ ? pa_strerror(pa_context_errno(context_)) : "no connection could be made";
        pa_threaded_mainloop_unlock(loop_);

        std::unique_lock guard(stateLock_);
        if (!started) {
            failed_ = true;
        } else {
            stateChanged_.wait_until(guard, Clock::now() + kServerDeadline, [&] { return live_ || failed_; });
        }
        if (live_) return true;
        const bool timedOut = !failed_;
        if (timedOut) retryAfter_ = Clock::now() + kServerDeadline;
        guard.unlock();
        pa_threaded_mainloop_lock(loop_);
        if (failure.empty())
            failure = timedOut ? "the sound server did not answer within 2 s"
                               : pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
        dropContext();
        pa_threaded_mainloop_unlock(loop_);
        if (timedOut) recordNoAnswer("connect");
        if (reason) *reason = failure;
        return false;
    }

    // The defaults as last read; none without a connection.
    std::optional<Snapshot> current() {
        if (!ensureConnected()) return std::nullopt;
        std::lock_guard guard(stateLock_);
        return live_ ? std::optional<Snapshot>(snapshot_) : std::nullopt;
    }
    std::optional<ServerDevice> defaultDevice(bool output) {
        const auto snapshot = current();
        if (!snapshot) return std::nullopt;
        return output ? snapshot->output : snapshot->input;
    }
    std::optional<ServerDevice> deviceByID(AudioObjectID id) {
        const auto snapshot = current();
        if (!snapshot) return std::nullopt;
        for (const auto& device : {snapshot->output, snapshot->input})
            if (device && device->id == id) return device;
        return std::nullopt;
    }

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
        const auto s = address.selector;
        if (object == kAudioObjectSystemObject)
            return s == kAudioHardwarePropertyDefaultOutputDevice || s == kAudioHardwarePropertyDefaultInputDevice;
        if (const auto device = deviceByID(object)) {
            if (s == kAudioDevicePropertyTransportType || s == kAudioDevicePropertyStreams) return true;
            return s == kAudioDevicePropertyDataSource && device->dataSource.has_value();
        }
        const auto device = deviceByID(object - 1);
        return device && s == kAudioStreamPropertyTerminalType && device->terminal.has_value();
    }

    OSStatus propertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              std::uint32_t& size) override {
        size = hasProperty(object, address) ? 4 : 0;
        return size ? 0 : kAudioHardwareUnknownPropertyError;
    }

    OSStatus propertyUInt32(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            std::optional<std::uint32_t>, std::uint32_t& value) override {
        value = 0;
        const auto s = address.selector;
        if (object == kAudioObjectSystemObject) {
            if (s != kAudioHardwarePropertyDefaultOutputDevice && s != kAudioHardwarePropertyDefaultInputDevice)
                return kAudioHardwareUnknownPropertyError;  // no process objects here
            const auto device = defaultDevice(s == kAudioHardwarePropertyDefaultOutputDevice);
            value = device ? device->id : 0;
            return 0;
        }
        if (const auto device = deviceByID(object)) {
            if (s == kAudioDevicePropertyTransportType) return value = device->transport, 0;
            if (s == kAudioDevicePropertyDataSource && device->dataSource) return value = *device->dataSource, 0;
            return kAudioHardwareUnknownPropertyError;
        }
        if (const auto device = deviceByID(object - 1);
            device && s == kAudioStreamPropertyTerminalType && device->terminal)
            return value = *device->terminal, 0;
        return kAudioHardwareBadObjectError;
    }

    OSStatus propertyObjectList(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                std::vector<AudioObjectID>& value) override {
        value.clear();
        if (address.selector != kAudioDevicePropertyStreams || !deviceByID(object))
            return kAudioHardwareUnknownPropertyError;
        value.push_back(object + 1);
        return 0;
    }

    OSStatus propertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            std::optional<std::string>& value) override {
        std::lock_guard guard(lock_);
        value.reset();
        if (address.selector == kAudioTapPropertyUID) {
            const auto tap = taps_.find(object);
            if (tap == taps_.end()) return kAudioHardwareBadObjectError;
            value = tap->second.uuid;
            return 0;
        }
        if (address.selector == kAudioObjectPropertyName) {
            if (const auto device = aggregates_.find(object); device != aggregates_.end())
                return value = device->second.name, 0;
        }
        return kAudioHardwareBadObjectError;
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override {
        record("createProcessTap " + description.name);
        std::lock_guard guard(lock_);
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
        record("createAggregateDevice " + description.name);
        std::lock_guard guard(lock_);
        device = nextObject_++;
        aggregates_[device] = description;
        return 0;
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        record("destroyAggregateDevice " + std::to_string(device));
        std::lock_guard guard(lock_);
        return aggregates_.erase(device) ? 0 : kAudioHardwareBadObjectError;
    }
    bool isAggregate(AudioObjectID device) {
        std::lock_guard guard(lock_);
        return aggregates_.contains(device);
    }

    std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<PulseEngine>(*this); }

    void setConfigurationChangeHandler(AudioEngine& engine, std::function<void()> handler) override {
        auto* e = static_cast<PulseEngine*>(&engine);
        // Read before taking the lock: the server's answers arrive on a thread that takes it too.
        const std::string now = handler ? cachedSignature(e->readsSystemAudio()) : std::string();
        std::lock_guard guard(lock_);
        if (handler)
            handlers_[e] = {std::move(handler), now};
        else
            handlers_.erase(e);
    }

    // The run `epoch` of an engine has started, reading the device of `signature` (a tone reads
    // none): only a change from it is news to that run. Until a restarted engine's run says so, the
    // notifier leaves it alone, for it would compare the run with the device of an earlier one (the
    // server's loss leaves no device at all) and stop it for a change that came before it started.
    // The recheck catches a change made while the run was starting.
    void engineStarted(PulseEngine* engine, std::uint64_t epoch, const std::optional<std::string>& signature) {
        std::lock_guard guard(lock_);
        startedRuns_[engine] = epoch;
        if (const auto entry = handlers_.find(engine); entry != handlers_.end() && signature)
            entry->second.second = *signature;
        recheck_ = true;
        wake_.notify_all();
    }

    // From the mainloop thread: the engine's stream ended without a stop.
    void streamLost(PulseEngine* engine, std::uint64_t epoch) {
        std::lock_guard guard(lock_);
        losses_.emplace_back(engine, epoch);
        wake_.notify_all();
    }

    void forget(PulseEngine* engine) {
        std::unique_lock guard(lock_);
        handlers_.erase(engine);
        startedRuns_.erase(engine);
        std::erase_if(losses_, [&](const auto& loss) { return loss.first == engine; });
        if (std::this_thread::get_id() != notifier_.get_id()) idle_.wait(guard, [&] { return notifying_ != engine; });
    }

    MicrophoneAuthorisation microphoneAuthorisation() override { return MicrophoneAuthorisation::authorised; }
    bool requestMicrophoneAccess() override { return true; }

private:
    explicit PulseBackend(std::string server) : server_(std::move(server)) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            return;
        }
        notifier_ = std::jthread([this](std::stop_token stop) { notify(stop); });
    }

    // With the mainloop locked. Its streams fail with it (their engines hear of the loss).
    void dropContext() {
        if (!context_) return;
        // Its own end is no news for the attempt that drops it.
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
        refreshing_ = refreshAgain_ = false;
        std::lock_guard guard(stateLock_);
        if (live_) {
            live_ = false;
            snapshot_ = {};
            ++generation_;
        }
        stateChanged_.notify_all();
    }

    static void onContextState(pa_context* context, void* self) {
        static_cast<PulseBackend*>(self)->contextStateChanged(context);
    }

    // On the mainloop thread.
    void contextStateChanged(pa_context* context) {
        if (context != context_) return;
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            pa_context_set_subscribe_callback(
                context,
                [](pa_context* c, pa_subscription_event_type_t, std::uint32_t, void* self) {
                    static_cast<PulseBackend*>(self)->refresh(c);
                },
                this);
            if (pa_operation* subscribed = pa_context_subscribe(
                    context,
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE),
                    nullptr, nullptr))
                pa_operation_unref(subscribed);
            refresh(context);
            return;
        }
        if (PA_CONTEXT_IS_GOOD(state)) return;
        refreshing_ = refreshAgain_ = false;
        {
            std::lock_guard guard(stateLock_);
            failed_ = true;
            if (live_) {
                live_ = false;
                snapshot_ = {};
                ++generation_;
            }
        }
        stateChanged_.notify_all();
        wakeNotifier();
    }

    // With the mainloop locked: reads the defaults again. Returns the generation whose snapshot will
    // hold this reading.
    std::uint64_t refresh(pa_context* context) {
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(stateLock_);
            generation = generation_;
        }
        if (context != context_) return generation;
        if (refreshing_) {
            refreshAgain_ = true;
            return generation + 2;
        }
        refreshing_ = true;
        pending_ = 0;
        reading_ = {};
        pa_operation* operation = pa_context_get_server_info(
            context,
            [](pa_context* c, const pa_server_info* info, void* self) {
                static_cast<PulseBackend*>(self)->serverInfo(c, info);
            },
            this);
        if (!operation) {
            refreshing_ = false;
            return generation;
        }
        pa_operation_unref(operation);
        return generation + 1;
    }

    void serverInfo(pa_context* context, const pa_server_info* info) {
        if (context != context_) return;
        const std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
        const std::string source = info && info->default_source_name ? info->default_source_name : "";
        if (!sink.empty())
            asked(pa_context_get_sink_info_by_name(context, sink.c_str(), deviceInfo<pa_sink_info, true>, this));
        if (!source.empty())
            asked(pa_context_get_source_info_by_name(context, source.c_str(), deviceInfo<pa_source_info, false>, this));
        if (pending_ == 0) publish();
    }

    template <class Info, bool output>
    static void deviceInfo(pa_context* context, const Info* info, int eol, void* self) {
        auto* backend = static_cast<PulseBackend*>(self);
        if (context != backend->context_) return;
        if (eol == 0 && info)
            (output ? backend->reading_.output : backend->reading_.input) =
                deviceFrom(*info, output ? kOutputBase : kInputBase, output);
        if (eol != 0) backend->answered();
    }

    void asked(pa_operation* operation) {
        if (!operation) return;
        ++pending_;
        pa_operation_unref(operation);
    }

    void answered() {
        if (pending_ > 0 && --pending_ == 0) publish();
    }

    void publish() {
        {
            std::lock_guard guard(stateLock_);
            snapshot_ = reading_;
            live_ = true;
            ++generation_;
        }
        stateChanged_.notify_all();
        wakeNotifier();
        refreshing_ = false;
        if (std::exchange(refreshAgain_, false)) refresh(context_);
    }

    void wakeNotifier() {
        std::lock_guard guard(lock_);
        recheck_ = true;
        wake_.notify_all();
    }

    std::string cachedSignature(bool output) {
        std::lock_guard guard(stateLock_);
        return signatureOf(output ? snapshot_.output : snapshot_.input);
    }

    // Waits (within the deadline) until the defaults have been read after this moment.
    void awaitFreshReading() {
        pa_threaded_mainloop_lock(loop_);
        const std::uint64_t target = context() ? refresh(context_) : 0;
        pa_threaded_mainloop_unlock(loop_);
        std::unique_lock guard(stateLock_);
        const bool fresh = stateChanged_.wait_until(guard, Clock::now() + kServerDeadline,
                                                    [&] { return !live_ || generation_ >= target; });
        guard.unlock();
        if (!fresh) recordNoAnswer("defaults");
    }

    // Stops each engine whose stream was lost, or whose default device changed while it ran, and
    // calls its handler once.
    void notify(std::stop_token stop) {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, stop, [&] { return recheck_ || !losses_.empty(); });
            if (stop.stop_requested()) return;
            recheck_ = false;
            const auto losses = std::exchange(losses_, {});
            guard.unlock();
            // The restart must find the devices as they are now, not as they were before the loss.
            if (!losses.empty()) awaitFreshReading();
            guard.lock();
            // Read under this lock, so that an engine that starts meanwhile is compared with the same.
            const std::string sink = cachedSignature(true), source = cachedSignature(false);
            std::vector<PulseEngine*> changed;
            for (auto& [engine, entry] : handlers_) {
                AudioObjectID device = 0;
                engine->currentDevice(device);  // the engine's own lock; this one is held
                const std::string& now = aggregates_.contains(device) ? sink : source;
                const auto run = startedRuns_.find(engine);
                const bool told = run == startedRuns_.end() || !engine->isRunning() || run->second == engine->epoch();
                const bool moved = told && now != entry.second;
                if (told) entry.second = now;
                const bool lost = std::any_of(losses.begin(), losses.end(), [&](const auto& loss) {
                    return loss.first == engine && loss.second == engine->epoch();
                });
                if (lost || (moved && engine->isRunning())) changed.push_back(engine);
            }
            for (auto* engine : changed) {
                const auto handler = handlers_.find(engine);
                if (handler == handlers_.end()) continue;
                auto call = handler->second.first;
                notifying_ = engine;
                guard.unlock();
                engine->stop();
                call();
                guard.lock();
                notifying_ = nullptr;
                idle_.notify_all();
            }
        }
    }

    const std::string server_;
    pa_threaded_mainloop* loop_ = nullptr;

    // With the mainloop locked.
    pa_context* context_ = nullptr;
    bool refreshing_ = false, refreshAgain_ = false;
    int pending_ = 0;
    Snapshot reading_;

    // The connection's state and the last snapshot.
    std::mutex connectLock_;  // one connection attempt at a time
    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    bool live_ = false;             // connected, and the defaults read at least once
    bool failed_ = false;           // the current attempt failed
    std::uint64_t generation_ = 0;  // counts the snapshots published and connections lost
    Clock::time_point retryAfter_{};
    Snapshot snapshot_;

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    AudioObjectID nextObject_ = kFirstObjectID;
    std::map<AudioObjectID, TapDescription> taps_;
    std::map<AudioObjectID, AggregateDeviceDescription> aggregates_;
    std::map<PulseEngine*, std::pair<std::function<void()>, std::string>> handlers_;
    std::map<PulseEngine*, std::uint64_t> startedRuns_;  // the last run each engine said it started
    std::vector<std::pair<PulseEngine*, std::uint64_t>> losses_;
    PulseEngine* notifying_ = nullptr;
    bool recheck_ = false;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::jthread notifier_;
};

void onStreamState(pa_stream* stream, void* user) {
    auto* link = static_cast<StreamLink*>(user);
    const auto state = pa_stream_get_state(stream);
    if (link->engine) return link->engine->streamStateChanged(state);
    if (state == PA_STREAM_READY) {
        pa_stream_disconnect(stream);  // given up while it was being made
    } else if (!PA_STREAM_IS_GOOD(state)) {
        pa_stream_unref(stream);
        delete link;
    }
}

void onStreamRead(pa_stream* stream, std::size_t, void* user) {
    auto* link = static_cast<StreamLink*>(user);
    if (link->engine) return link->engine->dataArrived(stream);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
}

void onStreamWrite(pa_stream* stream, std::size_t bytes, void* user) {
    if (auto* link = static_cast<StreamLink*>(user); link->engine) link->engine->spaceRequested(stream, bytes);
}

void onStreamTiming(pa_stream* stream, int, void* user) {
    if (auto* link = static_cast<StreamLink*>(user); link->engine) link->engine->timingUpdated(stream);
}

void onStreamBreak(pa_stream*, void* user) {
    if (auto* link = static_cast<StreamLink*>(user); link->engine) link->engine->discontinuity();
}

PulseEngine::~PulseEngine() {
    stop();
    backend_.forget(this);
}

bool PulseEngine::readsSystemAudio() {
    AudioObjectID device = 0;
    {
        std::lock_guard guard(lock_);
        device = device_;
    }
    return device != 0 && backend_.isAggregate(device);
}

bool PulseEngine::playsTone() {
    std::lock_guard source(sourceLock_);
    return static_cast<bool>(source_);
}

AudioFormat PulseEngine::format() { return formatOf(backend_.defaultDevice(readsSystemAudio())); }

AudioFormat formatOf(const std::optional<ServerDevice>& device) {
    const double rate = device && pa_sample_rate_valid(device->sampleFormat.rate) ? device->sampleFormat.rate : 48000;
    const std::uint32_t channels =
        device && pa_channels_valid(device->sampleFormat.channels) ? device->sampleFormat.channels : 1;
    return *AudioFormat::make(CommonFormat::pcmFloat32, rate, channels, false);
}

void PulseEngine::releaseStream() {
    StreamLink* link = std::exchange(link_, nullptr);
    if (!link) return;
    link->engine = nullptr;
    const auto state = pa_stream_get_state(link->stream);
    if (state == PA_STREAM_READY) {
        pa_stream_disconnect(link->stream);  // its last state change frees it
    } else if (!PA_STREAM_IS_GOOD(state)) {
        pa_stream_unref(link->stream);
        delete link;
    }
    // Still being made: disconnected when it becomes ready.
}

void PulseEngine::connect(const std::string& what, const std::function<pa_stream*(pa_context*)>& open) {
    std::string reason;
    if (!backend_.ensureConnected(&reason)) throw AudioEngineError(what + reason);
    {
        std::lock_guard data(dataLock_);
        streamState_ = PA_STREAM_UNCONNECTED;
        chunks_.clear();
        queuedFrames_ = 0;
    }
    pa_threaded_mainloop_lock(backend_.loop());
    pa_context* context = backend_.context();
    pa_stream* stream = context ? open(context) : nullptr;
    if (!stream) {
        reason = context ? pa_strerror(pa_context_errno(context)) : "the connection to the sound server was lost";
        pa_threaded_mainloop_unlock(backend_.loop());
        throw AudioEngineError(what + reason);
    }
    pa_threaded_mainloop_unlock(backend_.loop());

    std::unique_lock data(dataLock_);
    const bool ready = dataChanged_.wait_until(data, Clock::now() + kServerDeadline, [&] {
        return streamState_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState_);
    }) && streamState_ == PA_STREAM_READY;
    data.unlock();
    if (ready) return;
    pa_threaded_mainloop_lock(backend_.loop());
    reason = backend_.context() ? pa_strerror(pa_context_errno(backend_.context())) : "the connection was lost";
    const bool unanswered = link_ && PA_STREAM_IS_GOOD(pa_stream_get_state(link_->stream));
    if (unanswered) reason = "the sound server did not answer within 2 s";
    releaseStream();
    pa_threaded_mainloop_unlock(backend_.loop());
    if (unanswered) backend_.recordNoAnswer("stream");
    throw AudioEngineError(what + reason);
}

void PulseEngine::start() {
    if (isRunning()) return;
    stop();  // a stream lost earlier, a worker stopped from its own tap
    const bool tone = playsTone();
    const bool system = !tone && readsSystemAudio();
    AudioFormat format = *AudioFormat::monoFloat32(44100);
    std::string device, signature;
    std::uint32_t frames = 4096;
    if (tone) {
        std::lock_guard guard(lock_);
        format = *AudioFormat::monoFloat32(std::clamp(sourceRate_, 8000.0, 192000.0));
    } else {
        const auto opened = backend_.defaultDevice(system);
        if (system && !opened) throw AudioEngineError("No default output device to monitor");
        if (system) device = opened->name + ".monitor";
        signature = signatureOf(opened);
        format = formatOf(opened);
        std::lock_guard guard(lock_);
        frames = tapFrames_;
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                                      static_cast<std::uint8_t>(format.channelCount)};
    const std::uint32_t none = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE |
                                                      (system ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    const std::string what = tone ? "Could not start playback: " : "Could not start capture: ";
    connect(what, [&](pa_context* context) -> pa_stream* {
        pa_stream* stream =
            pa_stream_new(context, tone ? "tone" : (system ? "system audio" : "microphone"), &sampleFormat, nullptr);
        if (!stream) return nullptr;
        link_ = new StreamLink{this, stream};
        channels_ = format.channelCount;
        rate_ = format.sampleRate;
        receivedFrames_ = 0;
        reanchor_ = timingAsked_ = false;
        awaitingTiming_ = true;
        held_.clear();
        heldFrames_ = 0;
        pa_stream_set_state_callback(stream, onStreamState, link_);
        pa_stream_set_suspended_callback(stream, onStreamBreak, link_);
        pa_stream_set_moved_callback(stream, onStreamBreak, link_);
        int result = 0;
        if (tone) {
            // A short target keeps the tone's latency near 100 ms (the server's default holds 2 s).
            const pa_buffer_attr attributes{none, sampleFormat.rate / 10 * 4, none, none, none};
            pa_stream_set_write_callback(stream, onStreamWrite, link_);
            result = pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr);
        } else {
            // Fragments of one tap buffer: the server's default delivers only every 2 s.
            const pa_buffer_attr attributes{none, none, none, none, frames * format.channelCount * 4};
            pa_stream_set_read_callback(stream, onStreamRead, link_);
            result = pa_stream_connect_record(stream, device.empty() ? nullptr : device.c_str(), &attributes, flags);
        }
        if (result < 0) {
            releaseStream();
            return nullptr;
        }
        return stream;
    });
    bool streamFailed = true;
    std::uint64_t run = 0;
    {
        std::lock_guard guard(lock_);
        bool ready = false;
        {
            // A stream that failed since it was ready is no start; from here on its end is a loss.
            std::lock_guard data(dataLock_);
            ready = streamState_ == PA_STREAM_READY;
        }
        streamFailed = !ready;
        if (ready) {
            running_ = true;
            run = ++epoch_;
            if (!tone) worker_ = std::jthread([this, format](std::stop_token stop) { deliverAll(stop, format); });
        }
    }
    if (!streamFailed) {
        backend_.engineStarted(this, run, tone ? std::nullopt : std::optional<std::string>(signature));
        return;
    }
    pa_threaded_mainloop_lock(backend_.loop());
    releaseStream();
    pa_threaded_mainloop_unlock(backend_.loop());
    throw AudioEngineError(what + "the stream ended as it started");
}

void PulseEngine::stop() {
    std::jthread worker;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        ++epoch_;
        worker = std::move(worker_);
    }
    pa_threaded_mainloop_lock(backend_.loop());
    releaseStream();
    pa_threaded_mainloop_unlock(backend_.loop());
    if (!worker.joinable()) return;
    worker.request_stop();
    if (worker.get_id() == std::this_thread::get_id()) {
        std::lock_guard guard(lock_);
        worker_ = std::move(worker);  // stopped from its own tap: joined later
    } else {
        worker.join();
    }
}

void PulseEngine::streamStateChanged(pa_stream_state_t state) {
    {
        std::lock_guard data(dataLock_);
        streamState_ = state;
    }
    dataChanged_.notify_all();
    if (PA_STREAM_IS_GOOD(state)) return;
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
        running_ = false;
        epoch = epoch_;
    }
    backend_.streamLost(this, epoch);
}

void PulseEngine::dataArrived(pa_stream* stream) {
    const std::size_t frameBytes = static_cast<std::size_t>(channels_) * sizeof(float);
    const double now = hostSecondsNow();
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        Chunk chunk;
        chunk.timing.firstFrame = receivedFrames_;
        const std::size_t frames = bytes / frameBytes;
        chunk.timing.frames = frames;
        // A hole in the stream is silence of its length: the count stays the stream's own.
        chunk.samples.assign(frames * channels_, 0.0f);
        if (data) std::memcpy(chunk.samples.data(), data, frames * frameBytes);
        receivedFrames_ += frames;
        pa_stream_drop(stream);
        if (frames == 0) continue;
        if (static_cast<double>(heldFrames_ + frames) > kMaxQueuedSeconds * rate_) {
            reanchor_ = true;  // nobody takes the audio: this is dropped and the clock broken
            continue;
        }
        chunk.timing.reanchor = std::exchange(reanchor_, false);
        heldFrames_ += frames;
        held_.push_back(std::move(chunk));
    }
    for (auto& chunk : held_) {
        auto& timing = chunk.timing;
        if (timing.arrived != 0) continue;
        timing.arrived = now;
        timing.arrivalStart = now - static_cast<double>(receivedFrames_ - timing.firstFrame) / rate_;
    }
    if (held_.empty()) return;
    if (awaitingTiming_) {
        // A new stream's (or a broken one's) timing is as old as the stream: ask for the server's
        // timing as of now, and hold the audio until it comes.
        if (timingAsked_) return;
        if (pa_operation* operation = pa_stream_update_timing_info(stream, onStreamTiming, link_)) {
            pa_operation_unref(operation);
            timingAsked_ = true;
            return;
        }
    }
    handOver(stream);
}

void PulseEngine::timingUpdated(pa_stream* stream) {
    awaitingTiming_ = timingAsked_ = false;
    handOver(stream);
}

void PulseEngine::handOver(pa_stream* stream) {
    if (held_.empty()) return;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
        // The next frame to be read was taken (or, from a monitor, will be played) `latency` from now.
        const double next = hostSecondsNow() - (negative ? -1.0 : 1.0) * static_cast<double>(latency) * 1e-6;
        for (auto& chunk : held_)
            chunk.timing.startEstimate = next - static_cast<double>(receivedFrames_ - chunk.timing.firstFrame) / rate_;
    }
    {
        std::lock_guard guard(dataLock_);
        for (auto& chunk : held_) {
            const std::uint64_t frames = chunk.timing.frames;
            if (static_cast<double>(queuedFrames_ + frames) > kMaxQueuedSeconds * rate_) {
                reanchor_ = true;  // the tap is too slow: this audio is dropped and the clock broken
                continue;
            }
            if (std::exchange(reanchor_, false)) chunk.timing.reanchor = true;
            queuedFrames_ += frames;
            chunks_.push_back(std::move(chunk));
        }
    }
    held_.clear();
    heldFrames_ = 0;
    dataChanged_.notify_all();
}

void PulseEngine::spaceRequested(pa_stream* stream, std::size_t bytes) {
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(size / sizeof(float), 1 << 20));
    auto* samples = static_cast<float*>(data);
    std::fill_n(samples, frames, 0.0f);
    {
        std::lock_guard source(sourceLock_);
        if (source_) source_(samples, frames);
    }
    pa_stream_write(stream, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseEngine::deliverAll(std::stop_token stop, AudioFormat format) {
    const std::uint32_t channels = format.channelCount;
    std::vector<float> pending;  // interleaved frames not yet delivered
    std::uint64_t pendingFirst = 0;
    CountClock clock(format.sampleRate);
    while (!stop.stop_requested()) {
        std::deque<Chunk> taken;
        {
            std::unique_lock data(dataLock_);
            dataChanged_.wait(data, stop, [&] { return !chunks_.empty(); });
            if (stop.stop_requested()) return;
            taken.swap(chunks_);
            queuedFrames_ = 0;
        }
        for (auto& chunk : taken) {
            if (pending.empty()) pendingFirst = chunk.timing.firstFrame;
            const std::optional<double> before = clock.timeOf(pendingFirst);
            if (clock.take(chunk.timing)) {
                // What was gathered keeps the clock it was counted on.
                if (!pending.empty())
                    deliver(format, pending.data(), static_cast<std::uint32_t>(pending.size() / channels), before);
                pending.clear();
                pendingFirst = chunk.timing.firstFrame;
            }
            pending.insert(pending.end(), chunk.samples.begin(), chunk.samples.end());
            std::uint32_t frames = 4096;
            {
                std::lock_guard guard(lock_);
                frames = tapFrames_;
            }
            std::size_t offset = 0;
            while ((pending.size() - offset) / channels >= frames) {
                deliver(format, pending.data() + offset, frames, clock.timeOf(pendingFirst));
                offset += static_cast<std::size_t>(frames) * channels;
                pendingFirst += frames;
                if (stop.stop_requested()) return;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
        }
    }
}

void PulseEngine::deliver(const AudioFormat& format, const float* interleaved, std::uint32_t frames,
                          std::optional<double> firstFrameTime) {
    auto buffer = PcmBuffer::make(format, frames);
    if (!buffer) return;
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        float* out = buffer->floatChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i)
            out[i] = interleaved[static_cast<std::size_t>(i) * format.channelCount + c];
    }
    AudioTimeStamp when;
    if (firstFrameTime && *firstFrameTime > 0 && std::isfinite(*firstFrameTime)) {
        when.hostTimeValid = true;
        when.hostTime = static_cast<std::uint64_t>(std::llround(*firstFrameTime * 1e9));
    }
    std::lock_guard callback(callbackLock_);
    AudioTapBlock block;
    {
        std::lock_guard guard(lock_);
        block = tap_;
    }
    if (block) block(*buffer, when);
}

}  // namespace

std::shared_ptr<AudioBackend> makeSoundServerAudioBackend(const std::string& server, std::string* reason) {
    return PulseBackend::connect(server, reason);
}

}  // namespace platform

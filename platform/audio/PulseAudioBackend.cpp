// The sound-server backend over PulseAudio: the microphone is the default source, system audio the
// default sink's monitor (everything that plays, this process's own output included: there are no
// process objects to exclude), and microphone access is always granted.
#include "platform/audio/AudioCapture.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <thread>

namespace platform {
namespace {

// Device IDs: a base per direction plus twice the server's index; the first stream is the ID + 1.
constexpr AudioObjectID kOutputBase = 0x100000, kInputBase = 0x200000, kFirstObjectID = 1000;
constexpr OSStatus kNotRunning = static_cast<OSStatus>(fourCharCode("stop"));

struct ServerDevice {
    AudioObjectID id = 0;
    std::string name;
    pa_sample_spec sampleFormat{};
    std::uint32_t transport = 0;
    std::optional<std::uint32_t> terminal;
    std::optional<std::uint32_t> dataSource;
};

std::uint32_t transportOf(const pa_proplist* properties) {
    const char* bus = properties ? pa_proplist_gets(properties, PA_PROP_DEVICE_BUS) : nullptr;
    const std::string value = bus ? bus : "";
    if (value == "bluetooth") return fourCharCode("blue");
    if (value == "pci" || value == "platform") return fourCharCode("bltn");
    if (value == "usb") return fourCharCode("usb ");
    return fourCharCode("virt");
}

class PulseBackend;

class PulseEngine final : public AudioEngine {
public:
    PulseEngine(PulseBackend& backend, int number) : backend_(backend), number_(number) {}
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
        std::lock_guard guard(lock_);
        sourceRate_ = sampleRate;
        source_ = std::move(render);
    }
    void start() override;
    void stop() override;
    bool isRunning() override {
        std::lock_guard guard(lock_);
        return running_;
    }
    bool readsSystemAudio();

private:
    AudioFormat format();
    void capture(std::stop_token stop, pa_simple* stream, AudioFormat format);
    void play(std::stop_token stop, pa_simple* stream);

    PulseBackend& backend_;
    const int number_;
    std::mutex lock_;
    std::mutex callbackLock_;
    AudioObjectID device_ = 0;
    AudioTapBlock tap_;
    std::uint32_t tapFrames_ = 4096;
    AudioSourceRender source_;
    double sourceRate_ = 44100;
    bool running_ = false;
    std::jthread worker_;
};

class PulseBackend final : public AudioBackend {
public:
    static std::shared_ptr<PulseBackend> connect() {
        auto backend = std::shared_ptr<PulseBackend>(new PulseBackend());
        return backend->context_ ? backend : nullptr;
    }

    ~PulseBackend() override {
        // The notifier may be querying the server: it ends before the connection goes.
        notifier_.request_stop();
        wake_.notify_all();
        if (notifier_.joinable()) notifier_.join();
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    void record(std::string line) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(line));
    }
    std::vector<std::string> calls() const override {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::optional<ServerDevice> defaultDevice(bool output) {
        // Each call waits on its own records: the wait releases the mainloop to other callers.
        Query<std::string> name{loop_, output};
        Query<std::optional<ServerDevice>> device{loop_, output};
        pa_threaded_mainloop_lock(loop_);
        waitFor(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* query = static_cast<Query<std::string>*>(user);
                if (info) {
                    const char* n = query->output ? info->default_sink_name : info->default_source_name;
                    query->value = n ? n : "";
                }
                pa_threaded_mainloop_signal(query->loop, 0);
            },
            &name));
        if (!name.value.empty()) {
            if (output)
                waitFor(pa_context_get_sink_info_by_name(context_, name.value.c_str(), sinkInfo, &device));
            else
                waitFor(pa_context_get_source_info_by_name(context_, name.value.c_str(), sourceInfo, &device));
        }
        pa_threaded_mainloop_unlock(loop_);
        return device.value;
    }

    std::optional<ServerDevice> deviceByID(AudioObjectID id) {
        for (const bool output : {true, false})
            if (auto device = defaultDevice(output); device && device->id == id) return device;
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

    std::unique_ptr<AudioEngine> makeEngine() override {
        std::lock_guard guard(lock_);
        return std::make_unique<PulseEngine>(*this, ++engineCount_);
    }

    void setConfigurationChangeHandler(AudioEngine& engine, std::function<void()> handler) override {
        auto* e = static_cast<PulseEngine*>(&engine);
        // Read before taking the lock: the server's answers arrive on a thread that takes it too.
        const std::string now = handler ? signature(e->readsSystemAudio()) : std::string();
        std::lock_guard guard(lock_);
        if (handler)
            handlers_[e] = {std::move(handler), now};
        else
            handlers_.erase(e);
    }

    void forget(PulseEngine* engine) {
        std::unique_lock guard(lock_);
        handlers_.erase(engine);
        std::erase(pending_, engine);
        if (std::this_thread::get_id() != notifier_.get_id()) idle_.wait(guard, [&] { return notifying_ != engine; });
    }

    MicrophoneAuthorisation microphoneAuthorisation() override { return MicrophoneAuthorisation::authorised; }
    bool requestMicrophoneAccess() override { return true; }

private:
    template <class T>
    struct Query {
        pa_threaded_mainloop* loop = nullptr;
        bool output = true;
        T value{};
    };

    PulseBackend() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "AudioTapCLI");
        if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            release();
            return;
        }
        pa_context_set_state_callback(
            context_,
            [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            loop_);
        pa_threaded_mainloop_lock(loop_);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_unlock(loop_);
            release();
            return;
        }
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                pa_threaded_mainloop_unlock(loop_);
                pa_threaded_mainloop_stop(loop_);
                release();
                return;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
                static_cast<PulseBackend*>(self)->serverChanged();
            },
            this);
        pa_operation* subscribed = pa_context_subscribe(
            context_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr);
        if (subscribed) pa_operation_unref(subscribed);
        pa_threaded_mainloop_unlock(loop_);
        notifier_ = std::jthread([this](std::stop_token stop) { notify(stop); });
    }

    void release() {
        if (context_) pa_context_unref(context_);
        context_ = nullptr;
        if (loop_) pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // With the mainloop locked.
    void waitFor(pa_operation* operation) {
        if (!operation) return;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(operation);
    }

    template <class Info>
    static void fill(Query<std::optional<ServerDevice>>& query, const Info* info, AudioObjectID base, bool output) {
        ServerDevice device;
        device.id = base + 2 * info->index;
        device.name = info->name ? info->name : "";
        device.sampleFormat = info->sample_spec;
        device.transport = transportOf(info->proplist);
        if (info->active_port) {
            switch (info->active_port->type) {
                case PA_DEVICE_PORT_TYPE_SPEAKER:
                    device.terminal = fourCharCode("spkr");
                    device.dataSource = fourCharCode("ispk");
                    break;
                case PA_DEVICE_PORT_TYPE_HEADPHONES:
                    device.terminal = fourCharCode("hdph");
                    device.dataSource = fourCharCode("hdpn");
                    break;
                case PA_DEVICE_PORT_TYPE_HEADSET: device.terminal = 0x402; break;
                case PA_DEVICE_PORT_TYPE_MIC:
                    if (!output) {
                        device.terminal = fourCharCode("mic ");
                        device.dataSource = fourCharCode("imic");
                    }
                    break;
                default: break;
            }
        }
        query.value = device;
    }

    static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto& query = *static_cast<Query<std::optional<ServerDevice>>*>(user);
        if (eol == 0 && info) fill(query, info, kOutputBase, true);
        pa_threaded_mainloop_signal(query.loop, 0);
    }

    static void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
        auto& query = *static_cast<Query<std::optional<ServerDevice>>*>(user);
        if (eol == 0 && info) fill(query, info, kInputBase, false);
        pa_threaded_mainloop_signal(query.loop, 0);
    }

    // On the mainloop thread: defaults and formats are read again on the notifier thread.
    void serverChanged() {
        std::lock_guard guard(lock_);
        recheck_ = true;
        wake_.notify_all();
    }

    std::string signature(bool output) {
        const auto device = defaultDevice(output);
        return device ? device->name + "/" + std::to_string(device->sampleFormat.rate) + "/" +
                            std::to_string(device->sampleFormat.channels)
                      : "";
    }

    void notify(std::stop_token stop) {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, stop, [&] { return recheck_; });
            if (stop.stop_requested()) return;
            recheck_ = false;
            guard.unlock();
            const std::string sink = signature(true), source = signature(false);
            guard.lock();
            std::vector<PulseEngine*> changed;
            for (auto& [engine, entry] : handlers_) {
                AudioObjectID device = 0;
                engine->currentDevice(device);  // the engine's own lock; this one is held
                const std::string& now = aggregates_.contains(device) ? sink : source;
                if (now != entry.second) {
                    entry.second = now;
                    changed.push_back(engine);
                }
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

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    AudioObjectID nextObject_ = kFirstObjectID;
    std::map<AudioObjectID, TapDescription> taps_;
    std::map<AudioObjectID, AggregateDeviceDescription> aggregates_;
    std::map<PulseEngine*, std::pair<std::function<void()>, std::string>> handlers_;
    std::deque<PulseEngine*> pending_;
    PulseEngine* notifying_ = nullptr;
    bool recheck_ = false;
    int engineCount_ = 0;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::jthread notifier_;
};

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

AudioFormat PulseEngine::format() {
    const auto device = backend_.defaultDevice(readsSystemAudio());
    const double rate = device && device->sampleFormat.rate > 0 ? device->sampleFormat.rate : 48000;
    const std::uint32_t channels = device && device->sampleFormat.channels > 0 ? device->sampleFormat.channels : 1;
    return *AudioFormat::make(CommonFormat::pcmFloat32, rate, channels, false);
}

void PulseEngine::start() {
    if (isRunning()) return;
    bool tone = false;
    {
        std::lock_guard guard(lock_);
        tone = static_cast<bool>(source_);
    }
    int error = 0;
    if (tone) {
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 44100, 1};
        {
            std::lock_guard guard(lock_);
            sampleFormat.rate = static_cast<std::uint32_t>(std::clamp(sourceRate_, 8000.0, 192000.0));
        }
        // A short target keeps the tone's latency near 100 ms (the server's default holds 2 s).
        const std::uint32_t none = static_cast<std::uint32_t>(-1);
        const pa_buffer_attr attributes{none, sampleFormat.rate / 10 * 4, none, none, none};
        pa_simple* stream = pa_simple_new(nullptr, "AudioTapCLI", PA_STREAM_PLAYBACK, nullptr, "tone", &sampleFormat,
                                          nullptr, &attributes, &error);
        if (!stream) throw AudioEngineError(std::string("Could not start playback: ") + pa_strerror(error));
        std::lock_guard guard(lock_);
        running_ = true;
        worker_ = std::jthread([this, stream](std::stop_token stop) { play(stop, stream); });
        return;
    }
    const bool system = readsSystemAudio();
    const AudioFormat format = this->format();
    std::string device;
    if (system) {
        const auto sink = backend_.defaultDevice(true);
        if (!sink) throw AudioEngineError("No default output device to monitor");
        device = sink->name + ".monitor";
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                                      static_cast<std::uint8_t>(format.channelCount)};
    std::uint32_t frames = 4096;
    {
        std::lock_guard guard(lock_);
        frames = tapFrames_;
    }
    // Fragments of one tap buffer: the server's default delivers only every 2 s.
    const std::uint32_t none = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr attributes{none, none, none, none, frames * format.channelCount * 4};
    pa_simple* stream =
        pa_simple_new(nullptr, "AudioTapCLI", PA_STREAM_RECORD, device.empty() ? nullptr : device.c_str(),
                      system ? "system audio" : "microphone", &sampleFormat, nullptr, &attributes, &error);
    if (!stream) throw AudioEngineError(std::string("Could not start capture: ") + pa_strerror(error));
    std::lock_guard guard(lock_);
    running_ = true;
    worker_ = std::jthread([this, stream, format](std::stop_token stop) { capture(stop, stream, format); });
}

void PulseEngine::stop() {
    std::jthread worker;
    {
        std::lock_guard guard(lock_);
        running_ = false;
        worker = std::move(worker_);
    }
    if (!worker.joinable()) return;
    worker.request_stop();
    if (worker.get_id() == std::this_thread::get_id()) {
        std::lock_guard guard(lock_);
        worker_ = std::move(worker);  // stopped from its own tap: joined later
    } else {
        worker.join();
    }
}

void PulseEngine::capture(std::stop_token stop, pa_simple* stream, AudioFormat format) {
    std::vector<float> interleaved;
    while (!stop.stop_requested()) {
        std::uint32_t frames = 4096;
        {
            std::lock_guard guard(lock_);
            frames = tapFrames_;
        }
        interleaved.resize(static_cast<std::size_t>(frames) * format.channelCount);
        int error = 0;
        if (pa_simple_read(stream, interleaved.data(), interleaved.size() * sizeof(float), &error) < 0) break;
        const pa_usec_t latency = pa_simple_get_latency(stream, &error);
        const auto end = hostTimeNow();
        const std::uint64_t back = static_cast<std::uint64_t>(static_cast<double>(frames) / format.sampleRate * 1e9) +
                                   static_cast<std::uint64_t>(latency) * 1000;
        auto buffer = PcmBuffer::make(format, frames);
        if (!buffer) break;
        buffer->setFrameLength(frames);
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            float* out = buffer->floatChannelData(c);
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] = interleaved[static_cast<std::size_t>(i) * format.channelCount + c];
        }
        const AudioTimeStamp when{end > back, end > back ? end - back : 0};
        std::lock_guard callback(callbackLock_);
        AudioTapBlock block;
        {
            std::lock_guard guard(lock_);
            block = tap_;
        }
        if (block) block(*buffer, when);
    }
    pa_simple_free(stream);
}

void PulseEngine::play(std::stop_token stop, pa_simple* stream) {
    std::vector<float> samples(1024);
    while (!stop.stop_requested()) {
        {
            std::lock_guard guard(lock_);
            if (source_) source_(samples.data(), static_cast<std::uint32_t>(samples.size()));
        }
        int error = 0;
        if (pa_simple_write(stream, samples.data(), samples.size() * sizeof(float), &error) < 0) break;
    }
    pa_simple_free(stream);
}

}  // namespace

std::shared_ptr<AudioBackend> makeSoundServerAudioBackend() { return PulseBackend::connect(); }

}  // namespace platform

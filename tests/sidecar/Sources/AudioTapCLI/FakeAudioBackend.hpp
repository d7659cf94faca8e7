/*
 * Stands in for the platform's audio layer: it hands out numbered engines and object ids, answers
 * property queries from a small script, and logs calls as text lines a test can compare. The
 * backend owns none of its engines; it keeps raw pointers that an engine's destructor takes out
 * again through `forget`. Whether an engine counts as microphone or system audio follows from the
 * device set on it, so that device has to be set before the start. One non-recursive mutex guards
 * the script, the log and the engine state, and callbacks into the capture code run with it
 * released.
 */
#pragma once
// A capture backend driven by the test: its engines deliver only the buffers the test pushes (on the
// test's thread), configuration changes come when the test asks, failures are scripted, and every
// call is recorded in the scenario backend's words.
#include "platform/audio/AudioCapture.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sidecartest {

class FakeAudioBackend final : public platform::AudioBackend {
public:
    enum class Kind { mic, system };

    // Set before the capture starts (or under `configure` while it runs).
    struct Script {
        platform::MicrophoneAuthorisation authorisation = platform::MicrophoneAuthorisation::authorised;
        // Returned by `requestMicrophoneAccess`. It does not alter `authorisation`, so a test that
        // wants the two to agree sets both.
        bool answer = true;
        platform::OSStatus tapStatus = 0;
        // When false, asking for a live tap's UID still succeeds but yields no string, which is a
        // different case from an error status.
        bool tapUID = true;
        // Start attempts, counted from 1 per kind, that throw.
        std::set<int> failingSystemStarts, failingMicStarts;
        // Returned after the object has already left the fake's sets, so a failing status does not
        // keep it alive.
        platform::OSStatus destroyAggregateStatus = 0, destroyTapStatus = 0;
        double systemRate = 48000, micRate = 48000;
    };

    // Runs the change with the lock held, so the callback may touch only the script; calling the
    // backend from it would lock the same mutex twice.
    void configure(const std::function<void(Script&)>& change) {
        std::lock_guard guard(lock_);
        change(script_);
    }

    std::vector<std::string> calls() const override {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // The calls recorded from index `from` on.
    std::vector<std::string> callsFrom(std::size_t from) const {
        std::lock_guard guard(lock_);
        // An index past the end is clamped and yields an empty list: with 3 calls recorded, a
        // `from` of 5 becomes 3.
        return {calls_.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls_.size())), calls_.end()};
    }
    std::size_t callCount() const {
        std::lock_guard guard(lock_);
        return calls_.size();
    }

    // Hands the samples (each channel) to the tap of the newest running engine of that kind; false
    // when there is none or it has no tap.
    bool push(Kind kind, const std::vector<float>& samples) {
        Engine* engine = nullptr;
        {
            // The lock covers just the search. `format` takes it again and the tap may call back
            // into the backend, so delivering inside this block would deadlock.
            std::lock_guard guard(lock_);
            // Engines are appended as they are made, so the reverse walk meets the newest first; a
            // stopped one is passed over for an older one still running.
            for (auto it = engines_.rbegin(); it != engines_.rend(); ++it)
                if (kindLocked(**it) == kind && (*it)->running) {
                    engine = *it;
                    break;
                }
            if (!engine) return false;
        }
        // The buffer gets the rate the script holds now, not the one in force when the tap was
        // installed.
        return engine->deliver(format(kind), samples);
    }
    bool push(Kind kind, std::uint32_t frames, float value) { return push(kind, std::vector<float>(frames, value)); }

    // Stops the newest engine of that kind as a device change would (at a new rate, if given) and
    // calls its configuration-change handler. False when it has none.
    bool changeConfiguration(Kind kind, std::optional<double> rate = std::nullopt) {
        // Copied out under the lock and called after its release, since a handler that stops
        // engines or queries formats locks again.
        std::function<void()> handler;
        {
            std::lock_guard guard(lock_);
            // The rate changes even when no engine of the kind exists, and before the handler
            // runs, so a handler that asks for the format sees the new rate.
            if (rate) (kind == Kind::system ? script_.systemRate : script_.micRate) = *rate;
            // Only the newest engine of the kind is considered, running or not; unlike in `push`,
            // the search does not go on to an older one.
            for (auto it = engines_.rbegin(); it != engines_.rend(); ++it) {
                if (kindLocked(**it) != kind) continue;
                (*it)->running = false;
                calls_.push_back("engine " + std::to_string((*it)->number) + " configurationChange");
                if (const auto found = handlers_.find(*it); found != handlers_.end()) handler = found->second;
                break;
            }
        }
        if (!handler) return false;
        handler();
        return true;
    }

    // Every handler ever set, in order (to call one that was removed since).
    std::vector<std::function<void()>> handlersEverSet() const {
        std::lock_guard guard(lock_);
        return everSet_;
    }
    // Engines that have a handler now. Removing a handler or destroying its engine lowers the
    // count, so zero after teardown shows that none was left behind.
    std::size_t handlerCount() const {
        std::lock_guard guard(lock_);
        return handlers_.size();
    }
    int runningEngines() const {
        std::lock_guard guard(lock_);
        return static_cast<int>(std::count_if(engines_.begin(), engines_.end(), [](Engine* e) { return e->running; }));
    }

    bool hasProperty(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address) override {
        record("hasProperty " + std::to_string(object));
        return object == platform::kAudioObjectSystemObject &&
               address.selector == platform::kAudioHardwarePropertyTranslatePIDToProcessObject;
    }
    platform::OSStatus propertyDataSize(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress&,
                                        std::uint32_t& size) override {
        record("propertyDataSize " + std::to_string(object));
        size = 0;
        return platform::kAudioHardwareUnknownPropertyError;
    }
    // Each process id translates to object 100, whatever qualifier came with the query; other
    // queries give 0 and an error.
    platform::OSStatus propertyUInt32(platform::AudioObjectID object,
                                      const platform::AudioObjectPropertyAddress& address, std::optional<std::uint32_t>,
                                      std::uint32_t& value) override {
        record("propertyUInt32 " + std::to_string(object));
        value = 0;
        if (object != platform::kAudioObjectSystemObject ||
            address.selector != platform::kAudioHardwarePropertyTranslatePIDToProcessObject)
            return platform::kAudioHardwareUnknownPropertyError;
        value = 100;
        return 0;
    }
    platform::OSStatus propertyObjectList(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress&,
                                          std::vector<platform::AudioObjectID>& value) override {
        record("propertyObjectList " + std::to_string(object));
        value.clear();
        return platform::kAudioHardwareUnknownPropertyError;
    }
    platform::OSStatus propertyString(platform::AudioObjectID object,
                                      const platform::AudioObjectPropertyAddress& address,
                                      std::optional<std::string>& value) override {
        // `record` locks by itself and must finish before the guard below is taken; the tap and
        // device methods keep the same order.
        record("propertyString " + std::to_string(object));
        std::lock_guard guard(lock_);
        value.reset();
        // Only live ids answer: after `destroyProcessTap` the same query ends in the bad-object
        // error. A tap made first has id 1000 and the UID `tap-1000`.
        if (address.selector == platform::kAudioTapPropertyUID && taps_.contains(object)) {
            if (script_.tapUID) value = "tap-" + std::to_string(object);
            return 0;
        }
        if (address.selector == platform::kAudioObjectPropertyName && aggregates_.contains(object)) {
            value = "TanduCapture";
            return 0;
        }
        return platform::kAudioHardwareBadObjectError;
    }

    platform::OSStatus createProcessTap(const platform::TapDescription& description,
                                        platform::AudioObjectID& tap) override {
        record("createProcessTap " + description.name);
        std::lock_guard guard(lock_);
        // Cleared first so that a scripted failure hands out no id; it uses up none from the
        // counter either.
        tap = 0;
        if (script_.tapStatus != 0) return script_.tapStatus;
        tap = nextObject_++;
        taps_.insert(tap);
        return 0;
    }
    platform::OSStatus destroyProcessTap(platform::AudioObjectID tap) override {
        record("destroyProcessTap " + std::to_string(tap));
        std::lock_guard guard(lock_);
        taps_.erase(tap);
        return script_.destroyTapStatus;
    }
    platform::OSStatus createAggregateDevice(const platform::AggregateDeviceDescription& description,
                                             platform::AudioObjectID& device) override {
        record("createAggregateDevice " + description.name);
        std::lock_guard guard(lock_);
        // Taps and aggregates draw from one counter, so an id is in one set at most: a first tap
        // gets 1000 and the aggregate after it 1001.
        device = nextObject_++;
        aggregates_.insert(device);
        return 0;
    }
    platform::OSStatus destroyAggregateDevice(platform::AudioObjectID device) override {
        record("destroyAggregateDevice " + std::to_string(device));
        std::lock_guard guard(lock_);
        // From here on an engine still set to this device counts as a microphone engine, because
        // its kind is looked up in this set.
        aggregates_.erase(device);
        return script_.destroyAggregateStatus;
    }

    // Ownership goes to the caller; the raw pointer kept here is valid until the engine's
    // destructor calls `forget`. The log line is pushed directly because `record` would take the
    // held lock again.
    std::unique_ptr<platform::AudioEngine> makeEngine() override {
        std::lock_guard guard(lock_);
        auto engine = std::make_unique<Engine>(*this, ++engineCount_);
        engines_.push_back(engine.get());
        calls_.push_back("makeEngine " + std::to_string(engine->number));
        return engine;
    }
    void setConfigurationChangeHandler(platform::AudioEngine& engine, std::function<void()> handler) override {
        // The downcast needs an engine made by `makeEngine`; nothing checks this.
        auto& e = static_cast<Engine&>(engine);
        std::lock_guard guard(lock_);
        calls_.push_back("setConfigurationChangeHandler " + std::to_string(e.number) + (handler ? "" : " none"));
        // An empty function means removal and is not added to `everSet_`.
        if (!handler) {
            handlers_.erase(&e);
            return;
        }
        everSet_.push_back(handler);
        handlers_[&e] = std::move(handler);
    }

    platform::MicrophoneAuthorisation microphoneAuthorisation() override {
        record("microphoneAuthorisation");
        std::lock_guard guard(lock_);
        return script_.authorisation;
    }
    bool requestMicrophoneAccess() override {
        record("requestMicrophoneAccess");
        std::lock_guard guard(lock_);
        return script_.answer;
    }

private:
    // An engine without an audio thread: `push` calls `deliver`, which runs the installed block.
    // Its device and running flag lie under the backend's lock, its tap under its own.
    class Engine final : public platform::AudioEngine {
    public:
        Engine(FakeAudioBackend& backend, int number) : backend_(backend), number(number) {}
        // Unregisters the raw pointer, so the backend has to outlive its engines, and no engine
        // may be destroyed while the backend's lock is held.
        ~Engine() override { backend_.forget(this); }

        bool hasInputAudioUnit() override {
            backend_.record(name() + " inputAudioUnit");
            return true;
        }
        platform::OSStatus setCurrentDevice(platform::AudioObjectID to) override {
            backend_.record(name() + " setCurrentDevice " + std::to_string(to));
            std::lock_guard guard(backend_.lock_);
            device = to;
            return 0;
        }
        // Leaves no line in the log, like `isRunning` and the format queries, so a test's expected
        // calls do not depend on how often the capture asks.
        platform::OSStatus currentDevice(platform::AudioObjectID& current) override {
            std::lock_guard guard(backend_.lock_);
            current = device;
            return 0;
        }
        // Both formats follow the current device: mono at the microphone rate until an aggregate
        // is set, then two channels at the system rate.
        platform::AudioFormat inputNodeOutputFormat() override { return backend_.format(backend_.kind(*this)); }
        platform::AudioFormat inputNodeInputFormat() override { return backend_.format(backend_.kind(*this)); }
        void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::AudioFormat& format,
                        platform::AudioTapBlock block) override {
            backend_.record(name() + " installTap " + std::to_string(bus) + " " + std::to_string(bufferSize) + " " +
                            format.description());
            std::lock_guard guard(callbackLock_);
            tap_ = std::move(block);
        }
        void removeTap(std::uint32_t bus) override {
            backend_.record(name() + " removeTap " + std::to_string(bus));
            std::lock_guard guard(callbackLock_);
            tap_ = nullptr;
        }
        void attachSourceNode(double, platform::AudioSourceRender) override {
            backend_.record(name() + " attachSourceNode");
        }
        void start() override {
            // Logged before the outcome is known, so a refused start appears in the calls too.
            backend_.record(name() + " start");
            std::lock_guard guard(backend_.lock_);
            const bool system = backend_.kindLocked(*this) == Kind::system;
            // Attempts count per kind over all engines of the backend, failed ones included: with
            // `failingMicStarts` {1}, the first microphone start throws and the second succeeds,
            // on the same engine or a new one.
            const int attempt = ++(system ? backend_.systemStarts_ : backend_.micStarts_);
            const auto& failing = system ? backend_.script_.failingSystemStarts : backend_.script_.failingMicStarts;
            if (failing.contains(attempt))
                throw platform::AudioEngineError(std::string(system ? "system" : "mic") + " engine start " +
                                                 std::to_string(attempt) + " refused");
            running = true;
        }
        void stop() override {
            backend_.record(name() + " stop");
            std::lock_guard guard(backend_.lock_);
            running = false;
        }
        bool isRunning() override {
            std::lock_guard guard(backend_.lock_);
            return running;
        }

        // Copies the same samples into each channel, so a system buffer carries two equal
        // channels.
        bool deliver(const platform::AudioFormat& format, const std::vector<float>& samples) {
            const auto frames = static_cast<std::uint32_t>(samples.size());
            auto buffer = platform::PcmBuffer::make(format, frames);
            buffer->setFrameLength(frames);
            for (std::uint32_t c = 0; c < format.channelCount; ++c)
                std::copy(samples.begin(), samples.end(), buffer->floatChannelData(c));
            // The block runs under this lock, so it must not install or remove a tap on the same
            // engine: the mutex is not recursive.
            std::lock_guard guard(callbackLock_);
            if (!tap_) return false;
            tap_(*buffer, platform::AudioTimeStamp{});
            return true;
        }

        std::string name() const { return "engine " + std::to_string(number); }

        FakeAudioBackend& backend_;
        const int number;
        // Guarded by the backend's lock.
        platform::AudioObjectID device = 0;
        bool running = false;

    private:
        std::mutex callbackLock_;  // held while the tap runs, so that removeTap waits for it
        platform::AudioTapBlock tap_;
    };

    // Takes the lock itself; code that already holds it pushes to `calls_` directly.
    void record(std::string line) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(line));
    }
    void forget(Engine* engine) {
        std::lock_guard guard(lock_);
        std::erase(engines_, engine);
        handlers_.erase(engine);
    }
    // Needs the lock held. Device 0, which a new engine has, is no aggregate and therefore means
    // microphone.
    Kind kindLocked(const Engine& engine) const {
        return aggregates_.contains(engine.device) ? Kind::system : Kind::mic;
    }
    Kind kind(const Engine& engine) const {
        std::lock_guard guard(lock_);
        return kindLocked(engine);
    }
    platform::AudioFormat format(Kind kind) const {
        std::lock_guard guard(lock_);
        return *platform::AudioFormat::make(platform::CommonFormat::pcmFloat32,
                                            kind == Kind::system ? script_.systemRate : script_.micRate,
                                            kind == Kind::system ? 2 : 1, false);
    }

    mutable std::mutex lock_;
    Script script_;
    std::vector<std::string> calls_;
    platform::AudioObjectID nextObject_ = 1000;
    std::set<platform::AudioObjectID> taps_, aggregates_;
    // Not owned, and kept in order of creation, which the searches for the newest engine rely on.
    std::vector<Engine*> engines_;
    std::map<Engine*, std::function<void()>> handlers_;
    std::vector<std::function<void()>> everSet_;
    int engineCount_ = 0, systemStarts_ = 0, micStarts_ = 0;
};

}  // namespace sidecartest

/*
 * Builds the system-audio and microphone engines and the tap blocks that pass each buffer to level
 * statistics, recogniser feeds, the echo path and the bleed keeper. System audio comes from a
 * process tap wrapped in an aggregate device, which is then made the input of an engine; tap and
 * device are released together, device first. `EchoFeed` sends both streams through one serial
 * queue, so the canceller is fed by one handler and the microphone leaves in order, cleaned or
 * raw. `DeliveryWatch` keeps the last arrival of each source and logs when one falls silent or
 * comes back.
 */
#include "sidecar/Sources/AudioTapCLI/CaptureEngines.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "platform/host/Random.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/BleedGateKeeper.hpp"
#include "sidecar/Sources/AudioTapCLI/WavCapture.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

namespace tandu {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::OSStatus;

namespace {

void log(const CaptureServices& services, const std::string& line) {
    if (services.log) services.log(line);
}

// The `granted` key appears only when an answer is passed, so requests and plain denials are sent
// without it.
void emitPermission(const CaptureServices& services, const char* name, const std::string& permission,
                    std::optional<bool> granted = std::nullopt) {
    if (!services.sink) return;
    Event event = namedEvent(name);
    event["permission"] = permission;
    if (granted) event["granted"] = *granted;
    services.sink->emit(event);
}

// A stamp older than this when its buffer arrives is not believed: no queue holds audio that long.
constexpr double kMaxStampAgeSeconds = 60;

// 4800 frames at 48 kHz make 0.1 s. The rate must not be zero.
double bufferSeconds(const platform::PcmBuffer& buffer) {
    return static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
}

}  // namespace

std::string SystemTapErrorCases::describe(const Payload& payload) {
    if (const auto* refused = std::get_if<TapCreationRefused>(&payload))
        return "AudioHardwareCreateProcessTap failed (" + std::to_string(refused->status) + ")";
    // A case added to the payload needs its own branch above, since `std::get` throws for anything
    // but `SetupFailed`.
    return std::get<SetupFailed>(payload).message;
}

// The process ID goes in as the qualifier and the audio object comes back. Object 0 means that
// there is none, even when the status reports success.
std::optional<AudioObjectID> currentProcessAudioObjectID(const CaptureServices& services) {
    std::uint32_t object = 0;
    const OSStatus status = services.backend->propertyUInt32(
        platform::kAudioObjectSystemObject, {platform::kAudioHardwarePropertyTranslatePIDToProcessObject},
        services.processID, object);
    if (status != 0 || object == 0) return std::nullopt;
    return object;
}

std::optional<std::string> tapUID(const CaptureServices& services, AudioObjectID tap) {
    std::optional<std::string> uid;
    if (services.backend->propertyString(tap, {platform::kAudioTapPropertyUID}, uid) != 0) return std::nullopt;
    return uid;
}

// Serves log lines, so a failed lookup gives a placeholder instead of an error.
std::string deviceName(const CaptureServices& services, AudioObjectID device) {
    std::optional<std::string> name;
    if (services.backend->propertyString(device, {platform::kAudioObjectPropertyName}, name) != 0 || !name)
        return "<unknown>";
    return *name;
}

// Works in steps: tap, its UID, aggregate device, engine. The caller receives handles only on
// success, so each failing step destroys what the earlier ones created before it throws.
SystemEngineHandles createSystemAudioTapEngine(const CaptureServices& services, const std::string& name,
                                               const std::vector<AudioObjectID>& excludeProcesses) {
    auto& backend = *services.backend;
    AudioObjectID tap = 0;
    const platform::TapDescription description{name, platform::uuidString(), excludeProcesses};
    if (const OSStatus status = backend.createProcessTap(description, tap); status != 0)
        throw SystemTapError(SystemTapError::TapCreationRefused{status});

    // The aggregate device refers to the tap by this UID and not by its object ID, so it has to be
    // read before the device is described.
    const auto uid = tapUID(services, tap);
    if (!uid) {
        backend.destroyProcessTap(tap);
        throw SystemTapError(
            SystemTapError::SetupFailed{"Could not read kAudioTapPropertyUID from tap object " + std::to_string(tap)});
    }
    AudioObjectID device = 0;
    const platform::AggregateDeviceDescription aggregate{name, platform::uuidString(), true, {*uid}, false};
    if (const OSStatus status = backend.createAggregateDevice(aggregate, device); status != 0) {
        backend.destroyProcessTap(tap);
        throw SystemTapError(
            SystemTapError::SetupFailed{"AudioHardwareCreateAggregateDevice failed (" + std::to_string(status) + ")"});
    }
    log(services, "[sidecar] " + name + " aggregate device: " + std::to_string(device) + " \"" +
                      deviceName(services, device) + "\"");

    std::shared_ptr<platform::AudioEngine> engine = backend.makeEngine();
    std::optional<std::string> message;
    if (!engine->hasInputAudioUnit()) {
        message = "Could not get input node AudioUnit";
    } else if (const OSStatus status = engine->setCurrentDevice(device); status != 0) {
        message = "Failed to set engine input to aggregate device (" + std::to_string(status) + ")";
    } else {
        // A zero status from `setCurrentDevice` is not taken as proof: the device is read back and
        // compared. A failed read counts as device 0 and so ends in the same error.
        AudioObjectID current = 0;
        if (engine->currentDevice(current) != 0) current = 0;
        if (current != device)
            message = "Engine did not retarget to the aggregate device (on " + std::to_string(current) + ", expected " +
                      std::to_string(device) + ")";
    }
    // The three engine checks share this cleanup. The device goes before the tap it was built on,
    // as in `destroySystemTap`.
    if (message) {
        backend.destroyAggregateDevice(device);
        backend.destroyProcessTap(tap);
        throw SystemTapError(SystemTapError::SetupFailed{*message});
    }
    return {std::move(engine), tap, device};
}

// A failure is logged and does not stop the second step, so the tap is still destroyed when the
// device could not be.
void destroySystemTap(const CaptureServices& services, const SystemEngineHandles& handles) {
    if (const OSStatus status = services.backend->destroyAggregateDevice(handles.aggregateDeviceID); status != 0)
        log(services, "[sidecar] AudioHardwareDestroyAggregateDevice failed (" + std::to_string(status) + ")");
    if (const OSStatus status = services.backend->destroyProcessTap(handles.tapObjectID); status != 0)
        log(services, "[sidecar] AudioHardwareDestroyProcessTap failed (" + std::to_string(status) + ")");
}

AudioStreamStats::AudioStreamStats(const CaptureServices& services, std::string label, std::string source,
                                   std::optional<double> startReference, std::shared_ptr<RmsHistory> rmsHistory,
                                   std::optional<RmsHistory::Source> rmsSource)
    : services_(services),
      label_(std::move(label)),
      source_(std::move(source)),
      startReference_(startReference),
      rmsHistory_(std::move(rmsHistory)),
      rmsSource_(rmsSource) {}

// Measures one buffer and files its level under the time the sound was captured, not the time it
// arrived. Only the first channel is measured.
void AudioStreamStats::observe(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when) {
    // Stands ahead of the empty-buffer test, so the capture is handed empty buffers as well.
    if (services_.wavCapture) services_.wavCapture->record(buffer, source_);
    const float* samples = buffer.floatChannelData(0);
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0 || samples == nullptr) return;
    float sum = 0;
    for (std::uint32_t i = 0; i < frames; ++i) sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / static_cast<float>(frames));
    const double now = services_.absoluteTime ? services_.absoluteTime() : 0;
    double at = now;
    if (when.hostTimeValid) {
        // The stamp is on the host clock and the history on the absolute clock, so only the age is
        // carried across: with `now` at 1000.00 and an age of 0.25 s, the level is filed at
        // 999.75. An age below zero or above the limit leaves the arrival time in place.
        const double age =
            platform::secondsForHostTime(platform::hostTimeNow()) - platform::secondsForHostTime(when.hostTime);
        if (age >= 0 && age <= kMaxStampAgeSeconds) at = now - age;
    }

    std::int64_t count = 0;
    float maxRms = 0;
    {
        // The values to be logged are copied under the lock, and logging happens after it is
        // released.
        std::lock_guard guard(lock_);
        count = bufCount_++;
        if (rms > maxRms_) maxRms_ = rms;
        maxRms = maxRms_;
    }
    // `count` is the number of buffers before this one, so the first buffer is logged and then
    // each one whose ordinal is a multiple of `logEveryN`. If that were 100, the logged ones would
    // be 1, 100, 200 and so on.
    if (count == 0 || (count + 1) % logEveryN == 0) {
        std::string gap;
        if (count == 0 && startReference_ && services_.absoluteTime) {
            const double ms = (services_.absoluteTime() - *startReference_) * 1000;
            // Truncated toward zero; a clock far off still gives a number.
            if (std::isfinite(ms) && std::abs(ms) < 9e15)
                gap = " startup_gap_ms=" + std::to_string(static_cast<std::int64_t>(ms));
        }
        log(services_, "[sidecar] " + label_ + " buf #" + std::to_string(count + 1) +
                           " rms=" + vocalith::decimalText(rms) + " max_rms=" + vocalith::decimalText(maxRms) + gap);
        // Sent once for each statistics object, at its first buffer that holds samples.
        if (count == 0 && services_.sink) {
            Event event = namedEvent("audio_started");
            event["source"] = source_;
            services_.sink->emit(event);
        }
    }
    if (rmsHistory_ && rmsSource_) rmsHistory_->recordRms(rms, *rmsSource_, at);
}

DeliveryWatch::DeliveryWatch(DiagnosticWriter log, std::function<double()> now)
    : log_(std::move(log)), now_(std::move(now)) {}

void DeliveryWatch::arrived(const std::string& source) {
    const double now = now_();
    std::lock_guard guard(lock_);
    Delivery& delivery = sources_[source];
    // Must be read before the entry is overwritten below, because the message needs the old
    // arrival time to give the length of the silence.
    if (delivery.stalled && log_)
        log_("[sidecar] " + source + " audio resumed after " + vocalith::fixedText(now - delivery.last, 1) +
             " s without buffers");
    // An arrival ends a stall and also puts a forgotten source back under watch.
    delivery = {now, false, true};
}

void DeliveryWatch::forget(const std::string& source) {
    std::lock_guard guard(lock_);
    // The entry stays and only stops being checked, so a source that had stalled still reports its
    // silence if it returns. `forgetAll` removes that memory too.
    if (const auto found = sources_.find(source); found != sources_.end()) found->second.running = false;
}

void DeliveryWatch::forgetAll() {
    std::lock_guard guard(lock_);
    sources_.clear();
}

void DeliveryWatch::check() {
    const double now = now_();
    std::lock_guard guard(lock_);
    for (auto& [source, delivery] : sources_) {
        // The stalled mark limits the log to one line for each silence; `arrived` clears it. The
        // negated comparison also passes over a source when the difference is not a number.
        if (!delivery.running || delivery.stalled || !(now - delivery.last >= kStallSeconds)) continue;
        delivery.stalled = true;
        if (log_)
            log_("[sidecar] " + source + " audio stalled: no buffer for " + vocalith::fixedText(kStallSeconds, 0) +
                 " s");
    }
}

EchoFeed::EchoFeed(std::shared_ptr<AECProcessor> aec, std::shared_ptr<AECState> state, std::function<double()> now)
    : aec_(std::move(aec)),
      state_(std::move(state)),
      now_(std::move(now)),
      queue_(std::make_unique<SerialFeedQueue<Item>>([this](Item item) { handle(item); })) {}

// The handler uses the members through `this`, so the queue is stopped before they are destroyed.
EchoFeed::~EchoFeed() { stop(); }

void EchoFeed::setRecogniserQueue(std::shared_ptr<BufferQueue> queue) {
    // Guards against `forward` and `handle`, which use the pointer on the queue's thread while it
    // may be replaced from another.
    std::lock_guard guard(lock_);
    recogniser_ = std::move(queue);
}

// From here on `handle` flushes the canceller after each microphone buffer, as no system audio
// will come to release what it holds back.
void EchoFeed::withoutFarEnd() { farEnd_ = false; }

void EchoFeed::enqueue(const platform::PcmBuffer& buffer, bool render, const platform::AudioTimeStamp& when) {
    BufferTiming timing;
    // The stamp is set only when the host time is valid; the arrival time is recorded either way.
    if (when.hostTimeValid) timing.stamp = platform::secondsForHostTime(when.hostTime);
    timing.arrival = now_ ? now_() : 0;
    // The microphone's seconds count, so that a stop can tell what it did not transcribe.
    queue_->enqueue(Item{buffer.copy(), render, timing, {}}, render ? 0 : bufferSeconds(buffer));
}

void EchoFeed::render(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when) {
    // System audio is of use only to the canceller, so it is not even queued while the mode is
    // off.
    if (aec_ && state_ && state_->mode() != AECMode::off) enqueue(buffer, true, when);
}

// Queued in every mode, the off mode included, so that microphone buffers keep their order when
// the mode changes between two of them.
void EchoFeed::capture(const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when) {
    enqueue(buffer, false, when);
}

void EchoFeed::stop() { queue_->stop(); }

double EchoFeed::finish(std::function<bool()> timeUp) { return queue_->finish(std::move(timeUp)); }

void EchoFeed::drain() {
    std::promise<void> done;
    auto handled = done.get_future();
    // Runs after everything queued earlier. The reference to the local promise holds because this
    // function waits for it.
    queue_->enqueue(Item{nullptr, false, {}, [&done] { done.set_value(); }}, 0);
    handled.wait();
}

// Sends on what the canceller has released, choosing the cleaned or the raw samples for the whole
// batch by the current routing. It uses `aec_` untested, so callers must have checked it.
void EchoFeed::forward(const CleanedCapture& cleaned) {
    const auto& samples = state_ && state_->routeCleaned() ? cleaned.cleaned : cleaned.raw;
    // An empty batch is normal while the canceller is still waiting. The upper limit is there
    // because a buffer counts its frames in 32 bits.
    if (samples.empty() || samples.size() > std::numeric_limits<std::uint32_t>::max()) return;
    std::shared_ptr<platform::PcmBuffer> buffer =
        platform::PcmBuffer::make(aec_->engineFormat(), static_cast<std::uint32_t>(samples.size()));
    if (!buffer) return;
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::lock_guard guard(lock_);
    if (recogniser_) recogniser_->enqueue(buffer, bufferSeconds(*buffer));
}

void EchoFeed::handle(const Item& item) {
    if (item.marker) {
        item.marker();
        return;
    }
    if (!item.buffer) return;
    // The mode is read again here, since it may have changed while the item was waiting in the
    // queue.
    const bool cleaning = aec_ && state_ && state_->mode() != AECMode::off;
    if (item.render) {
        // System audio queued before the mode went off is discarded.
        if (!cleaning) return;
        aec_->feedRender(*item.buffer, item.timing);
    } else if (cleaning) {
        aec_->feedCapture(*item.buffer, item.timing);
        if (!farEnd_) aec_->flush();
    } else {
        // What waited for the far end goes first, so the recogniser hears the microphone in order.
        if (aec_) {
            aec_->flush();
            forward(aec_->takeCleaned());
        }
        std::lock_guard guard(lock_);
        // With cleaning off the buffer goes on untouched in its own format, whereas `forward`
        // builds buffers in the canceller's format.
        if (recogniser_) recogniser_->enqueue(item.buffer, bufferSeconds(*item.buffer));
        return;
    }
    // Reached after system audio as well as microphone audio, because a far-end buffer can release
    // microphone samples that were waiting for it.
    forward(aec_->takeCleaned());
}

// The returned block owns its statistics, feed and routing, so they live as long as the block
// does.
platform::AudioTapBlock systemTapBlock(std::shared_ptr<AudioStreamStats> stats, BufferFeed feed,
                                       CaptureRouting routing) {
    return [stats = std::move(stats), feed = std::move(feed), routing = std::move(routing)](
               const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when) {
        if (routing.watch) routing.watch->arrived("system");
        stats->observe(buffer, when);
        if (feed) feed(buffer);
        // Without the shared state there is no mode to go by, so both the echo path and the bleed
        // keeper are passed over.
        if (!routing.aecState) return;
        if (routing.echo) routing.echo->render(buffer, when);
        // The mode is read for each buffer, so a switch to or from the gated mode takes effect at
        // the next one.
        if (routing.bleedKeeper && routing.aecState->mode() == AECMode::gated)
            routing.bleedKeeper->enqueue(buffer, BleedGateKeeper::Source::system, when);
    };
}

// Mirrors `systemTapBlock`, except that `routing.echo` is not used: the microphone goes on only
// through `feed`, which also gets the time stamp.
platform::AudioTapBlock micTapBlock(std::shared_ptr<AudioStreamStats> stats, StampedFeed feed, CaptureRouting routing) {
    return [stats = std::move(stats), feed = std::move(feed), routing = std::move(routing)](
               const platform::PcmBuffer& buffer, const platform::AudioTimeStamp& when) {
        if (routing.watch) routing.watch->arrived("microphone");
        stats->observe(buffer, when);
        if (routing.bleedKeeper && routing.aecState && routing.aecState->mode() == AECMode::gated)
            routing.bleedKeeper->enqueue(buffer, BleedGateKeeper::Source::mic, when);
        if (feed) feed(buffer, when);
    };
}

// Has three outcomes: a running capture, none when the system refuses the tap, and an exception
// when setup or the engine's start fails. Only the refusal is reported as a denied permission.
std::optional<SystemCapture> startSystemAudioEngine(const CaptureServices& services, BufferFeed feed,
                                                    std::shared_ptr<RmsHistory> rmsHistory,
                                                    std::optional<double> startReference, CaptureRouting routing) {
    std::vector<AudioObjectID> exclude;
    if (const auto own = currentProcessAudioObjectID(services)) {
        // `exchange` returns the old value, so calls that share the flag log the notice once
        // between them. Without a flag it is logged each time.
        exclude.push_back(*own);
    } else if (!services.toldOwnSoundIncluded || !services.toldOwnSoundIncluded->exchange(true)) {
        // The sound server has no process to leave out (PulseAudio's monitor of the default output).
        log(services,
            "[sidecar] System audio is the default output's monitor here: it carries every sound played, this "
            "process's own included (the capture cannot leave a process out)");
    }
    SystemCapture capture;
    try {
        capture.handles = createSystemAudioTapEngine(services, "TanduCapture", exclude);
    } catch (const SystemTapError& error) {
        if (const auto* failed = error.as<SystemTapError::SetupFailed>())
            throw vocalith::DomainError("Tandu", -2, nullptr, failed->message);
        // The dereference relies on the error having just two cases, of which `SetupFailed` has
        // already been thrown on above.
        const auto status = error.as<SystemTapError::TapCreationRefused>()->status;
        log(services, "[sidecar] AudioHardwareCreateProcessTap failed (" + std::to_string(status) +
                          ") — permission denied or missing entitlement");
        emitPermission(services, "permission_denied", "system_audio");
        return std::nullopt;
    }
    auto& engine = *capture.handles.engine;
    log(services, "[sidecar] System audio format: " + engine.inputNodeOutputFormat().description());
    try {
        engine.start();
    } catch (...) {
        // Nothing else would release them: the caller gets no handles.
        destroySystemTap(services, capture.handles);
        throw;
    }
    // Read after the start, and used for the tap that is installed on the running engine.
    const platform::AudioFormat format = engine.inputNodeInputFormat();
    auto stats = std::make_shared<AudioStreamStats>(services, "sys", "system", startReference, std::move(rmsHistory),
                                                    RmsHistory::Source::system);
    engine.installTap(0, kTapFrames, format, systemTapBlock(std::move(stats), std::move(feed), std::move(routing)));
    return capture;
}

// Asks the user only when no decision has been made yet; the answer is both emitted and returned.
bool checkMicrophonePermission(const CaptureServices& services) {
    switch (services.backend->microphoneAuthorisation()) {
        case platform::MicrophoneAuthorisation::authorised: return true;
        case platform::MicrophoneAuthorisation::notDetermined: {
            emitPermission(services, "permission_request", "microphone");
            const bool granted = services.backend->requestMicrophoneAccess();
            emitPermission(services, "permission_result", "microphone", granted);
            return granted;
        }
        // Any other state counts as a refusal, including one the platform might add later.
        default: emitPermission(services, "permission_denied", "microphone"); return false;
    }
}

// Makes no permission check of its own, so `checkMicrophonePermission` belongs before it. An
// exception from the engine goes to the caller; there is no tap object or aggregate device to
// release here.
std::shared_ptr<platform::AudioEngine> startMicEngine(const CaptureServices& services, StampedFeed feed,
                                                      std::shared_ptr<RmsHistory> rmsHistory,
                                                      std::optional<double> startReference, CaptureRouting routing) {
    std::shared_ptr<platform::AudioEngine> engine = services.backend->makeEngine();
    const platform::AudioFormat format = engine->inputNodeOutputFormat();
    log(services, "[sidecar] Mic format: " + format.description());
    auto stats = std::make_shared<AudioStreamStats>(services, "mic", "microphone", startReference,
                                                    std::move(rmsHistory), RmsHistory::Source::mic);
    // Installed before the start, so the block is in place when the first buffer arrives.
    engine->installTap(0, kTapFrames, format, micTapBlock(std::move(stats), std::move(feed), std::move(routing)));
    engine->start();
    return engine;
}

}  // namespace tandu

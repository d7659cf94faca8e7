/*
 * Checks the microphone's permission, then finds out whether system audio can be captured by
 * listening to it while playing a faint tone. The tap's callback gathers the loudest sample and
 * the duration heard in a shared record, and the probing thread waits on that record until enough
 * audio has come or the deadline passes. Each outcome is emitted as an event, and whatever the
 * probe set up is taken down before it returns.
 */
#include "sidecar/Sources/AudioTapCLI/PermissionCheck.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

namespace tandu {

namespace {

// Without a sink the result is dropped and the check still runs on.
void emitResult(const CaptureServices& services, const std::string& permission, bool granted) {
    if (!services.sink) return;
    Event event = namedEvent("permission_result");
    event["permission"] = permission;
    event["granted"] = granted;
    services.sink->emit(event);
}

void permissionLog(const CaptureServices& services, const std::string& line) {
    if (services.log) services.log(line);
}

}  // namespace

std::shared_ptr<platform::AudioEngine> makeToneEngine(const CaptureServices& services) {
    std::shared_ptr<platform::AudioEngine> engine = services.backend->makeEngine();
    constexpr double kIncrement = 2 * std::numbers::pi * 440.0 / 44100.0;
    // The phase lives in the lambda and carries over from one callback to the next, so the sine
    // has no jump at block borders.
    engine->attachSourceNode(44100, [phase = 0.0](float* samples, std::uint32_t frames) mutable {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double value = std::sin(phase);
            phase += kIncrement;
            // Each step is about 0.063, so one subtraction brings the phase back into range, and
            // it stays small enough to keep its precision on long runs.
            if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
            samples[i] = static_cast<float>(value) * 0.001f;
        }
    });
    engine->start();
    return engine;
}

bool checkSystemAudioCapture(const CaptureServices& services, const PermissionProbe& probe) {
    SystemEngineHandles handles;
    try {
        handles = createSystemAudioTapEngine(services, "TanduPermissionCheck", {});
    } catch (const SystemTapError& error) {
        if (error.as<SystemTapError::TapCreationRefused>()) {
            permissionLog(services, "[sidecar] permission check: tap creation refused");
        } else {
            permissionLog(services, std::string("[sidecar] permission check: setup failed (") + error.what() +
                                        ") — treating as unverifiable");
        }
        // A refused tap and any other setup failure both answer false; the log line alone tells
        // them apart.
        return false;
    } catch (...) {
        permissionLog(services, "[sidecar] permission check: setup failed (" +
                                    vocalith::localizedDescription(std::current_exception()) +
                                    ") — treating as unverifiable");
        return false;
    }
    auto& engine = *handles.engine;
    try {
        engine.start();
    } catch (...) {
        // The tap already exists at this point, so it has to be destroyed even though the engine
        // never ran.
        destroySystemTap(services, handles);
        return false;
    }
    // Written by the tap's callback and read by the probing thread, with the lock guarding both
    // figures. The callback shares ownership, so the record outlives this function if the callback
    // does.
    struct Heard {
        std::mutex lock;
        std::condition_variable changed;
        float peak = 0;
        double seconds = 0;  // of audio delivered
    };
    auto heard = std::make_shared<Heard>();
    // Taken before the tap is installed, so the time spent on starting the tone counts towards the
    // deadline.
    const auto listening = std::chrono::steady_clock::now();
    engine.installTap(0, 4096, engine.inputNodeInputFormat(),
                      [heard](const platform::PcmBuffer& buffer, const platform::AudioTimeStamp&) {
                          float loudest = 0;
                          for (std::uint32_t c = 0; c < buffer.format().channelCount; ++c) {
                              const float* samples = buffer.floatChannelData(c);
                              // A buffer without float samples is ignored whole and adds nothing
                              // to the time heard.
                              if (!samples) return;
                              for (std::uint32_t i = 0; i < buffer.frameLength(); ++i)
                                  loudest = std::max(loudest, std::abs(samples[i]));
                          }
                          std::lock_guard guard(heard->lock);
                          if (loudest > heard->peak) heard->peak = loudest;
                          // Counts audio delivered, not time passed: at 48 kHz a buffer of 4096
                          // frames adds about 0.085 s, so 18 of them fill a 1.5 s window.
                          heard->seconds += static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
                          heard->changed.notify_all();
                      });
    std::shared_ptr<platform::AudioEngine> tone;
    try {
        tone = makeToneEngine(services);
    } catch (...) {
        // The probe goes on without the tone, since other sound playing on the system can still
        // show that capture works.
        tone = nullptr;
    }
    const double window = std::chrono::duration<double>(probe.listen).count();
    float loudest = 0;
    {
        std::unique_lock guard(heard->lock);
        // The outcome of the wait is not needed: after a timeout the peak of whatever arrived is
        // judged in the same way.
        heard->changed.wait_until(guard, listening + probe.deadline, [&] { return heard->seconds >= window; });
    }
    if (tone) tone->stop();
    {
        std::lock_guard guard(heard->lock);
        loudest = heard->peak;
    }
    permissionLog(services, "[sidecar] permission check: system-audio peak=" + vocalith::decimalText(loudest));
    // The listener goes first, then the engine, then the system tap the engine was reading from.
    engine.removeTap(0);
    engine.stop();
    destroySystemTap(services, handles);
    // The tone peaks at 0.001, a thousand times this limit, so it can arrive much weakened and
    // still count, while pure digital silence does not.
    return loudest > 0.000001f;
}

void runPermissionCheck(const CaptureServices& services, const PermissionProbe& probe) {
    const bool microphone = checkMicrophonePermission(services);
    // Emitted before the probe starts, so the microphone's answer does not wait for the seconds
    // the probe may take.
    emitResult(services, "microphone", microphone);
    emitResult(services, "system_audio", checkSystemAudioCapture(services, probe));
}

}  // namespace tandu

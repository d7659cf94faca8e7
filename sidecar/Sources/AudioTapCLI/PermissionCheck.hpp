#pragma once
// `--check-permissions`: the microphone's authorisation, then a live probe of system-audio capture
// (a short-lived tap that listens while the process plays a very quiet tone).
#include "sidecar/Sources/AudioTapCLI/CaptureEngines.hpp"

#include <chrono>
#include <memory>

namespace tandu {

// How long the system-audio probe listens.
struct PermissionProbe {
    // Audio the probe hears, counted from the tap's first buffer: a sound server may deliver its
    // first audio late (an idle null sink renders in 2 s blocks), so the window opens with it.
    std::chrono::nanoseconds listen = std::chrono::milliseconds(1500);
    // The longest the probe waits for that audio, from the tap's installation: a server that
    // delivers nothing (or too little) still ends the probe. Room for a late first block and the
    // window after it.
    std::chrono::nanoseconds deadline = std::chrono::seconds(5);

    static PermissionProbe defaults() { return {}; }
};

// Emits `permission_result` for "microphone", then for "system_audio"; raises nothing.
void runPermissionCheck(const CaptureServices& services, const PermissionProbe& probe = PermissionProbe::defaults());
// Whether the tap heard anything above 1e-6 in the probe's window while the tone played.
bool checkSystemAudioCapture(const CaptureServices& services,
                             const PermissionProbe& probe = PermissionProbe::defaults());
// A started engine playing a 440 Hz sine at 0.001 (mono, 44.1 kHz); raises when it does not start.
std::shared_ptr<platform::AudioEngine> makeToneEngine(const CaptureServices& services);

}  // namespace tandu

#pragma once
// `--check-permissions`: the microphone's authorisation, then a live probe of system-audio capture
// (a short-lived tap that listens while the process plays a very quiet tone).
#include "sidecar/Sources/AudioTapCLI/CaptureEngines.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tandu {

using PermissionSleep = std::function<void(std::chrono::nanoseconds)>;

// Emits `permission_result` for "microphone", then for "system_audio"; raises nothing.
void runPermissionCheck(const CaptureServices& services, const PermissionSleep& sleep);
// Whether the tap heard anything above 1e-6 while the tone played for 1.5 s.
bool checkSystemAudioCapture(const CaptureServices& services, const PermissionSleep& sleep);
// A started engine playing a 440 Hz sine at 0.001 (mono, 44.1 kHz); raises when it does not start.
std::shared_ptr<platform::AudioEngine> makeToneEngine(const CaptureServices& services);

}  // namespace tandu

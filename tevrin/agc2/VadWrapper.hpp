#pragma once

#include "tevrin/agc2/MonoVad.hpp"
#include "tevrin/common_audio/PushResampler.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <memory>
#include <span>
#include <vector>

namespace tevrin {

// Runs a mono detector on the first capture channel at the detector's own rate and resets it
// periodically, so that a detector stuck in one state recovers.
class VoiceActivityDetectorWrapper {
public:
    static constexpr int kDefaultResetPeriodMs = 1500;

    // The recurrent network detector on the given backend (its output layer always scalar).
    VoiceActivityDetectorWrapper(SimdBackend backend, int sampleRateHz);
    static VoiceActivityDetectorWrapper withResetPeriod(int resetPeriodMs, SimdBackend backend, int sampleRateHz);
    // Any detector; `vad` must not be null. Rates are 10 ms multiples of 100 Hz up to 384 kHz.
    static VoiceActivityDetectorWrapper withVad(int resetPeriodMs, std::unique_ptr<MonoVad> vad, int sampleRateHz);

    // `samples` holds at least sampleRateHz / 100 values; the rest is ignored.
    float analyze(std::span<const float> samples);

    MonoVad& vad() { return *vad_; }

private:
    VoiceActivityDetectorWrapper(int resetPeriodMs, std::unique_ptr<MonoVad> vad, int sampleRateHz);

    std::unique_ptr<MonoVad> vad_;
    std::size_t inputFrameSize_;
    std::size_t vadFrameSize_;
    PushResampler resampler_;
    std::vector<float> vadInput_;
    int resetPeriodFrames_;
    int framesUntilReset_;
};

}  // namespace tevrin

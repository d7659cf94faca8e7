/*
 * Adapts capture frames of any accepted rate to a detector that has its own rate. Construction
 * checks the detector, derives both 10 ms frame sizes and resets the detector; each analyze() call
 * then counts down to the next reset, resamples into a reused buffer and returns the detector's
 * probability. The wrapper owns the detector.
 */
#include "tevrin/agc2/VadWrapper.hpp"

#include "tevrin/agc2/Agc2Common.hpp"
#include "tevrin/agc2/rnn_vad/Rnn.hpp"
#include "tevrin/base/Check.hpp"

namespace tevrin {
namespace {

std::size_t frameSize(int sampleRateHz) {
    // The lower bound guarantees at least one sample per frame; 44100 Hz gives 441.
    check(sampleRateHz >= 100 && sampleRateHz <= 384000, "vad wrapper: unsupported sample rate");
    return static_cast<std::size_t>(sampleRateHz / 100);
}

std::unique_ptr<MonoVad> checked(std::unique_ptr<MonoVad> vad) {
    check(vad != nullptr, "vad wrapper: no detector");
    return vad;
}

}  // namespace

VoiceActivityDetectorWrapper::VoiceActivityDetectorWrapper(int resetPeriodMs, std::unique_ptr<MonoVad> vad,
                                                           int sampleRateHz)
    : vad_(checked(std::move(vad))),
      inputFrameSize_(frameSize(sampleRateHz)),
      vadFrameSize_(frameSize(vad_->sampleRateHz())),
      resampler_(inputFrameSize_, vadFrameSize_, 1),
      vadInput_(vadFrameSize_, 0.0f),
      resetPeriodFrames_(resetPeriodMs / kFrameDurationMs),
      framesUntilReset_(resetPeriodFrames_) {
    vad_->reset();
}

VoiceActivityDetectorWrapper::VoiceActivityDetectorWrapper(SimdBackend backend, int sampleRateHz)
    : VoiceActivityDetectorWrapper(withResetPeriod(kDefaultResetPeriodMs, backend, sampleRateHz)) {}

VoiceActivityDetectorWrapper VoiceActivityDetectorWrapper::withResetPeriod(int resetPeriodMs, SimdBackend backend,
                                                                           int sampleRateHz) {
    return withVad(resetPeriodMs, std::make_unique<rnn_vad::RnnMonoVad>(backend), sampleRateHz);
}

VoiceActivityDetectorWrapper VoiceActivityDetectorWrapper::withVad(int resetPeriodMs, std::unique_ptr<MonoVad> vad,
                                                                   int sampleRateHz) {
    return VoiceActivityDetectorWrapper(resetPeriodMs, std::move(vad), sampleRateHz);
}

float VoiceActivityDetectorWrapper::analyze(std::span<const float> samples) {
    check(samples.size() >= inputFrameSize_, "vad wrapper: frame too short");
    // The reset comes before the frame is analyzed, so that frame is the first one the fresh
    // detector sees. With the default 1500 ms and 10 ms frames this happens on every 150th call; a
    // period shorter than one frame resets on every call.
    if (--framesUntilReset_ <= 0) {
        vad_->reset();
        framesUntilReset_ = resetPeriodFrames_;
    }
    resampler_.resampleMono(samples.first(inputFrameSize_), vadInput_);
    return vad_->analyze(vadInput_);
}

}  // namespace tevrin

/*
 * Runs the pitch search from coarse to fine, each step filling a member buffer that a later one
 * reads. The previous result is both input and output of the last step, so calls must follow the
 * signal's frame order.
 */
#include "tevrin/agc2/rnn_vad/PitchSearch.hpp"

namespace tevrin::rnn_vad {

PitchEstimator::PitchEstimator(SimdBackend backend) : backend_(backend) {}

int PitchEstimator::estimate(std::span<const float, kBufSize24kHz> pitchBuffer) {
    decimate2x(pitchBuffer, pitchBuffer12kHz_);
    autoCorrelationCalculator_.computeOnPitchBuffer(pitchBuffer12kHz_, autoCorrelation12kHz_);
    const CandidatePitchPeriods candidates = computePitchPeriod12kHz(pitchBuffer12kHz_, autoCorrelation12kHz_);
    computeSlidingFrameSquareEnergies24kHz(pitchBuffer, yEnergy24kHz_);
    const int invertedLag48kHz = computePitchPeriod48kHz(pitchBuffer, yEnergy24kHz_, candidates, backend_);
    // Turns the inverted lag into a period: 768 − 500 = 268, for example.
    const int initialPeriod48kHz = 2 * static_cast<int>(kMaxPitch24kHz) - invertedLag48kHz;
    lastPitch48kHz_ =
        computeExtendedPitchPeriod48kHz(pitchBuffer, yEnergy24kHz_, initialPeriod48kHz, lastPitch48kHz_, backend_);
    return lastPitch48kHz_.period;
}

}  // namespace tevrin::rnn_vad

#pragma once

#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <span>

namespace tevrin::rnn_vad {

// Inverted lags count back from the longest period: period = max lag − inverted lag.

struct CandidatePitchPeriods {
    int best = 0;
    int secondBest = 0;
};

struct PitchInfo {
    int period = 0;  // 48 kHz samples
    float strength = 0.0f;
};

// Every second sample of the 24 kHz residual.
void decimate2x(std::span<const float, kBufSize24kHz> src, std::span<float, kBufSize12kHz> dst);

// The two 12 kHz inverted lags of largest normalised correlation, doubled to 24 kHz.
CandidatePitchPeriods computePitchPeriod12kHz(std::span<const float, kBufSize12kHz> pitchBuffer,
                                              std::span<const float, kNumLags12kHz> autoCorrelation);

// energies[L] = Σ_{j<480} x[L + j]² for L = 0..384, sliding (each value at least 1 after the first).
void computeSlidingFrameSquareEnergies24kHz(std::span<const float, kBufSize24kHz> pitchBuffer,
                                            std::span<float, kMaxPitch24kHz + 1> energies);

// Refines the two candidates at 24 kHz and interpolates to an inverted 48 kHz lag.
int computePitchPeriod48kHz(std::span<const float, kBufSize24kHz> pitchBuffer,
                            std::span<const float, kMaxPitch24kHz + 1> energies, CandidatePitchPeriods candidates,
                            SimdBackend backend);

// Checks the sub-multiples of the initial 48 kHz period (favouring the previous frame's pitch) to
// avoid octave errors; the result is never below 60.
PitchInfo computeExtendedPitchPeriod48kHz(std::span<const float, kBufSize24kHz> pitchBuffer,
                                          std::span<const float, kMaxPitch24kHz + 1> energies,
                                          int initialPitchPeriod48kHz, PitchInfo lastPitch48kHz, SimdBackend backend);

}  // namespace tevrin::rnn_vad

#pragma once

#include "tevrin/agc2/rnn_vad/AutoCorrelation.hpp"
#include "tevrin/agc2/rnn_vad/PitchSearchInternal.hpp"
#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <span>

namespace tevrin::rnn_vad {

// Pitch period of the latest 20 ms of a 36 ms linear-prediction residual at 24 kHz: a coarse
// search at 12 kHz, refinement at 24 kHz, half-sample interpolation to 48 kHz and a check of
// sub-multiples against octave errors.
class PitchEstimator {
public:
    explicit PitchEstimator(SimdBackend backend);

    // The period in 48 kHz samples (60 .. 767).
    int estimate(std::span<const float, kBufSize24kHz> pitchBuffer);

    PitchInfo lastPitch() const { return lastPitch48kHz_; }

private:
    AutoCorrelationCalculator autoCorrelationCalculator_;
    std::array<float, kMaxPitch24kHz + 1> yEnergy24kHz_{};
    std::array<float, kBufSize12kHz> pitchBuffer12kHz_{};
    std::array<float, kNumLags12kHz> autoCorrelation12kHz_{};
    PitchInfo lastPitch48kHz_{};
    SimdBackend backend_;
};

}  // namespace tevrin::rnn_vad

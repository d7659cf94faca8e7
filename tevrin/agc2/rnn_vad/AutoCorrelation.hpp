#pragma once

#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"
#include "tevrin/fft/Pffft.hpp"

#include <span>
#include <vector>

namespace tevrin::rnn_vad {

// The 12 kHz pitch-search correlations through one 512-point transform pair.
class AutoCorrelationCalculator {
public:
    AutoCorrelationCalculator();

    // correlation[L] = Σ_{j<240} x[192 + j]·x[L + j] for the 147 inverted lags L, where x is the
    // 432-sample decimated history.
    void computeOnPitchBuffer(std::span<const float, kBufSize12kHz> pitchBuffer,
                              std::span<float, kNumLags12kHz> correlation);

private:
    Pffft fft_;
    std::vector<float> timeBuffer_;
    std::vector<float> kernelSpectrum_;
    std::vector<float> signalSpectrum_;
    std::vector<float> product_;
};

}  // namespace tevrin::rnn_vad

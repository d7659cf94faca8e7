#pragma once

#include "tevrin/agc2/rnn_vad/RingBuffer.hpp"
#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"
#include "tevrin/agc2/rnn_vad/SpectralFeaturesInternal.hpp"
#include "tevrin/agc2/rnn_vad/SymmetricMatrixBuffer.hpp"
#include "tevrin/fft/Pffft.hpp"

#include <array>
#include <span>
#include <vector>

namespace tevrin::rnn_vad {

// The spectral part of the feature vector: band cepstrum with its derivatives, the cepstrum of
// the normalised band cross-correlation with the pitch-lagged frame, and how much the recent
// cepstra differ from one another.
class SpectralFeaturesExtractor {
public:
    SpectralFeaturesExtractor();

    // `reference` and `lagged` are 20 ms frames; `features` is the 42-value vector, of which
    // 0–39 and 41 are written unless the reference frame is silent (then true is returned and
    // the history is left as it was).
    bool checkSilenceComputeFeatures(std::span<const float, kFrameSize20ms24kHz> reference,
                                     std::span<const float, kFrameSize20ms24kHz> lagged,
                                     std::span<float, kFeatureVectorSize> features);

    std::span<const float> windowHalf() const { return windowHalf_; }

private:
    void computeWindowedForwardFft(std::span<const float, kFrameSize20ms24kHz> frame, std::vector<float>& spectrum);
    float computeVariability() const;

    std::array<float, kFrameSize20ms24kHz / 2> windowHalf_{};
    Pffft fft_;
    std::vector<float> work_;
    std::vector<float> referenceSpectrum_;
    std::vector<float> laggedSpectrum_;
    SpectralCorrelator correlator_;
    std::array<float, kOpsBands> referenceBandEnergy_{};
    std::array<float, kOpsBands> laggedBandEnergy_{};
    std::array<float, kOpsBands> bandCrossCorrelation_{};
    std::array<float, kNumBands> logSpectrum_{};
    std::array<float, kNumBands> cepstrum_{};
    CosineTable cosineTable_;
    RingBuffer<kNumBands, kCepstralCoeffsHistorySize> cepstrumHistory_;
    SymmetricMatrixBuffer<kCepstralCoeffsHistorySize> cepstralDistances_;
};

}  // namespace tevrin::rnn_vad

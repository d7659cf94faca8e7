#pragma once

#include "tevrin/ns/NsCommon.hpp"

namespace tevrin::ns {

class NoiseSpectrumEstimator;

// Per-bin Wiener gains of band 0 from a decision-directed SNR estimate, blended during the
// first 50 analysed frames with gains of the parametric start-up noise model.
class WienerGain {
public:
    explicit WienerGain(const NsLevelParams& params) : params_(&params) { gains_.fill(1.0f); }

    // n = analysed frames − 1; signalSpectrum = magnitudes of the frame being filtered.
    void update(int n, const NoiseSpectrumEstimator& noise, const Spectrum& signalSpectrum);

    const Spectrum& gains() const { return gains_; }

private:
    const NsLevelParams* params_;
    Spectrum gains_{};
    Spectrum prevProcessSpectrum_{};
    Spectrum startupSpectrumSum_{};
};

}  // namespace tevrin::ns

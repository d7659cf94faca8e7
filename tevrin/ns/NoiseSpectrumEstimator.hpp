#pragma once

#include "tevrin/ns/NsCommon.hpp"
#include "tevrin/ns/QuantileNoiseEstimator.hpp"

namespace tevrin::ns {

// The background-noise magnitude spectrum of band 0: a quantile estimate blended during the
// first 50 analysed frames with a fitted white- or pink-noise model, then smoothed where speech
// is unlikely; plus a slowly tracked conservative spectrum for the spectral-difference feature.
class NoiseSpectrumEstimator {
public:
    explicit NoiseSpectrumEstimator(const NsLevelParams& params) : params_(&params) {}

    // At the start of every analyse call, silent or not.
    void prepareAnalysis() { prevNoiseSpectrum_ = noiseSpectrum_; }
    // Before the speech probability is known; n = analysed frames − 1.
    void preUpdate(int n, const Spectrum& signalSpectrum, float signalSpectralSum);
    // After it is known.
    void postUpdate(const Spectrum& speechProbability, const Spectrum& signalSpectrum);

    const Spectrum& noiseSpectrum() const { return noiseSpectrum_; }
    const Spectrum& prevNoiseSpectrum() const { return prevNoiseSpectrum_; }
    const Spectrum& conservativeNoiseSpectrum() const { return conservativeNoiseSpectrum_; }
    const Spectrum& modelNoiseSpectrum() const { return modelNoiseSpectrum_; }
    const QuantileNoiseEstimator& quantileEstimator() const { return quantileEstimator_; }
    float whiteLevelSum() const { return whiteLevelSum_; }
    float pinkSlopeSum() const { return pinkSlopeSum_; }

private:
    const NsLevelParams* params_;
    float whiteLevelSum_ = 0.0f;
    float pinkOffsetSum_ = 0.0f;
    float pinkSlopeSum_ = 0.0f;
    Spectrum prevNoiseSpectrum_{};
    Spectrum conservativeNoiseSpectrum_{};
    Spectrum modelNoiseSpectrum_{};
    Spectrum noiseSpectrum_{};
    QuantileNoiseEstimator quantileEstimator_;
};

}  // namespace tevrin::ns

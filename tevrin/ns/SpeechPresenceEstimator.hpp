#pragma once

#include "tevrin/ns/NsCommon.hpp"

#include <array>
#include <cstdint>

namespace tevrin::ns {

struct SignalFeatures {
    float lrt = 0.5f;               // mean of logLrtAvg over the bins
    float spectralDiff = 0.5f;      // smoothed normalised difference from the conservative noise
    float spectralFlatness = 0.5f;  // smoothed geometric / arithmetic mean of the magnitudes
    Spectrum logLrtAvg = filledSpectrum(0.5f);

    static Spectrum filledSpectrum(float v) {
        Spectrum s;
        s.fill(v);
        return s;
    }
};

// Counts of the three features since the last threshold update.
struct FeatureHistograms {
    static constexpr int kBins = 1000;
    static constexpr float kLrtBinWidth = 0.1f;
    static constexpr float kFlatnessBinWidth = 0.05f;
    static constexpr float kDiffBinWidth = 0.1f;

    std::array<std::int32_t, kBins> lrt{};
    std::array<std::int32_t, kBins> spectralFlatness{};
    std::array<std::int32_t, kBins> spectralDiff{};

    void update(const SignalFeatures& features);
    void clear() { *this = FeatureHistograms(); }
};

struct FeatureThresholds {
    float lrtThreshold = 0.5f;
    float flatnessThreshold = 0.5f;
    float diffThreshold = 0.5f;
    float lrtWeight = 1.0f;
    float flatnessWeight = 0.0f;
    float diffWeight = 0.0f;

    // Re-derives thresholds and weights from the feature counts of one update window.
    void updateFrom(const FeatureHistograms& histograms);
};

// Per-bin speech probability and a frequency-independent speech prior, from a likelihood-ratio
// test, the spectral flatness and the spectral difference, each against a threshold that is
// re-derived every 500 analysed frames.
class SpeechPresenceEstimator {
public:
    static constexpr std::int32_t kFeatureUpdateWindow = 500;

    void update(int n, const Spectrum& priorSnr, const Spectrum& postSnr, const Spectrum& conservativeNoiseSpectrum,
                const Spectrum& signalSpectrum, float signalSpectralSum, float signalEnergy);

    const Spectrum& speechProbability() const { return speechProbability_; }
    float priorSpeechProbability() const { return priorSpeechProbability_; }
    const SignalFeatures& features() const { return features_; }
    const FeatureThresholds& thresholds() const { return thresholds_; }
    std::int32_t framesToModelUpdate() const { return framesToModelUpdate_; }

private:
    SignalFeatures features_;
    FeatureHistograms histograms_;
    FeatureThresholds thresholds_;
    float diffNorm_ = 0.0f;
    float energySum_ = 0.0f;
    std::int32_t framesToModelUpdate_ = kFeatureUpdateWindow;
    float priorSpeechProbability_ = 0.5f;
    Spectrum speechProbability_{};
};

}  // namespace tevrin::ns

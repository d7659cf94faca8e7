#pragma once

#include "tevrin/ns/NoiseSpectrumEstimator.hpp"
#include "tevrin/ns/NsCommon.hpp"
#include "tevrin/ns/NsFft.hpp"
#include "tevrin/ns/SpeechPresenceEstimator.hpp"
#include "tevrin/ns/WienerGain.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin::ns {

// Stationary-noise suppressor of one capture channel. Band 0 (0-8 kHz, 160 samples per 10 ms)
// is analysed and Wiener-filtered in the frequency domain with 96 samples of overlap; upper
// bands get one time-domain gain per frame and the same 96-sample delay. Per frame: analyze,
// then process on the same frame's band 0 (after any stage between them), then the upper bands.
class NoiseSuppressor {
public:
    explicit NoiseSuppressor(NsLevel level, std::size_t numBands = 1);
    // A parameter record other than the four levels' (it must outlive the suppressor).
    explicit NoiseSuppressor(const NsLevelParams& params, std::size_t numBands = 1);

    // frame: the 160 band-0 samples; silent frames (with the remembered overlap) are skipped.
    void analyze(std::span<const float> frame);
    // frame: the 160 band-0 samples, filtered in place and delayed by 96 samples.
    void process(std::span<float> frame);
    // band: the 160 samples of upper band index + 1, scaled by gain and delayed like band 0.
    void processUpperBand(std::span<float> band, std::size_t index, float gain);
    // Limits 160 samples to the 16-bit range; NaN stays.
    static void clampFrame(std::span<float> band);

    // The upper-band gain of the last process (1 on a one-band suppressor).
    float upperBandGain() const { return upperBandGain_; }
    std::size_t numBands() const { return numBands_; }
    std::int32_t numAnalyzedFrames() const { return numAnalyzedFrames_; }
    const NoiseSpectrumEstimator& noiseEstimator() const { return noise_; }
    const SpeechPresenceEstimator& speechEstimator() const { return speech_; }
    const WienerGain& wienerGain() const { return wiener_; }

private:
    NsFft fft_;
    const NsLevelParams* params_;
    std::size_t numBands_;
    std::int32_t numAnalyzedFrames_ = -1;
    std::array<float, kOverlapSize> analysisMemory_{};
    Spectrum prevAnalysisSpectrum_{};
    NoiseSpectrumEstimator noise_;
    SpeechPresenceEstimator speech_;
    WienerGain wiener_;
    std::array<float, kOverlapSize> processAnalysisMemory_{};
    std::array<float, kOverlapSize> processSynthesisMemory_{};
    std::vector<std::array<float, kOverlapSize>> upperBandDelays_;
    float upperBandGain_ = 1.0f;
    // Working buffers, kept here so that no call allocates.
    std::array<float, kFftSize> real_{};
    std::array<float, kFftSize> imag_{};
    std::array<float, kFftSize> timeBuffer_{};
    Spectrum spectrum_{};
};

}  // namespace tevrin::ns

#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/MovingAverage.hpp"
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"
#include "tevrin/aec3/state/AecState.hpp"
#include "tevrin/aec3/suppression/NearendDetector.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tevrin {

// Per-bin masking thresholds of one suppressor tuning, interpolated between its low- and
// high-frequency masks.
struct BandThresholds {
    BandThresholds(const EchoCanceller3Config::Suppressor::Tuning& tuning, int lastLfBand, int firstHfBand);

    float max_inc_factor;
    float max_dec_factor_lf;
    std::array<float, kFftLengthBy2Plus1> enr_transparent;
    std::array<float, kFftLengthBy2Plus1> enr_suppress;
    std::array<float, kFftLengthBy2Plus1> emr_transparent;
};

// The weight of the high-frequency mask in bin k.
float bandThresholdWeight(std::size_t k, int lastLfBand, int firstHfBand);

// The spectral gain shared by all capture channels and the scalar gain of the upper bands: residual echo
// is pushed below audibility while near-end speech passes.
class SuppressionGain {
public:
    using Spectrum = std::array<float, kFftLengthBy2Plus1>;

    // The sample rate carries no behaviour.
    SuppressionGain(const EchoCanceller3Config& config, int sampleRateHz, std::size_t numCaptureChannels);

    void setInitialState(bool state) { initialState_ = state; }
    bool nearendDetected() const { return nearendDetector_->isNearendState(); }

    // nearend, echo, residualEcho, residualEchoUnbounded and comfortNoise hold one entry per capture
    // channel; render is the render block aligned with the capture. gain receives amplitude gains.
    void getGain(std::span<const Spectrum> nearend, std::span<const Spectrum> echo,
                 std::span<const Spectrum> residualEcho, std::span<const Spectrum> residualEchoUnbounded,
                 std::span<const Spectrum> comfortNoise, const RenderSignalAnalyzer& renderSignalAnalyzer,
                 const AecState& aecState, const Block& render, bool clockDrift, float& highBandsGain,
                 std::span<float, kFftLengthBy2Plus1> gain);

private:
    bool detectLowNoiseRender(const Block& render);
    float upperBandsGain(std::span<const Spectrum> echo, std::span<const Spectrum> comfortNoise,
                         const RenderSignalAnalyzer& renderSignalAnalyzer, bool saturatedEcho, const Block& render,
                         std::span<const float, kFftLengthBy2Plus1> gain) const;
    void weightEchoForAudibility(const Spectrum& echo, Spectrum& weighted) const;

    EchoCanceller3Config config_;
    std::size_t numCaptureChannels_;
    Spectrum previousGain_;
    std::vector<Spectrum> previousNearend_;
    std::vector<Spectrum> previousEcho_;
    std::vector<MovingAverage> nearendAveragers_;
    std::unique_ptr<NearendDetector> nearendDetector_;
    float lowRenderAveragePower_ = 32768.f * 32768.f;
    bool initialState_ = true;
    BandThresholds nearendParams_;
    BandThresholds normalParams_;
    bool useUnboundedEchoSpectrum_;

    Spectrum maxGain_{};
    Spectrum minGain_{};
    Spectrum nearendAverage_{};
    Spectrum weightedEcho_{};
};

}  // namespace tevrin

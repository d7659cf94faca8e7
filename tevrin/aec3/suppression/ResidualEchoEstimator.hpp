#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"
#include "tevrin/aec3/state/AecState.hpp"
#include "tevrin/aec3/state/ReverbModel.hpp"

#include <array>
#include <cstddef>
#include <span>

namespace tevrin {

// Estimates the power spectrum of the echo left in the signal the suppressor works on: the linear echo
// estimate over the ERLE when the linear filter is usable, otherwise recent render power times a fixed
// echo path gain; both with a reverberation tail.
class ResidualEchoEstimator {
public:
    using Spectrum = std::array<float, kFftLengthBy2Plus1>;

    ResidualEchoEstimator(const EchoCanceller3Config& config, std::size_t numRenderChannels);

    // S2Linear, Y2, R2 and R2Unbounded hold one entry per capture channel; dominantNearend is the
    // suppression gain's near-end state from the previous block.
    void estimate(const AecState& aecState, const RenderBuffer& renderBuffer, std::span<const Spectrum> S2Linear,
                  std::span<const Spectrum> Y2, bool dominantNearend, std::span<Spectrum> R2,
                  std::span<Spectrum> R2Unbounded);

    const Spectrum& renderNoiseFloor() const { return renderNoiseFloor_; }
    const Spectrum& reverb() const { return reverbModel_.reverb(); }

private:
    void updateRenderNoiseFloor(const RenderBuffer& renderBuffer);
    void updateReverb(bool nonlinear, const AecState& aecState, const RenderBuffer& renderBuffer, bool dominantNearend);
    // Render power of a spectrum-buffer entry: channel 0's spectrum or the sum over the render channels.
    const Spectrum& renderPower(const std::vector<RenderSpectrum>& entry);

    std::size_t numRenderChannels_;
    EchoCanceller3Config config_;
    float transparentEarlyGain_ = 0.01f;
    float transparentLateGain_ = 0.01f;
    float generalEarlyGain_;
    float generalLateGain_;
    bool onsetCompensationInNearend_;
    Spectrum renderNoiseFloor_;
    std::array<std::size_t, kFftLengthBy2Plus1> renderNoiseFloorHold_;
    ReverbModel reverbModel_;
    Spectrum powerSum_{};
    Spectrum X2_{};
    Spectrum scaling_{};
};

}  // namespace tevrin

#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"

#include <array>
#include <span>

namespace tevrin {

// A reverberation power spectrum that decays by a constant factor per block.
class ReverbModel {
public:
    using Spectrum = std::array<float, kFftLengthBy2Plus1>;

    void reset() { reverb_.fill(0.f); }
    const Spectrum& reverb() const { return reverb_; }

    // Nothing happens for an empty spectrum or a decay that is not positive.
    void updateReverbNoFreqShaping(std::span<const float> power, float scaling, float decay);
    // scaling holds at least as many values as power (up to 65).
    void updateReverb(std::span<const float> power, std::span<const float> scaling, float decay);

private:
    Spectrum reverb_{};
};

}  // namespace tevrin

#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/common_audio/CascadedBiQuadFilter.hpp"

#include <cstddef>
#include <span>

namespace tevrin {

// Low-pass filters one block and keeps every down-sampling-factor-th sample.
class Decimator {
public:
    explicit Decimator(std::size_t downSamplingFactor);

    // out receives 64 / factor samples.
    void decimate(std::span<const float, kBlockSize> in, std::span<float> out);

private:
    std::size_t downSamplingFactor_;
    CascadedBiQuadFilter antiAliasingFilter_;
    CascadedBiQuadFilter noiseReductionFilter_;
};

}  // namespace tevrin

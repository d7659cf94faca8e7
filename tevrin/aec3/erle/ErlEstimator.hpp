#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Echo return loss, capture over render power, per bin and over the band. It follows decreases
// quickly, holds a new minimum for about 4 s and then relaxes by doubling per block.
class ErlEstimator {
public:
    explicit ErlEstimator(std::size_t startupPhaseLengthBlocks);

    void reset() { blocksSinceReset_ = 0; }
    // renderSpectra: one spectrum per render channel (at least one); captureSpectra and
    // convergedFilters: one entry per capture channel.
    void update(const std::vector<bool>& convergedFilters, std::span<const RenderSpectrum> renderSpectra,
                std::span<const std::array<float, kFftLengthBy2Plus1>> captureSpectra);

    const std::array<float, kFftLengthBy2Plus1>& erl() const { return erl_; }
    float erlTimeDomain() const { return erlTimeDomain_; }

private:
    std::size_t startupPhaseLengthBlocks_;
    std::size_t blocksSinceReset_ = 0;
    std::array<float, kFftLengthBy2Plus1> erl_;
    std::array<int, kFftLengthBy2Plus1 - 2> holdCounters_{};
    float erlTimeDomain_;
    int holdCounterTimeDomain_ = 0;
};

}  // namespace tevrin

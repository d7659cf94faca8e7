#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace tevrin {

// Watches the render spectrum for narrow-band content, on which the adaptive filters would
// learn a wrong echo path.
class RenderSignalAnalyzer {
public:
    void update(const RenderBuffer& renderBuffer, const std::optional<std::size_t>& delayPartitions);

    // True while some bin has been a narrow peak for more than 10 blocks in a row.
    bool poorSignalExcitation() const;
    // Zeroes the bins around every narrow band that has lasted more than 5 blocks.
    void maskRegionsAroundNarrowBands(std::span<float, kFftLengthBy2Plus1> v) const;
    std::optional<std::size_t> narrowPeakBand() const { return narrowPeakBand_; }

private:
    void updateNarrowBandCounters(const RenderBuffer& renderBuffer, std::size_t delayPartitions);
    void identifyStrongNarrowBandComponent(const RenderBuffer& renderBuffer);

    static constexpr std::size_t kStrongPeakFreezeDuration = 13;

    std::optional<std::size_t> narrowPeakBand_;
    std::array<std::size_t, kFftLengthBy2Plus1 - 2> narrowBandCounters_{};
    std::size_t narrowPeakCounter_ = 0;
};

}  // namespace tevrin

#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"
#include "tevrin/aec3/state/StationarityEstimator.hpp"

#include <optional>
#include <span>

namespace tevrin {

// Decides per band whether the render is stationary, so that its echo counts as inaudible.
class EchoAudibility {
public:
    explicit EchoAudibility(bool useRenderStationarityAtInit)
        : useRenderStationarityAtInit_(useRenderStationarityAtInit) {}

    void update(const RenderBuffer& renderBuffer, std::span<const float, kFftLengthBy2Plus1> reverb, int delayBlocks,
                bool externalDelaySeen);

    // At least 49 of the 65 bands stationary.
    bool isBlockStationary() const;
    // 0 for a stationary band once the filter has had time to converge (or from the start when so
    // configured), else 1.
    void getResidualEchoScaling(bool filterHasHadTimeToConverge, std::span<float, kFftLengthBy2Plus1> scaling) const;

    const StationarityEstimator& renderStationarity() const { return renderStationarity_; }

private:
    bool isRenderTooLow(const BlockBuffer& blocks);

    std::optional<std::size_t> renderSpectrumWritePrev_;
    std::size_t renderBlockWritePrev_ = 0;
    StationarityEstimator renderStationarity_;
    bool nonZeroRenderSeen_ = false;
    bool useRenderStationarityAtInit_;
};

}  // namespace tevrin

/*
 * Declares the filter bank that update feeds with decimated render and capture blocks, together
 * with the state that outlives a block: the filter taps, the error accumulators and the latest lag
 * result. Callers run update for a capture block and then read getBestLagEstimate.
 */
#pragma once

#include "tevrin/aec3/delay/DelayEstimate.hpp"
#include "tevrin/aec3/render/DownsampledRenderBuffer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// A bank of NLMS filters over staggered lag ranges of the decimated render signal; the best
// matching filter's peak tap gives the render-to-capture lag.
class MatchedFilter {
public:
    MatchedFilter(SimdBackend backend, std::size_t subBlockSize, std::size_t windowSizeSubBlocks,
                  std::size_t numMatchedFilters, std::size_t alignmentShiftSubBlocks, bool detectPreEcho,
                  float excitationLimit, float smoothingFast, float smoothingSlow, float matchingFilterThreshold);

    // A full reset also forgets the pre-echo statistics.
    void reset(bool full);

    void update(const DownsampledRenderBuffer& render, std::span<const float> capture, bool reliableDelayFound);

    // Returned by value, so a later update does not alter the caller's copy. It is empty while no
    // lag is being reported.
    std::optional<LagEstimate> getBestLagEstimate() const { return reportedLagEstimate_; }
    // Grows with the number of filters: 5 filters with a shift of 384 and 512 taps give 5 * 384 +
    // 512 = 2432 decimated samples.
    std::size_t maxFilterLag() const { return filters_.size() * filterIntraLagShift_ + filterLength_; }
    std::size_t filterLength() const { return filterLength_; }

private:
    void computePreEchoLag(std::size_t winnerIndex, std::size_t winnerLag);

    SimdBackend backend_;
    std::size_t subBlockSize_;
    std::size_t filterLength_;
    std::size_t filterIntraLagShift_;
    bool detectPreEcho_;
    float excitationLimit_;
    float smoothingFast_;
    float smoothingSlow_;
    float matchingFilterThreshold_;
    std::vector<std::vector<float>> filters_;
    std::vector<std::vector<float>> accumulatedError_;
    std::vector<float> instantaneousAccumulatedError_;
    std::vector<float> scratch_;
    std::optional<LagEstimate> reportedLagEstimate_;
    std::optional<std::size_t> winnerLag_;
    // Filter indices start at 0, so -1 can stand for no filter.
    int lastDetectedBestLagFilter_ = -1;
    int numberPreEchoUpdates_ = 0;
};

}  // namespace tevrin

/*
 * Models the reverberant tail as the spectrum of the partition at the delay, scaled by one
 * smoothed tail-to-direct energy ratio. That ratio carries over between blocks, while the tail
 * spectrum is rebuilt and then smoothed on each accepted update.
 */
#include "tevrin/aec3/state/ReverbFrequencyResponse.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {

void smoothTailResponse(std::span<float, kFftLengthBy2Plus1> t) {
    // Works in place, so a peak spreads upwards: 4, 0, 0, 0 becomes 4, 2, 1 in its first three
    // bins. Both end bins keep their values.
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        t[k] = std::fmax(t[k], 0.5f * (t[k - 1] + t[k + 1]));
    }
}

void ReverbFrequencyResponse::update(std::span<const PartitionResponse> frequencyResponse, int delayBlocks,
                                     std::optional<float> quality, bool stationaryBlock) {
    if (stationaryBlock || !quality) return;
    check(delayBlocks >= 0 && static_cast<std::size_t>(delayBlocks) < frequencyResponse.size(),
          "reverberation delay outside the filter");
    const PartitionResponse& direct = frequencyResponse[static_cast<std::size_t>(delayBlocks)];
    const PartitionResponse& tail = frequencyResponse.back();
    float directSum = 0.f;
    float tailSum = 0.f;
    for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
        directSum += direct[k];
        tailSum += tail[k];
    }
    const float ratio = directSum == 0.f ? 0.f : tailSum / directSum;
    // Quality scales the step: at 0.5 a tenth of the gap is closed, so 0 moves to 0.04 for a ratio
    // of 0.4.
    averageDecay_ += 0.2f * *quality * (ratio - averageDecay_);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        tailResponse_[k] = direct[k] * averageDecay_;
        if (useConservativeTailFrequencyResponse_) tailResponse_[k] = std::fmax(tailResponse_[k], tail[k]);
    }
    smoothTailResponse(tailResponse_);
}

}  // namespace tevrin

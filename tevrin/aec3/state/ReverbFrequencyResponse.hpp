#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"

#include <array>
#include <optional>
#include <span>

namespace tevrin {

// The spectral shape of the reverberant tail relative to the direct path.
class ReverbFrequencyResponse {
public:
    explicit ReverbFrequencyResponse(const EchoCanceller3Config& config)
        : useConservativeTailFrequencyResponse_(config.echo_path_strength.use_conservative_tail_frequency_response) {}

    // delayBlocks lies below the number of partitions of frequencyResponse.
    void update(std::span<const PartitionResponse> frequencyResponse, int delayBlocks, std::optional<float> quality,
                bool stationaryBlock);

    const std::array<float, kFftLengthBy2Plus1>& tailResponse() const { return tailResponse_; }
    float averageDecay() const { return averageDecay_; }

private:
    float averageDecay_ = 0.f;
    std::array<float, kFftLengthBy2Plus1> tailResponse_{};
    bool useConservativeTailFrequencyResponse_;
};

// Raises every inner bin to at least the mean of its neighbours, left to right over the updated values.
void smoothTailResponse(std::span<float, kFftLengthBy2Plus1> tail);

}  // namespace tevrin

#pragma once
// Resampling of a per-frame weight curve to another frame count by two-tap linear interpolation
// with precomputed coefficients (half-sample-centre convention), in single precision.
#include <cstdint>
#include <vector>

namespace vocalith::WeightInterpolation {

struct InterpolationCoefficients {
    // Both lengths must be at least 1 (caller's obligation).
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;  // never above inputLength − 1
    std::vector<float> lowerWeights;         // 1 − fraction
    std::vector<float> upperWeights;         // the fraction
    std::int64_t highestIndex = 0;
    std::int64_t outputLength = 0;

    // input[lower] × lowerWeight + input[upper] × upperWeight per position, never fused. An empty
    // input gives an empty output; otherwise it must hold at least highestIndex + 1 values.
    std::vector<float> interpolate(const std::vector<float>& input) const;
};

}  // namespace vocalith::WeightInterpolation

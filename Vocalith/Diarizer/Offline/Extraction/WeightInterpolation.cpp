/*
 * Works out two input indices and two weights for each output position once, so that interpolate
 * needs only lookups and a weighted sum, and one set of coefficients can serve many curves.
 */
#include "Vocalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength)
    : outputLength(outputLength) {
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(outputLength, 0));
    lowerIndices.reserve(count);
    upperIndices.reserve(count);
    lowerWeights.reserve(count);
    upperWeights.reserve(count);
    const float ratio = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const auto last = static_cast<float>(inputLength - 1);
    for (std::int64_t i = 0; i < outputLength; ++i) {
        // Going from 4 to 8 values, i = 3 gives 3.5 / 2 − 0.5 = 1.25: input 1 weighs 0.75 and
        // input 2 weighs 0.25. For i = 0 the result is −0.25, which is clamped to 0.
        float x = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
        if (x > last) x = last;
        if (x <= 0) x = 0;
        const auto lower = static_cast<std::int64_t>(std::floor(x));
        // The last input has no right neighbour, so both indices coincide there and the fraction
        // is 0.
        const std::int64_t upper = std::min(inputLength - 1, lower + 1);
        const float fraction = x - static_cast<float>(lower);
        lowerIndices.push_back(lower);
        upperIndices.push_back(upper);
        lowerWeights.push_back(1.0f - fraction);
        upperWeights.push_back(fraction);
        highestIndex = std::max(highestIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
    if (input.empty()) return {};
    std::vector<float> output(lowerIndices.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        // Indices are not checked against the input here.
        const float a = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
        const float b = input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
        output[i] = a + b;
    }
    return output;
}

}  // namespace vocalith::WeightInterpolation

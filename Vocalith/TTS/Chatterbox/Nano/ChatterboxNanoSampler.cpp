#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSampler.hpp"

#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/TokenSampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vocalith::ChatterboxNanoSampler {
namespace {

constexpr float kNanoNegativeInfinity = -std::numeric_limits<float>::infinity();

float nanoPeak(std::span<const float> logits) {
    float peak = kNanoNegativeInfinity;
    for (const float score : logits)
        if (score > peak) peak = score;
    return peak;
}

// exp(score − max) per score, 0 for negative infinity (and for NaN, which has no weight); returns
// the sum in single precision. An infinite largest score is certain: each score at +∞ weighs 1,
// every other 0 (exp(∞ − ∞) would make every weight NaN).
float nanoWeights(std::span<const float> logits, std::vector<float>& weights) {
    const float peak = nanoPeak(logits);
    weights.assign(logits.size(), 0.0f);
    float sum = 0.0f;
    if (peak == kNanoNegativeInfinity) return sum;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (std::isnan(logits[i]) || logits[i] == kNanoNegativeInfinity) continue;
        if (std::isinf(peak)) {
            if (logits[i] != peak) continue;
            weights[i] = 1.0f;
        } else {
            weights[i] = std::exp(logits[i] - peak);
        }
        sum += weights[i];
    }
    return sum;
}

// The limit of a vanishing temperature: every score below the largest (NaN included) removed, ties
// kept.
void nanoKeepPeaks(std::span<float> logits) {
    const float peak = nanoPeak(logits);
    for (float& score : logits)
        if (!(score == peak)) score = kNanoNegativeInfinity;
}

// Whether dividing by the temperature leaves the float range: its reciprocal overflows (below about
// 3e-39), or a finite score grows infinite.
bool nanoScaleOverflows(std::span<const float> logits, float scale) {
    if (std::isinf(scale)) return true;
    return std::any_of(logits.begin(), logits.end(),
                       [scale](float score) { return std::isfinite(score) && std::isinf(score * scale); });
}

}  // namespace

std::int64_t sample(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                    std::int64_t topK, float topP, float repetitionPenalty, SplitMix64& rng) {
    ChatterboxPipelineSteps::requireFiniteSetting("temperature", temperature);
    ChatterboxPipelineSteps::requireFiniteSetting("top-p", topP);
    ChatterboxPipelineSteps::requirePositiveSetting("repetition penalty", repetitionPenalty);
    const std::size_t n = logits.size();
    // A temperature too small to divide by is sampled greedily: the largest score before the
    // filters and again after the penalty, as the scaled scores would have it in the limit.
    bool greedy = false;
    if (temperature > 0.0f && temperature != 1.0f) {
        const float scale = 1.0f / temperature;
        greedy = nanoScaleOverflows(logits, scale);
        if (greedy)
            nanoKeepPeaks(logits);
        else
            for (float& score : logits) score *= scale;
    }
    if (topK > 0 && static_cast<std::uint64_t>(topK) < n) {
        std::vector<float> sorted(logits.begin(), logits.end());
        std::sort(sorted.begin(), sorted.end(), TokenSampling::ranksBefore);
        const float kth = sorted[static_cast<std::size_t>(topK - 1)];
        for (float& score : logits)
            if (score < kth || std::isnan(score)) score = kNanoNegativeInfinity;
    }
    std::vector<float> weights;
    if (topP < 1.0f) {
        const float sum = nanoWeights(logits, weights);
        const TokenSampling::Nucleus kept = TokenSampling::nucleus(weights, topP, sum);
        for (std::size_t rank = kept.kept; rank < n; ++rank) logits[kept.order[rank]] = kNanoNegativeInfinity;
    }
    if (repetitionPenalty != 1.0f)
        TokenSampling::penaliseRepeats(logits, generated, repetitionPenalty,
                                       TokenSampling::PenalisedScores::finiteOnly);
    if (greedy) nanoKeepPeaks(logits);
    const float sum = nanoWeights(logits, weights);
    return TokenSampling::drawIndex(weights, sum * nextUnitFloat(rng));
}

}  // namespace vocalith::ChatterboxNanoSampler

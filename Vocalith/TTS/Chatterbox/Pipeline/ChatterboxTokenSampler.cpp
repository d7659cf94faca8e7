#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/TokenSampling.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

// Temperatures at or below this divide by it instead, so the logits grow large but stay finite.
constexpr float kSamplerLeastTemperature = 1e-6f;

}  // namespace

std::int64_t ChatterboxSynthesizer::sample(std::span<float> logits, std::span<const std::int64_t> generated,
                                           float temperature, float repetitionPenalty, float minP, float topP,
                                           SplitMix64& rng) {
    ChatterboxPipelineSteps::requireFiniteSetting("temperature", temperature);
    ChatterboxPipelineSteps::requirePositiveSetting("repetition penalty", repetitionPenalty);
    ChatterboxPipelineSteps::requireShareSetting("min-p", minP);
    ChatterboxPipelineSteps::requireFiniteSetting("top-p", topP);
    const std::size_t n = logits.size();
    if (repetitionPenalty != 1.0f)
        TokenSampling::penaliseRepeats(logits, generated, repetitionPenalty, TokenSampling::PenalisedScores::all);
    if (temperature != 1.0f) {
        const float t = temperature <= kSamplerLeastTemperature ? kSamplerLeastTemperature : temperature;
        const float scale = 1.0f / t;
        for (float& logit : logits) logit *= scale;
    }

    float m = -INFINITY;
    for (const float logit : logits)
        if (logit > m) m = logit;
    std::vector<float> p(n);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = std::exp(logits[i] - m);
        // A NaN logit is impossible rather than poisoning every probability; a largest logit of +∞
        // (inf − inf) is certain. When every logit is −∞ (−inf + inf) nothing is drawable.
        if (std::isnan(p[i])) p[i] = logits[i] == m && m == INFINITY ? 1.0f : 0.0f;
        sum += p[i];
    }
    if (sum > 0.0f)
        for (float& value : p) value /= sum;

    if (minP > 0.0f) {
        float pmax = 0.0f;
        for (const float value : p)
            if (value > pmax) pmax = value;
        const float floor = pmax * minP;
        float kept = 0.0f;
        for (float& value : p) {
            if (value < floor) value = 0.0f;
            kept += value;
        }
        if (kept > 0.0f)
            for (float& value : p) value /= kept;
    }

    if (topP < 1.0f) {
        // The probabilities are normalised already: divided by 1 they stay as they are.
        const TokenSampling::Nucleus kept = TokenSampling::nucleus(p, topP, 1.0f);
        for (std::size_t k = kept.kept; k < n; ++k) p[kept.order[k]] = 0.0f;
        if (kept.total > 0.0f)
            for (float& value : p) value /= kept.total;
    }

    return TokenSampling::drawIndex(p, nextUnitFloat(rng));
}

}  // namespace vocalith

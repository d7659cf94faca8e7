#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxPipelineSteps.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vocalith {
namespace {

// Temperatures at or below this divide by it instead, so the logits grow large but stay finite.
constexpr float kSamplerLeastTemperature = 1e-6f;

// Larger probability first; NaN after every number, all NaNs equal: a strict weak order whatever
// the values, which the sort needs.
bool samplerRanksBefore(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

std::int64_t ChatterboxSynthesizer::sample(std::span<float> logits, std::span<const std::int64_t> generated,
                                           float temperature, float repetitionPenalty, float minP, float topP,
                                           SplitMix64& rng) {
    ChatterboxPipelineSteps::requireFiniteSetting("temperature", temperature);
    ChatterboxPipelineSteps::requireFiniteSetting("repetition penalty", repetitionPenalty);
    ChatterboxPipelineSteps::requireFiniteSetting("min-p", minP);
    ChatterboxPipelineSteps::requireFiniteSetting("top-p", topP);
    const std::size_t n = logits.size();
    if (repetitionPenalty != 1.0f) {
        std::vector<std::int64_t> ids(generated.begin(), generated.end());
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (const std::int64_t id : ids) {
            if (id < 0 || static_cast<std::uint64_t>(id) >= n) continue;
            float& logit = logits[static_cast<std::size_t>(id)];
            logit = logit < 0 ? logit * repetitionPenalty : logit / repetitionPenalty;
        }
    }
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
        // A NaN logit is impossible rather than poisoning every probability; an infinite largest
        // logit (inf − inf) is certain.
        if (std::isnan(p[i])) p[i] = logits[i] == m ? 1.0f : 0.0f;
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
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return samplerRanksBefore(p[a], p[b]); });
        float total = 0.0f;
        std::size_t cut = n;
        for (std::size_t k = 0; k < n; ++k) {
            total += p[order[k]];
            if (total >= topP) {
                cut = k + 1;
                break;
            }
        }
        for (std::size_t k = cut; k < n; ++k) p[order[k]] = 0.0f;
        if (total > 0.0f)
            for (float& value : p) value /= total;
    }

    float u = nextUnitFloat(rng);
    std::int64_t lastPositive = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(p[i] > 0.0f)) continue;
        lastPositive = static_cast<std::int64_t>(i);
        u -= p[i];
        if (u <= 0.0f) return lastPositive;
    }
    return lastPositive;
}

}  // namespace vocalith

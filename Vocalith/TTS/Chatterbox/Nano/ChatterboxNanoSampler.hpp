#pragma once
// The token choice of Chatterbox Nano: temperature, top-k, top-p and a repetition penalty on the
// survivors, then one weighted draw from the seeded generator. Its draws are part of the engine's
// output: a changed step changes the speech of every seed.
#include "Vocalith/Shared/SplitMix64.hpp"

#include <cstdint>
#include <span>

namespace vocalith::ChatterboxNanoSampler {

// `logits` are changed in place. `topK` 0 or at least the score count, `topP` 1 and a penalty of 1
// each switch their step off; a temperature of 0 or 1 leaves the scores unscaled, a negative one is
// taken as 1 (the scores unscaled too), and one too small
// to divide the scores by (they would leave the float range) chooses the largest score. A score of
// +∞ is certain. Returns the chosen index; 0 when no score is left above negative infinity. Throws
// ChatterboxError processingFailed for a temperature, top-p or penalty that is NaN or infinite.
std::int64_t sample(std::span<float> logits, std::span<const std::int64_t> generated, float temperature,
                    std::int64_t topK, float topP, float repetitionPenalty, SplitMix64& rng);

}  // namespace vocalith::ChatterboxNanoSampler

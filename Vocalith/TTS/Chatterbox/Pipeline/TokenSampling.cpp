/*
 * Holds the shared steps that turn a model's scores into one token index: penalise repeats, rank
 * and cut, then draw. The functions keep no state, and only the penalty writes to its caller's
 * scores.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/TokenSampling.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vocalith::TokenSampling {

bool ranksBefore(float a, float b) {
    // A bare a > b would make NaN equivalent to every number, which breaks the ordering
    // stable_sort relies on.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

void penaliseRepeats(std::span<float> logits, std::span<const std::int64_t> generated, float penalty,
                     PenalisedScores which) {
    // Works on a sorted copy without duplicates, so an id generated three times is penalised once.
    std::vector<std::int64_t> ids(generated.begin(), generated.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::int64_t id : ids) {
        if (id < 0 || static_cast<std::uint64_t>(id) >= logits.size()) continue;
        float& score = logits[static_cast<std::size_t>(id)];
        if (which == PenalisedScores::finiteOnly && !std::isfinite(score)) continue;
        // With a penalty of 2, a score of 3 becomes 1.5 and -3 becomes -6; dividing the negative
        // one would raise it.
        score = score < 0 ? score * penalty : score / penalty;
    }
}

Nucleus nucleus(std::span<const float> weights, float topP, float divisor) {
    const std::size_t n = weights.size();
    Nucleus result;
    result.order.resize(n);
    std::iota(result.order.begin(), result.order.end(), std::size_t{0});
    std::stable_sort(result.order.begin(), result.order.end(),
                     [&](std::size_t a, std::size_t b) { return ranksBefore(weights[a], weights[b]); });
    result.kept = n;
    for (std::size_t rank = 0; rank < n; ++rank) {
        result.total += weights[result.order[rank]] / divisor;
        // The entry that reaches topP is kept too: 0.5, 0.3, 0.2 with topP 0.7 keeps two.
        if (result.total >= topP) {
            result.kept = rank + 1;
            break;
        }
    }
    return result;
}

std::int64_t drawIndex(std::span<const float> weights, float target) {
    std::int64_t lastPositive = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Written as a negated comparison so that NaN weights are skipped along with zero and
        // negative ones.
        if (!(weights[i] > 0.0f)) continue;
        lastPositive = static_cast<std::int64_t>(i);
        target -= weights[i];
        if (target <= 0.0f) return lastPositive;
    }
    return lastPositive;
}

}  // namespace vocalith::TokenSampling

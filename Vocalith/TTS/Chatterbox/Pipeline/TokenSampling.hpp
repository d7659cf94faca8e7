#pragma once
// The steps both Chatterbox samplers take alike: the repetition penalty over the distinct ids
// already generated, the nucleus (top-p) cut over weights ranked largest first, and the weighted
// draw. Each sampler orders them, and normalises between them, in its own way.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vocalith::TokenSampling {

// Larger first, NaN after every number and all NaNs equal: a strict weak order whatever a model
// returns, which the sorts need.
bool ranksBefore(float a, float b);

enum class PenalisedScores {
    all,         // every generated id's score, infinite and NaN ones included
    finiteOnly,  // infinite and NaN scores stay as they are
};

// Each distinct id of `generated` within the scores has its score divided by `penalty` when it is
// not negative, multiplied by it otherwise. Ids outside the scores are passed over.
void penaliseRepeats(std::span<float> logits, std::span<const std::int64_t> generated, float penalty,
                     PenalisedScores which);

struct Nucleus {
    std::vector<std::size_t> order;  // the indices, largest weight first (a stable order)
    std::size_t kept = 0;            // the leading entries of `order` inside the nucleus
    float total = 0;                 // their sum, each divided by the divisor
};

// The smallest leading run of `weights` in rank order whose sum (each divided by `divisor`, in
// single precision) reaches `topP`; all of them, and their whole sum, when none does.
Nucleus nucleus(std::span<const float> weights, float topP, float divisor);

// The index where `target` is used up subtracting the positive weights in index order; the last
// positive index when it never is, 0 when there is none.
std::int64_t drawIndex(std::span<const float> weights, float target);

}  // namespace vocalith::TokenSampling

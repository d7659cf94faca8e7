#pragma once
// The draws of the token-model engines, all from one vocalith::SplitMix64 per synthesis passed by
// reference, so that a seed fixes every token choice, noise value and phase. The values are part of
// the engines' output: a changed step or constant changes the audio of every seed.
#include "Vocalith/Shared/SplitMix64.hpp"

namespace vocalith {

// A double in [0, 1) from the top 53 bits of one step.
double nextUnit(SplitMix64& generator);
// nextUnit narrowed to single precision (rounded to nearest): it can be 1.0f.
float nextUnitFloat(SplitMix64& generator);
// A standard normal value from two steps (Box-Muller, cosine branch only).
double nextGaussian(SplitMix64& generator);
// A phase in about [-π, π) from one step, in single precision.
float nextPhase(SplitMix64& generator);

}  // namespace vocalith

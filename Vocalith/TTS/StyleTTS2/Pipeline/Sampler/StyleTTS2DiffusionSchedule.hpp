#pragma once
// The noise-level schedule of a Karras diffusion sampler. A public utility: the fused sampler model
// of the StyleTTS2 pipeline carries its own schedule.
#include <vector>

namespace vocalith {

// The Karras noise levels of a diffusion sampler, from sigmaMax down to sigmaMin, then an exact 0:
// numSteps + 1 values. std::invalid_argument for fewer than 2 steps.
struct StyleTTS2DiffusionSchedule {
    static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace vocalith

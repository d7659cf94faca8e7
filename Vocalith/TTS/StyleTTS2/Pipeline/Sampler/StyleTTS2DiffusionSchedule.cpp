/*
 * Interpolates evenly between the rho-th roots of the two end levels and raises each point back to
 * the power rho, which for rho above 1 crowds the levels towards sigmaMin.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>
#include <stdexcept>

namespace vocalith {

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps < 2) throw std::invalid_argument("StyleTTS2DiffusionSchedule: fewer than 2 steps");
    const double inverseRho = 1.0 / rho;
    const double a = std::pow(sigmaMax, inverseRho);
    const double b = std::pow(sigmaMin, inverseRho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        // Runs from 0 (sigmaMax) to 1 (sigmaMin) inclusive; one step would divide by zero here.
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace vocalith

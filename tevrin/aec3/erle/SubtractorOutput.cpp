/*
 * Sums the squares and finds the peaks of one block's signals; the energies are plain totals, not
 * means.
 */
#include "tevrin/aec3/erle/SubtractorOutput.hpp"

#include <cmath>

namespace tevrin {
namespace {

float energy(std::span<const float> x) {
    float sum = 0.f;
    for (float v : x) sum += v * v;
    return sum;
}

// std::fmax returns the other operand when one is NaN, so such a sample leaves the maximum alone;
// an empty span gives 0.
float maxAbs(std::span<const float> x) {
    float largest = 0.f;
    for (float v : x) largest = std::fmax(largest, std::abs(v));
    return largest;
}

}  // namespace

void SubtractorOutput::computeMetrics(std::span<const float> capture) {
    capture_energy = energy(capture);
    refined_error_energy = energy(refined_error);
    coarse_error_energy = energy(coarse_error);
    refined_echo_energy = energy(refined_echo_estimate);
    coarse_echo_energy = energy(coarse_echo_estimate);
    refined_echo_max_abs = maxAbs(refined_echo_estimate);
    coarse_echo_max_abs = maxAbs(coarse_echo_estimate);
}

}  // namespace tevrin

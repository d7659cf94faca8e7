/*
 * Scales vectors to unit length and sums exponentials in the log domain, leaving the bulk
 * arithmetic to vDSP and vForce.
 */
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include "platform/accel/VDSP.hpp"
#include "platform/accel/VForce.hpp"

#include <cmath>
#include <limits>

namespace vocalith::VDSPOperations {

std::vector<float> l2Normalize(const std::vector<float>& vector) {
    if (vector.empty()) return {};
    float norm = std::sqrt(platform::vdsp::dotpr(vector.data(), vector.data(), vector.size()));
    // Written as a negated comparison so that a NaN norm is replaced too.
    if (!(norm > 1e-12f)) norm = 1e-12f;
    std::vector<float> result(vector.size());
    platform::vdsp::vsmul(vector.data(), 1.0f / norm, result.data(), vector.size());
    return result;
}

float logSumExp(const std::vector<float>& values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float largest = values.front();
    for (float value : values)
        if (value > largest) largest = value;
    std::vector<float> shifted(values.size());
    // For finite input each shifted value is at most 0 and its exponential at most 1: {1000, 1000}
    // becomes {0, 0}, and the result is 1000 + log 2.
    for (std::size_t i = 0; i < values.size(); ++i) shifted[i] = values[i] - largest;
    platform::vforce::vvexpf(shifted.data(), shifted.data(), shifted.size());
    const float sum = platform::vdsp::sve(shifted.data(), shifted.size());
    return largest + std::log(sum);
}

}  // namespace vocalith::VDSPOperations

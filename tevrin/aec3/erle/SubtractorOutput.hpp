#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"

#include <array>
#include <span>

namespace tevrin {

// What the two adaptive filters left of one capture channel's block. The subtractor writes the
// signal fields (echo estimates, errors and their spectra) and then computeMetrics fills the
// energies and peaks; every field is zero in a fresh record.
struct SubtractorOutput {
    std::array<float, kBlockSize> refined_echo_estimate{};
    std::array<float, kBlockSize> coarse_echo_estimate{};
    std::array<float, kBlockSize> refined_error{};
    std::array<float, kBlockSize> coarse_error{};
    FftData refined_error_spectrum;
    std::array<float, kFftLengthBy2Plus1> refined_error_power{};
    std::array<float, kFftLengthBy2Plus1> coarse_error_power{};

    float refined_echo_energy = 0.f;
    float coarse_echo_energy = 0.f;
    float refined_error_energy = 0.f;
    float coarse_error_energy = 0.f;
    float capture_energy = 0.f;
    float refined_echo_max_abs = 0.f;
    float coarse_echo_max_abs = 0.f;

    void reset() { *this = SubtractorOutput{}; }

    // Energies of the four signal fields and of the given capture samples (normally one block;
    // any length is accepted), and the largest magnitudes of the echo estimates, NaN ignored.
    void computeMetrics(std::span<const float> capture);
};

}  // namespace tevrin

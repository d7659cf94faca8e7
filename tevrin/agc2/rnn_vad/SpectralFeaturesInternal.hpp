#pragma once

#include "tevrin/agc2/rnn_vad/RnnVadCommon.hpp"

#include <array>
#include <span>

namespace tevrin::rnn_vad {

constexpr float kDctScalingFactor = 0.30151135f;  // √(2/22)

using CosineTable = std::array<std::array<float, kNumBands>, kNumBands>;

// Band edges in bins of a 20 ms spectrum at 24 kHz (50 Hz apart), as the widths between them.
constexpr std::array<int, kOpsBands - 1> kOpusBandWidths24kHz = {4, 4, 4,  4,  4,  4,  4,  4,  8, 8,
                                                                 8, 8, 16, 16, 16, 24, 24, 32, 48};

// Energy (or cross-energy) of two spectra in 20 triangular bands.
class SpectralCorrelator {
public:
    SpectralCorrelator();

    // Spectra in the ordered layout (DC real, Nyquist real, then re/im of bins 1..239).
    void computeAutoCorrelation(std::span<const float> x, std::span<float, kOpsBands> bandEnergies) const;
    void computeCrossCorrelation(std::span<const float> x, std::span<const float> y,
                                 std::span<float, kOpsBands> bandEnergies) const;

    std::span<const float> weights() const { return weights_; }

private:
    std::array<float, kFrameSize20ms24kHz / 2> weights_{};
};

// 22 log band energies, each floored 1.5 below the running maximum (the last two bands have no
// energy and carry the floor).
void computeSmoothedLogMagnitudeSpectrum(std::span<const float> bandEnergies, std::span<float, kNumBands> logSpectrum);

// Cosine table of the 22-point DCT; column 0 scaled by √0.5.
CosineTable computeDctTable();

// out[j] = √(2/22)·Σ in[i]·table[i][j] for j < out.size(); in and out hold at most 22 values.
void computeDct(std::span<const float> in, const CosineTable& table, std::span<float> out);

}  // namespace tevrin::rnn_vad

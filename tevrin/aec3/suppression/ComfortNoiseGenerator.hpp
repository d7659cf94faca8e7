#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin {

// Tracks the stationary near-end background noise of every capture channel and produces random-phase
// noise transforms with that spectrum (band 0) and with its flat upper level (upper bands).
// Its estimate also masks the suppression gain.
class ComfortNoiseGenerator {
public:
    using Spectrum = std::array<float, kFftLengthBy2Plus1>;

    ComfortNoiseGenerator(const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    // capturePower, lowerNoise and upperNoise hold one entry per capture channel of the construction.
    // The imaginary parts of bins 0 and 64 of the outputs are left untouched.
    void compute(bool saturatedCapture, std::span<const Spectrum> capturePower, std::span<FftData> lowerNoise,
                 std::span<FftData> upperNoise);

    std::span<const Spectrum> noiseSpectrum() const { return noisePower_; }

    float noiseFloor() const { return noiseFloor_; }

private:
    std::size_t numCaptureChannels_;
    std::vector<Spectrum> smoothedCapturePower_;
    std::vector<Spectrum> noisePower_;
    std::vector<Spectrum> initialNoisePower_;
    bool initialNoisePresent_ = true;
    std::uint32_t seed_ = 42;
    float noiseFloor_;
    int blocksCounted_ = 0;
    std::array<int, kFftLengthBy2 - 1> indices_{};
    Spectrum amplitude_{};
};

}  // namespace tevrin

#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Applies the suppression gain to band 0 in the frequency domain, fills what it removes with comfort noise,
// synthesises by windowed overlap-add and scales the upper bands, delaying them one block to stay aligned
// with band 0. Output samples are clamped to the 16-bit range.
class SuppressionFilter {
public:
    SuppressionFilter(int sampleRateHz, std::size_t numCaptureChannels);

    // Every per-channel span holds at least numCaptureChannels entries; gain values lie in [0, 1] and
    // capture has at most sampleRateHz / 16000 bands (broken contracts abort).
    void applyGain(std::span<const FftData> comfortNoise, std::span<const FftData> highBandComfortNoise,
                   std::span<const float, kFftLengthBy2Plus1> gain, float highBandsGain,
                   std::span<const FftData> transforms, Block& capture);

private:
    std::size_t numBands_;
    std::size_t numCaptureChannels_;
    // [band][channel]: band 0 keeps the second half of the previous inverse transform, the upper bands the
    // previous block's samples.
    std::vector<std::vector<std::array<float, kBlockSize>>> overlapMemory_;
    std::array<float, kFftLength> window_{};
    Aec3Fft fft_;
    std::array<float, kFftLengthBy2Plus1> noiseGain_{};
    std::array<float, kFftLength> timeDomain_{};
    FftData work_;
};

}  // namespace tevrin

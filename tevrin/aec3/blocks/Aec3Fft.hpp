#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"

#include <array>
#include <span>

namespace tevrin {

// The canceller's 128-point transforms between blocks and FftData.
class Aec3Fft {
public:
    enum class Window { Rectangular, Hanning, SqrtHanning };

    // Forward transform; x is used as work space.
    void fft(std::span<float, kFftLength> x, FftData& out) const;
    // Inverse transform, unscaled: the callers scale.
    void ifft(const FftData& in, std::span<float, kFftLength> out) const;

    // Transform of the previous block followed by the current one.
    void paddedFft(std::span<const float, kBlockSize> x, std::span<const float, kBlockSize> xOld, Window window,
                   FftData& out) const;
    void paddedFftRect(std::span<const float, kBlockSize> x, std::span<const float, kBlockSize> xOld,
                       FftData& out) const {
        paddedFft(x, xOld, Window::Rectangular, out);
    }
    // Transform of one block of zeros followed by x.
    void zeroPaddedFft(std::span<const float, kBlockSize> x, Window window, FftData& out) const;
};

}  // namespace tevrin

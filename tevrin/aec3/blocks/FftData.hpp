#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <span>

namespace tevrin {

// 65 bins of a 128-point transform. The imaginary parts of bins 0 and 64 are always zero.
struct FftData {
    std::array<float, kFftLengthBy2Plus1> re{};
    std::array<float, kFftLengthBy2Plus1> im{};

    void clear() {
        re.fill(0.f);
        im.fill(0.f);
    }

    void spectrum(SimdBackend backend, std::span<float, kFftLengthBy2Plus1> power) const {
        simd::powerSpectrum(backend, re, im, power);
    }
};

}  // namespace tevrin

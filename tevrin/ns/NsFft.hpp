#pragma once

#include "tevrin/fft/Fft4g.hpp"
#include "tevrin/ns/NsCommon.hpp"

#include <array>

namespace tevrin::ns {

// The suppressor's 256-point real transform, unpacked into separate real and imaginary
// halves (bins 0..128) and scaled by 2/256 on the way back.
class NsFft {
public:
    NsFft();

    // timeData is transformed in place (its content is consumed).
    void forward(std::array<float, kFftSize>& timeData, std::array<float, kFftSize>& real,
                 std::array<float, kFftSize>& imag) const;
    void inverse(const std::array<float, kFftSize>& real, const std::array<float, kFftSize>& imag,
                 std::array<float, kFftSize>& timeData) const;

private:
    Fft4g fft_;
};

}  // namespace tevrin::ns

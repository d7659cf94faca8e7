/*
 * Converts between the transform's packed layout, where slot 1 holds the real part of bin 128, and
 * separate arrays. Bins 0 and 128 of a real signal have no imaginary part, so forward writes zeros
 * there and inverse ignores them; entries above bin 128 are neither written nor read.
 */
#include "tevrin/ns/NsFft.hpp"

namespace tevrin::ns {

NsFft::NsFft() : fft_(kFftSize) {}

void NsFft::forward(std::array<float, kFftSize>& timeData, std::array<float, kFftSize>& real,
                    std::array<float, kFftSize>& imag) const {
    fft_.rdft(timeData);
    real[0] = timeData[0];
    imag[0] = 0.0f;
    real[kFftSize / 2] = timeData[1];
    imag[kFftSize / 2] = 0.0f;
    for (std::size_t k = 1; k < kFftSize / 2; ++k) {
        real[k] = timeData[2 * k];
        imag[k] = timeData[2 * k + 1];
    }
}

void NsFft::inverse(const std::array<float, kFftSize>& real, const std::array<float, kFftSize>& imag,
                    std::array<float, kFftSize>& timeData) const {
    timeData[0] = real[0];
    timeData[1] = real[kFftSize / 2];
    for (std::size_t k = 1; k < kFftSize / 2; ++k) {
        timeData[2 * k] = real[k];
        timeData[2 * k + 1] = imag[k];
    }
    fft_.irdft(timeData);
    for (float& v : timeData) v *= 0.0078125f;
}

}  // namespace tevrin::ns

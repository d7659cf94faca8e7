/*
 * Moves signals between time blocks and 65-bin spectra through the in-place Ooura transform. The
 * two padded variants build a 128-sample buffer, window it and pass it to fft, which unpacks the
 * transform's layout into FftData; ifft packs it again. The window tables are built on first use
 * and then shared.
 */
#include "tevrin/aec3/blocks/Aec3Fft.hpp"

#include "tevrin/fft/OouraFft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tevrin {
namespace {

// sin(pi n / 128) for the 128 samples of two blocks.
const std::array<float, kFftLength>& sqrtHanning128() {
    static const std::array<float, kFftLength> window = [] {
        std::array<float, kFftLength> w{};
        for (std::size_t n = 0; n < kFftLength; ++n) {
            // The squares of entries 64 apart add up to 1, for instance 0.5 + 0.5 at n = 32 and
            // 96, so applying the window twice with half overlap keeps the level.
            w[n] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / kFftLength));
        }
        return w;
    }();
    return window;
}

// 0.5 (1 - cos(2 pi n / 63)) over one block: zero at both ends.
const std::array<float, kBlockSize>& hanning64() {
    static const std::array<float, kBlockSize> window = [] {
        std::array<float, kBlockSize> w{};
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            w[n] = static_cast<float>(
                0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / (kBlockSize - 1))));
        }
        return w;
    }();
    return window;
}

}  // namespace

// For real input, bins 0 and 64 have no imaginary part, so the packed result keeps their real
// parts in x[0] and x[1]. Bin 1 then sits in x[2] and x[3], and bin 63 in x[126] and x[127].
void Aec3Fft::fft(std::span<float, kFftLength> x, FftData& out) const {
    OouraFft::forward(x);
    out.re[0] = x[0];
    out.im[0] = 0.f;
    out.re[kFftLengthBy2] = x[1];
    out.im[kFftLengthBy2] = 0.f;
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        out.re[k] = x[2 * k];
        out.im[k] = x[2 * k + 1];
    }
}

// Mirrors the packing of fft. The imaginary parts of bins 0 and 64 have no slot and are ignored.
void Aec3Fft::ifft(const FftData& in, std::span<float, kFftLength> out) const {
    out[0] = in.re[0];
    out[1] = in.re[kFftLengthBy2];
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        out[2 * k] = in.re[k];
        out[2 * k + 1] = in.im[k];
    }
    OouraFft::inverse(out);
}

void Aec3Fft::paddedFft(std::span<const float, kBlockSize> x, std::span<const float, kBlockSize> xOld, Window window,
                        FftData& out) const {
    // Left uninitialised because the two copies fill all 128 entries. The local copy also spares
    // the inputs, as fft overwrites its argument.
    std::array<float, kFftLength> buffer;
    std::copy(xOld.begin(), xOld.end(), buffer.begin());
    std::copy(x.begin(), x.end(), buffer.begin() + kBlockSize);
    switch (window) {
        case Window::Rectangular: break;
        case Window::SqrtHanning: {
            const auto& w = sqrtHanning128();
            for (std::size_t n = 0; n < kFftLength; ++n) buffer[n] *= w[n];
            break;
        }
        // The Hanning table covers only 64 samples, not the 128 of this buffer.
        case Window::Hanning: fatal("internal error: entered unreachable code: Hanning not supported for PaddedFft");
    }
    fft(buffer, out);
}

void Aec3Fft::zeroPaddedFft(std::span<const float, kBlockSize> x, Window window, FftData& out) const {
    // The zero initialisation supplies the first half; x goes into entries 64 to 127 only.
    std::array<float, kFftLength> buffer{};
    switch (window) {
        case Window::Rectangular: std::copy(x.begin(), x.end(), buffer.begin() + kBlockSize); break;
        case Window::Hanning: {
            const auto& w = hanning64();
            for (std::size_t n = 0; n < kBlockSize; ++n) buffer[kBlockSize + n] = x[n] * w[n];
            break;
        }
        case Window::SqrtHanning:
            fatal("internal error: entered unreachable code: SqrtHanning not supported for ZeroPaddedFft");
    }
    fft(buffer, out);
}

}  // namespace tevrin

/*
 * Supplies the suppressor's shared numerics: level records, fast logarithms and exponentials, the
 * window and the magnitude spectrum. The exponentials to base e scale by log2Approx(10) rather
 * than the exact constant, and the magnitudes are at least 1, which keeps the logarithms taken of
 * them positive.
 */
#include "tevrin/ns/NsCommon.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace tevrin::ns {
namespace {

constexpr std::array<NsLevelParams, 4> kLevels{{
    {1.0f, 0.5f, false},
    {1.0f, 0.25f, true},
    {1.1f, 0.125f, true},
    {1.25f, 0.09f, true},
}};

constexpr float kLog10Of2Reciprocal = 3.3073044f;  // log2Approx(10)
constexpr float kLog10OfE = 0.4342945f;

}  // namespace

// Masking keeps the index within the four records whatever value was cast to the enum.
const NsLevelParams& nsLevelParams(NsLevel level) { return kLevels[static_cast<std::size_t>(level) & 3u]; }

float log2Approx(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // bits · 2^-23 is exact in double, so the float conversion is the one rounding.
    const auto scaled = static_cast<float>(static_cast<double>(bits) * 0x1p-23);
    // Exponent plus mantissa, read as one number, approximates the logarithm: 8 gives 130 - 126.94
    // = 3.06. Input should be positive; zero yields about -126.94 instead of minus infinity.
    return scaled - 126.9426956f;
}

float logApprox(float x) { return log2Approx(x) * 0.6931472f; }

float expApprox(float x) { return std::exp2((x * kLog10OfE) * kLog10Of2Reciprocal); }

float expNegApprox(float x) { return std::exp2((x * -kLog10OfE) * kLog10Of2Reciprocal); }

float powApprox(float base, float p) { return std::exp2(p * log2Approx(base)); }

const std::array<float, kFftSize>& analysisWindow() {
    static const std::array<float, kFftSize> window = [] {
        std::array<float, kFftSize> w{};
        for (std::size_t n = 0; n < kOverlapSize; ++n) {
            w[n] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / 192.0));
        }
        for (std::size_t n = kOverlapSize; n <= kFrameSize; ++n) w[n] = 1.0f;
        // Mirrors the rise, so it must come after that loop: sample 161 takes 95, and 255 takes 1.
        for (std::size_t n = kFrameSize + 1; n < kFftSize; ++n) w[n] = w[kFftSize - n];
        return w;
    }();
    return window;
}

void magnitudeSpectrum(const std::array<float, kFftSize>& real, const std::array<float, kFftSize>& imag,
                       Spectrum& spectrum) {
    spectrum[0] = std::fabs(real[0]) + 1.0f;
    spectrum[kFftSizeBy2Plus1 - 1] = std::fabs(real[kFftSizeBy2Plus1 - 1]) + 1.0f;
    for (std::size_t k = 1; k < kFftSizeBy2Plus1 - 1; ++k) {
        spectrum[k] = std::sqrt(real[k] * real[k] + imag[k] * imag[k]) + 1.0f;
    }
}

}  // namespace tevrin::ns

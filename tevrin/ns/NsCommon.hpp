#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tevrin::ns {

// Frame geometry of band 0 at 16 kHz: 160 new samples, 96 kept, 256-point transform.
inline constexpr std::size_t kFrameSize = 160;
inline constexpr std::size_t kOverlapSize = 96;
inline constexpr std::size_t kFftSize = 256;
inline constexpr std::size_t kFftSizeBy2Plus1 = 129;
inline constexpr int kStartupFrames = 50;

using Spectrum = std::array<float, kFftSizeBy2Plus1>;

// Suppression level: about 6, 12, 18 and 21 dB of attenuation floor.
enum class NsLevel : std::uint8_t { Low = 0, Moderate = 1, High = 2, VeryHigh = 3 };

struct NsLevelParams {
    float overSubtraction = 1.0f;  // scales the noise estimate in the gains and the start-up model
    float minGain = 0.25f;         // floor of every gain
    bool adjustOutputEnergy = true;
};

// The process-wide record of a level.
const NsLevelParams& nsLevelParams(NsLevel level);

// Logarithms from the float's bit pattern, exponentials through exp2 with folded constants.
float log2Approx(float x);
float logApprox(float x);
float expApprox(float x);
float expNegApprox(float x);
float powApprox(float base, float p);

// The 256-point analysis (and synthesis) window: a sine rise over 96 samples, flat, a sine fall.
const std::array<float, kFftSize>& analysisWindow();

// |X(k)| + 1 for the 129 bins, so that every bin is at least 1.
void magnitudeSpectrum(const std::array<float, kFftSize>& real, const std::array<float, kFftSize>& imag,
                       Spectrum& spectrum);

}  // namespace tevrin::ns

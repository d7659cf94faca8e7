/*
 * Estimates background noise power per capture channel and bin, then turns it into noise spectra
 * with pseudo-random phases. Unsaturated blocks smooth the capture power, move the noise estimate
 * and finally apply the floor; saturated ones skip all that but still produce noise from the last
 * estimate. During start-up a second, slowly rising estimate supplies the output, so the high
 * starting value of the main one is not heard.
 */
#include "tevrin/aec3/suppression/ComfortNoiseGenerator.hpp"

#include "tevrin/aec3/suppression/PhaseTable.hpp"
#include "tevrin/base/Check.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {

ComfortNoiseGenerator::ComfortNoiseGenerator(const EchoCanceller3Config& config, std::size_t numCaptureChannels)
    : numCaptureChannels_(numCaptureChannels),
      smoothedCapturePower_(numCaptureChannels, Spectrum{}),
      noisePower_(numCaptureChannels,
                  [] {
                      Spectrum s;
                      // Starts high because the estimate falls fast but rises by only 0.02 percent
                      // per block.
                      s.fill(1000000.f);
                      return s;
                  }()),
      initialNoisePower_(numCaptureChannels, Spectrum{}),
      noiseFloor_(64.f * std::pow(10.f, (config.comfort_noise.noise_floor_dbfs + 90.30899f) * 0.1f)) {}

void ComfortNoiseGenerator::compute(bool saturatedCapture, std::span<const Spectrum> capturePower,
                                    std::span<FftData> lowerNoise, std::span<FftData> upperNoise) {
    check(capturePower.size() >= numCaptureChannels_ && lowerNoise.size() >= numCaptureChannels_ &&
              upperNoise.size() >= numCaptureChannels_,
          "comfort noise needs one entry per capture channel");
    if (!saturatedCapture) {
        for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
            Spectrum& smoothed = smoothedCapturePower_[c];
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                smoothed[k] += 0.1f * (capturePower[c][k] - smoothed[k]);
            }
        }
        // The count is raised further down, so the first 51 unsaturated blocks only settle the
        // smoothed power before the estimate moves.
        if (blocksCounted_ > 50) {
            for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
                for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                    // With s = 100 and n = 1000 one block yields 1.0002 * (90 + 100), about 190.
                    const float s = smoothedCapturePower_[c][k];
                    float& n = noisePower_[c][k];
                    // Follows drops at once, creeps up slowly.
                    n = s < n ? 1.0002f * (0.9f * s + 0.1f * n) : 1.0002f * n;
                }
            }
        }
        if (initialNoisePresent_) {
            ++blocksCounted_;
            // At the thousandth unsaturated block the output switches to noisePower_, and the
            // count stays there.
            if (blocksCounted_ == 1000) {
                initialNoisePresent_ = false;
            } else {
                for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
                    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                        float& i = initialNoisePower_[c][k];
                        const float n = noisePower_[c][k];
                        // Climbs by a thousandth of the gap but takes a lower n at once, so it
                        // never ends above the main estimate here.
                        i = n > i ? i + 0.001f * (n - i) : n;
                    }
                }
            }
        }
        for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
                noisePower_[c][k] = std::fmax(noisePower_[c][k], noiseFloor_);
                if (initialNoisePresent_) {
                    initialNoisePower_[c][k] = std::fmax(initialNoisePower_[c][k], noiseFloor_);
                }
            }
        }
    }

    // One draw per block for every channel, saturated or not.
    for (int& index : indices_) {
        // The mask leaves 31 bits and the shift keeps the top five, giving indices 0 to 31. The
        // fixed starting seed makes the sequence repeatable.
        seed_ = (seed_ * 69069u + 1u) & 0x7fffffffu;
        index = static_cast<int>(seed_ >> 26);
    }

    for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
        // Works on a copy, since the square root is taken in place and the stored power must
        // survive for the next block.
        amplitude_ = initialNoisePresent_ ? initialNoisePower_[c] : noisePower_[c];
        simd::elementwiseSqrt(SimdBackend::Neon, amplitude_);
        float level = 0.f;
        // Averages the 33 amplitudes of bins 32 to 64 into one flat level for the upper bands.
        for (std::size_t k = 32; k < kFftLengthBy2Plus1; ++k) {
            level += amplitude_[k];
        }
        level *= 1.f / 33.f;

        FftData& lower = lowerNoise[c];
        FftData& upper = upperNoise[c];
        lower.re[0] = lower.re[kFftLengthBy2] = 0.f;
        upper.re[0] = upper.re[kFftLengthBy2] = 0.f;
        for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
            // The 63 indices belong to bins 1 to 63, hence the shift by one.
            const int i = indices_[k - 1];
            const float re = kComfortNoisePhases[static_cast<std::size_t>(i)];
            // Reads the same table eight entries on, wrapping at its end: index 28 takes entry 4.
            // Lower and upper noise share the phase of each bin.
            const float im = kComfortNoisePhases[static_cast<std::size_t>((i + 8) % 32)];
            lower.re[k] = amplitude_[k] * re;
            lower.im[k] = amplitude_[k] * im;
            upper.re[k] = level * re;
            upper.im[k] = level * im;
        }
    }
}

}  // namespace tevrin

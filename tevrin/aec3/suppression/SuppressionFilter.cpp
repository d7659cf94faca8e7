/*
 * applyGain turns each capture channel's transform back into samples: it mixes gained signal with
 * comfort noise per bin, inverts, and overlap-adds the result with the half saved from the
 * previous block. Upper bands get a single gain in the time domain, with noise added to band 1
 * only. overlapMemory_ links consecutive blocks, so blocks must arrive in order and none may be
 * skipped.
 */
#include "tevrin/aec3/suppression/SuppressionFilter.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tevrin {

SuppressionFilter::SuppressionFilter(int sampleRateHz, std::size_t numCaptureChannels)
    : numBands_(static_cast<std::size_t>(std::max(sampleRateHz, 0)) / kBandRateHz),
      numCaptureChannels_(numCaptureChannels),
      overlapMemory_(numBands_,
                     std::vector<std::array<float, kBlockSize>>(numCaptureChannels, std::array<float, kBlockSize>{})) {
    for (std::size_t n = 0; n < kFftLength; ++n) {
        // The two halves of this sine window are a sine and a cosine, whose squares add up to 1.
        // Overlap-add therefore restores the level when the analysis used the same window.
        window_[n] = static_cast<float>(std::sin(std::numbers::pi * static_cast<double>(n) / kFftLength));
    }
}

void SuppressionFilter::applyGain(std::span<const FftData> comfortNoise, std::span<const FftData> highBandComfortNoise,
                                  std::span<const float, kFftLengthBy2Plus1> gain, float highBandsGain,
                                  std::span<const FftData> transforms, Block& capture) {
    check(comfortNoise.size() >= numCaptureChannels_ && highBandComfortNoise.size() >= numCaptureChannels_ &&
              transforms.size() >= numCaptureChannels_ && capture.numChannels() >= numCaptureChannels_,
          "suppression filter needs one entry per capture channel");
    check(capture.numBands() <= numBands_, "capture block has more bands than the suppression filter");

    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        // Noise fills the removed power: a gain of 0.6 keeps 0.36, and the root of the remaining
        // 0.64 gives a noise gain of 0.8. A gain above 1 would put a negative value under the root
        // and yield NaN.
        noiseGain_[k] = 1.f - gain[k] * gain[k];
    }
    simd::elementwiseSqrt(SimdBackend::Neon, noiseGain_);
    const float highNoiseScale = 0.4f * std::sqrt(1.f - highBandsGain * highBandsGain) * (1.f / 64.f);

    for (std::size_t c = 0; c < numCaptureChannels_; ++c) {
        work_ = transforms[c];
        // The spectrum of a real signal has no imaginary part at DC or at the last bin.
        work_.im[0] = 0.f;
        work_.im[kFftLengthBy2] = 0.f;
        const FftData& noise = comfortNoise[c];
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
            work_.re[k] = noiseGain_[k] * noise.re[k] + gain[k] * work_.re[k];
            work_.im[k] = noiseGain_[k] * noise.im[k] + gain[k] * work_.im[k];
        }
        fft_.ifft(work_, timeDomain_);

        std::array<float, kBlockSize>& overlap = overlapMemory_[0][c];
        auto band0 = capture.view(0, c);
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            band0[n] = (overlap[n] * window_[kBlockSize + n] + timeDomain_[n] * window_[n]) * (1.f / 64.f);
        }
        // The second half must be saved here, after the old one was used above and before the
        // high-band noise overwrites timeDomain_.
        std::copy(timeDomain_.begin() + kBlockSize, timeDomain_.end(), overlap.begin());

        if (capture.numBands() > 1) {
            for (std::size_t b = 1; b < capture.numBands(); ++b) {
                for (float& x : capture.view(b, c)) x *= highBandsGain;
            }
            fft_.ifft(highBandComfortNoise[c], timeDomain_);
            auto band1 = capture.view(1, c);
            for (std::size_t n = 0; n < kBlockSize; ++n) {
                // Noise goes in after the band gain, so it is not attenuated, and before the swap,
                // so it is delayed along with its block.
                band1[n] += highNoiseScale * timeDomain_[n];
            }
            // The upper bands leave one block late, in step with band 0's overlap-add.
            for (std::size_t b = 1; b < capture.numBands(); ++b) {
                auto samples = capture.view(b, c);
                std::swap_ranges(samples.begin(), samples.end(), overlapMemory_[b][c].begin());
            }
        }

        for (std::size_t b = 0; b < capture.numBands(); ++b) {
            for (float& x : capture.view(b, c)) {
                // A NaN sample passes unchanged.
                if (x > 32767.f) x = 32767.f;
                if (x < -32768.f) x = -32768.f;
            }
        }
    }
}

}  // namespace tevrin

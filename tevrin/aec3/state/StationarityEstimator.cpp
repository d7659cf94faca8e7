/*
 * Tracks a slowly moving noise power per band of the render signal and compares recent render
 * power with it. The noise estimate feeds the flags, so it should be updated before the flags of
 * the same block are computed. A hangover per band delays the return to stationary after louder
 * render, and the flags are finally narrowed by their neighbours.
 */
#include "tevrin/aec3/state/StationarityEstimator.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr float kMinNoisePower = 10.f;
constexpr int kHangoverBlocks = 12;
constexpr std::size_t kWindowLength = 13;
constexpr float kStationarityThreshold = 10.f;

}  // namespace

void StationarityEstimator::reset() {
    noiseBlockCounter_ = 0;
    noiseSpectrum_ = initialNoise();
    hangovers_.fill(0);
    stationarityFlags_.fill(false);
}

void StationarityEstimator::updateNoiseEstimator(std::span<const RenderSpectrum> spectra) {
    std::array<float, kFftLengthBy2Plus1> average;
    if (spectra.size() == 1) {
        average = spectra[0];
    } else {
        const float scale = 1.f / static_cast<float>(spectra.size());
        average[0] = spectra[0][0];
        for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
            float sum = 0.f;
            for (const RenderSpectrum& s : spectra) sum += s[k];
            average[k] = sum * scale;
        }
    }

    // The first twenty steps add on top of the initial 10: a constant power of 200 ends at 210.
    const std::uint64_t count = ++noiseBlockCounter_;
    if (count <= 20) {
        // The first twenty spectra are averaged.
        for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) noiseSpectrum_[k] += 0.05f * average[k];
        return;
    }
    // The rate falls linearly from about 0.04 to 0.004 at count 520, where it meets the constant
    // without a jump.
    const float alpha = count > 520 ? 0.004f : 0.04f - 0.000072f * static_cast<float>(count - 20);
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        float& n = noiseSpectrum_[k];
        const float p = average[k];
        if (n < p) {
            // Rises are slowed in proportion to n / p, large jumps more so once settled.
            float a = alpha * n / p;
            // Scaling by n / p bounds a rise to less than alpha * n however loud the block is: n =
            // 10 and p = 40 at alpha 0.004 add only 0.03.
            if (count > 500 && p > 10.f * n) a *= 0.1f;
            n += a * (p - n);
        } else {
            // The floor keeps n positive, so p is above zero whenever the rising branch divides by
            // it.
            n = std::fmax(n + alpha * (p - n), kMinNoisePower);
        }
    }
}

void StationarityEstimator::updateStationarityFlags(const SpectrumBuffer& spectra,
                                                    std::span<const float, kFftLengthBy2Plus1> reverb,
                                                    std::size_t currentIndex, int lookAhead) {
    std::array<std::size_t, kWindowLength> indices;
    // A look-ahead of 4 offsets the start by 8 slots, one of 12 or more starts at currentIndex;
    // the other twelve indices follow by decIndex.
    indices[0] = lookAhead < 12 ? spectra.offsetIndex(currentIndex, 12 - lookAhead) : currentIndex;
    for (std::size_t i = 1; i < kWindowLength; ++i) indices[i] = spectra.decIndex(indices[i - 1]);

    const std::size_t numChannels = spectra.buffer[currentIndex].size();
    const float channelScale = numChannels == 0 ? 0.f : 1.f / static_cast<float>(numChannels);
    bool allStationary = true;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        float sum = 0.f;
        for (std::size_t index : indices) {
            for (const RenderSpectrum& s : spectra.buffer[index]) sum += s[k] * channelScale;
        }
        sum += reverb[k];
        // The sum covers 13 spectra, so the noise is scaled by 13 too: with noise 10 the band is
        // flagged below 1300.
        stationarityFlags_[k] = sum < (noiseSpectrum_[k] * static_cast<float>(kWindowLength)) * kStationarityThreshold;
        allStationary = allStationary && stationarityFlags_[k];
    }

    // Uses the flags before smoothing. One loud band stops the countdown of every band, and a band
    // that was loud needs twelve fully stationary updates to reach 0.
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        if (!stationarityFlags_[k]) {
            hangovers_[k] = kHangoverBlocks;
        } else if (allStationary) {
            hangovers_[k] = std::max(hangovers_[k] - 1, 0);
        }
    }

    // A band counts only when both neighbours do.
    std::array<bool, kFftLengthBy2Plus1> smoothed;
    // Written to a separate array so that each band sees its neighbours' raw flags, not ones
    // already narrowed.
    for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
        smoothed[k] = stationarityFlags_[k - 1] && stationarityFlags_[k] && stationarityFlags_[k + 1];
    }
    smoothed[0] = smoothed[1];
    smoothed[kFftLengthBy2] = smoothed[kFftLengthBy2 - 1];
    stationarityFlags_ = smoothed;
}

}  // namespace tevrin

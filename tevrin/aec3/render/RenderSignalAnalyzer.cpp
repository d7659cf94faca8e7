/*
 * Tracks two kinds of tonal render content. update() counts for how many blocks each inner bin has
 * stood out from its neighbours at the given delay, and looks at the block at the read position
 * for one dominant peak. The counters feed the excitation test and the masking, while the dominant
 * peak is held for a while after its last detection. Durations are counted in calls, so update()
 * has to run once per block.
 */
#include "tevrin/aec3/render/RenderSignalAnalyzer.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr std::size_t kCounterThresholdForMasking = 5;
constexpr std::size_t kCounterThresholdForPoorExcitation = 10;
constexpr float kNarrowPeakRatio = 3.f;
constexpr float kStrongPeakRatio = 100.f;
constexpr float kStrongPeakMinAmplitude = 100.f;

// NaN-ignoring maximum, as everywhere in the canceller.
float maxIgnoringNan(float a, float b) { return std::fmax(a, b); }

}  // namespace

void RenderSignalAnalyzer::update(const RenderBuffer& renderBuffer, const std::optional<std::size_t>& delayPartitions) {
    if (delayPartitions) {
        updateNarrowBandCounters(renderBuffer, *delayPartitions);
    } else {
        // Without a delay there is no spectrum to judge, so all runs start again from zero.
        narrowBandCounters_.fill(0);
    }
    identifyStrongNarrowBandComponent(renderBuffer);
}

// Counter k belongs to bin k + 1, since the first and last bins lack a neighbour on one side. A
// peak in one channel keeps a counter running; one block without a peak clears it.
void RenderSignalAnalyzer::updateNarrowBandCounters(const RenderBuffer& renderBuffer, std::size_t delayPartitions) {
    const auto& spectra = renderBuffer.spectrum(static_cast<int>(delayPartitions));
    std::array<bool, kFftLengthBy2Plus1 - 2> narrowPeak{};
    for (const RenderSpectrum& x : spectra) {
        for (std::size_t k = 1; k < kFftLengthBy2; ++k) {
            if (x[k] > kNarrowPeakRatio * maxIgnoringNan(x[k - 1], x[k + 1])) narrowPeak[k - 1] = true;
        }
    }
    for (std::size_t k = 0; k < narrowBandCounters_.size(); ++k) {
        narrowBandCounters_[k] = narrowPeak[k] ? narrowBandCounters_[k] + 1 : 0;
    }
}

void RenderSignalAnalyzer::identifyStrongNarrowBandComponent(const RenderBuffer& renderBuffer) {
    // The held band outlasts 13 updates without a new detection and is dropped on the 14th.
    if (narrowPeakBand_ && ++narrowPeakCounter_ > kStrongPeakFreezeDuration) narrowPeakBand_.reset();

    const Block& block = renderBuffer.getBlock(0);
    const auto& spectra = renderBuffer.spectrum(0);
    float maxPeakLevel = 0.f;
    for (std::size_t channel = 0; channel < spectra.size(); ++channel) {
        const RenderSpectrum& x = spectra[channel];
        std::size_t peakBin = 0;
        for (std::size_t k = 1; k < kFftLengthBy2Plus1; ++k) {
            if (x[k] >= x[peakBin]) peakBin = k;
        }
        const float peakLevel = x[peakBin];

        float nonPeakPower = 0.f;
        // The reference level comes from bins 5 to 14 away on either side: 6 to 15 and 25 to 34
        // for a peak at 20. Writing k + 5 <= peakBin avoids unsigned wrap-around for peaks below
        // bin 5.
        for (std::size_t k = peakBin >= 14 ? peakBin - 14 : 0; k + 5 <= peakBin; ++k) {
            nonPeakPower = maxIgnoringNan(nonPeakPower, x[k]);
        }
        for (std::size_t k = peakBin + 5; k <= std::min<std::size_t>(peakBin + 14, kFftLengthBy2); ++k) {
            nonPeakPower = maxIgnoringNan(nonPeakPower, x[k]);
        }

        float maxAbs = 0.f;
        const std::size_t bands = std::min<std::size_t>(block.numBands(), 2);
        for (std::size_t band = 0; band < bands; ++band) {
            for (float v : block.view(band, channel)) maxAbs = maxIgnoringNan(maxAbs, std::fabs(v));
        }

        // The strict comparison also rejects silence, where both levels are 0. Among qualifying
        // channels the strongest peak wins.
        if (peakBin > 0 && maxAbs > kStrongPeakMinAmplitude && peakLevel > kStrongPeakRatio * nonPeakPower &&
            peakLevel > maxPeakLevel) {
            maxPeakLevel = peakLevel;
            narrowPeakBand_ = peakBin;
            narrowPeakCounter_ = 0;
        }
    }
}

bool RenderSignalAnalyzer::poorSignalExcitation() const {
    return std::any_of(narrowBandCounters_.begin(), narrowBandCounters_.end(),
                       [](std::size_t c) { return c > kCounterThresholdForPoorExcitation; });
}

void RenderSignalAnalyzer::maskRegionsAroundNarrowBands(std::span<float, kFftLengthBy2Plus1> v) const {
    if (narrowBandCounters_[0] > kCounterThresholdForMasking) {
        v[0] = 0.f;
        v[1] = 0.f;
    }
    for (std::size_t j = 1; j + 1 < narrowBandCounters_.size(); ++j) {
        if (narrowBandCounters_[j] > kCounterThresholdForMasking) {
            // Clears bin j + 1 and two bins on each side: j = 9 clears 8 to 12. The first and last
            // counters are handled apart because this range would leave the array.
            for (std::size_t k = j - 1; k <= j + 3; ++k) v[k] = 0.f;
        }
    }
    if (narrowBandCounters_.back() > kCounterThresholdForMasking) {
        v[kFftLengthBy2Plus1 - 2] = 0.f;
        v[kFftLengthBy2Plus1 - 1] = 0.f;
    }
}

}  // namespace tevrin

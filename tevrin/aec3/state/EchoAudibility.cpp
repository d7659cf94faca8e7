/*
 * Feeds newly written render spectra to a stationarity estimator and turns its per-band flags into
 * a block verdict and an echo scaling. update() remembers the write positions of the last call, so
 * that each spectrum is passed on once. Noise learning waits for sufficiently loud render, and the
 * flags are refreshed only with an external delay or when configured from the start.
 */
#include "tevrin/aec3/state/EchoAudibility.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {

void EchoAudibility::update(const RenderBuffer& renderBuffer, std::span<const float, kFftLengthBy2Plus1> reverb,
                            int delayBlocks, bool externalDelaySeen) {
    const SpectrumBuffer& spectra = renderBuffer.getSpectrumBuffer();
    const BlockBuffer& blocks = renderBuffer.getBlockBuffer();
    // The first call learns nothing: it only notes the positions from which new data is measured.
    if (!renderSpectrumWritePrev_) {
        renderSpectrumWritePrev_ = spectra.write;
        renderBlockWritePrev_ = blocks.write;
    } else {
        const std::size_t current = spectra.write;
        if (!nonZeroRenderSeen_ && !externalDelaySeen) nonZeroRenderSeen_ = !isRenderTooLow(blocks);
        if (nonZeroRenderSeen_) {
            // New spectra are written at decreasing indices: this feeds those written since the last call.
            for (std::size_t i = *renderSpectrumWritePrev_; i != current; i = spectra.decIndex(i)) {
                renderStationarity_.updateNoiseEstimator(spectra.buffer[i]);
            }
        }
        renderSpectrumWritePrev_ = current;
    }

    if (externalDelaySeen || useRenderStationarityAtInit_) {
        const FftBuffer& ffts = renderBuffer.getFftBuffer();
        const std::size_t currentIndex = spectra.offsetIndex(spectra.read, delayBlocks);
        // Entries between write and read position, with wrap-around: size 20, write 18 and read 2
        // give 4. A delay of 2 then leaves a look-ahead of 4 - 2 + 1 = 3.
        const long long headroom = ffts.read > ffts.write ? static_cast<long long>(ffts.read - ffts.write)
                                                          : static_cast<long long>(ffts.size - ffts.write + ffts.read);
        const int lookAhead = static_cast<int>(std::max(headroom - delayBlocks + 1, 0LL));
        renderStationarity_.updateStationarityFlags(spectra, reverb, currentIndex, lookAhead);
    }
}

// True when nothing new was written, or as soon as one new block stays below 10 in band 0 of every
// channel. The stored position moves to the end even after an early exit, so skipped blocks are
// not examined later.
bool EchoAudibility::isRenderTooLow(const BlockBuffer& blocks) {
    const std::size_t write = blocks.write;
    bool tooLow = write == renderBlockWritePrev_;
    for (std::size_t j = renderBlockWritePrev_; !tooLow && j != write; j = blocks.incIndex(j)) {
        const Block& block = blocks.buffer[j];
        float largest = 0.f;
        for (std::size_t ch = 0; ch < block.numChannels(); ++ch) {
            for (float v : block.view(0, ch)) largest = std::fmax(largest, std::abs(v));
        }
        tooLow = largest < 10.f;
    }
    renderBlockWritePrev_ = write;
    return tooLow;
}

bool EchoAudibility::isBlockStationary() const {
    int stationaryBands = 0;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        if (renderStationarity_.isBandStationary(k)) ++stationaryBands;
    }
    // 48 bands give 0.738 and fall short; 49 give 0.754.
    return static_cast<float>(stationaryBands) * (1.f / 65.f) > 0.75f;
}

void EchoAudibility::getResidualEchoScaling(bool filterHasHadTimeToConverge,
                                            std::span<float, kFftLengthBy2Plus1> scaling) const {
    const bool useStationarity = filterHasHadTimeToConverge || useRenderStationarityAtInit_;
    for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) {
        scaling[k] = useStationarity && renderStationarity_.isBandStationary(k) ? 0.f : 1.f;
    }
}

}  // namespace tevrin

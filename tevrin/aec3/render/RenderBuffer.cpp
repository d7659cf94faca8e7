/*
 * Sums render power spectra over a run of ring positions and over the channels, starting at the
 * spectrum read index and moving towards older entries.
 */
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <algorithm>

namespace tevrin {

// Adds to whatever sum already holds, so callers clear it first; the returned position is the
// first one not yet summed.
std::size_t RenderBuffer::accumulate(std::size_t position, std::size_t count,
                                     std::span<float, kFftLengthBy2Plus1> sum) const {
    for (std::size_t i = 0; i < count; ++i) {
        for (const RenderSpectrum& channel : spectra_->buffer[position]) {
            for (std::size_t k = 0; k < kFftLengthBy2Plus1; ++k) sum[k] += channel[k];
        }
        position = spectra_->incIndex(position);
    }
    return position;
}

void RenderBuffer::spectralSum(std::size_t numSpectra, std::span<float, kFftLengthBy2Plus1> sum) const {
    std::fill(sum.begin(), sum.end(), 0.f);
    accumulate(spectra_->read, numSpectra, sum);
}

void RenderBuffer::spectralSums(std::size_t numSpectraShorter, std::size_t numSpectraLonger,
                                std::span<float, kFftLengthBy2Plus1> sumShorter,
                                std::span<float, kFftLengthBy2Plus1> sumLonger) const {
    std::fill(sumShorter.begin(), sumShorter.end(), 0.f);
    const std::size_t position = accumulate(spectra_->read, numSpectraShorter, sumShorter);
    std::copy(sumShorter.begin(), sumShorter.end(), sumLonger.begin());
    // For lengths 5 and 12 this adds only the 7 remaining spectra. If the longer length is not
    // greater, both sums are equal.
    if (numSpectraLonger > numSpectraShorter) accumulate(position, numSpectraLonger - numSpectraShorter, sumLonger);
}

}  // namespace tevrin

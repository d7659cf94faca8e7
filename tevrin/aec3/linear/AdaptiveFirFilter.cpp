/*
 * Runs and adapts an FIR filter held as frequency-domain partitions, partition p being paired with
 * the render spectrum at offset p from the read position. Filtering sums the products into S;
 * adapting first settles the size, then updates each partition in use from the gain G, and last
 * constrains a single partition in the time domain. H_ has room for the largest size, while
 * currentSizePartitions_ decides how many partitions take part. partitionToConstrain_ goes round
 * them from call to call and has to stay below that size.
 */
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tevrin {
namespace {

std::size_t checkedPartitions(std::size_t maxSizePartitions, std::size_t numRenderChannels) {
    check(maxSizePartitions > 0 && numRenderChannels > 0, "adaptive filter without partitions or channels");
    return maxSizePartitions;
}

int checkedDuration(std::size_t blocks) {
    check(blocks <= static_cast<std::size_t>(INT_MAX), "filter size change duration out of range");
    return static_cast<int>(blocks);
}

}  // namespace

// A duration of 0 makes the reciprocal infinite, but setSizePartitions then sets the counter to 0
// and updateSize does not use it.
AdaptiveFirFilter::AdaptiveFirFilter(SimdBackend backend, std::size_t maxSizePartitions,
                                     std::size_t initialSizePartitions, std::size_t sizeChangeDurationBlocks,
                                     std::size_t numRenderChannels)
    : backend_(backend),
      H_(checkedPartitions(maxSizePartitions, numRenderChannels), std::vector<FftData>(numRenderChannels)),
      numRenderChannels_(numRenderChannels),
      maxSizePartitions_(maxSizePartitions),
      currentSizePartitions_(std::clamp<std::size_t>(initialSizePartitions, 1, maxSizePartitions)),
      targetSizePartitions_(currentSizePartitions_),
      oldTargetSizePartitions_(currentSizePartitions_),
      sizeChangeDurationBlocks_(checkedDuration(sizeChangeDurationBlocks)),
      oneBySizeChangeDurationBlocks_(1.f / static_cast<float>(sizeChangeDurationBlocks_)) {}

void AdaptiveFirFilter::filter(const RenderBuffer& renderBuffer, FftData& S) const {
    S.clear();
    const FftBuffer& ffts = renderBuffer.getFftBuffer();
    for (std::size_t p = 0; p < currentSizePartitions_; ++p) {
        const std::vector<FftData>& X = ffts.buffer[ffts.offsetIndex(ffts.read, static_cast<int>(p))];
        check(X.size() >= numRenderChannels_, "render buffer with fewer channels than the filter");
        for (std::size_t ch = 0; ch < numRenderChannels_; ++ch) {
            simd::complexMultiplyAccumulateStandard(backend_, X[ch].re, X[ch].im, H_[p][ch].re, H_[p][ch].im, S.re,
                                                    S.im);
        }
    }
}

void AdaptiveFirFilter::zeroPartitions(std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to; ++p) {
        for (FftData& h : H_[p]) h.clear();
    }
}

// Moves the size linearly between two targets, with oldTargetSizePartitions_ as the start. From 12
// to 4 over 4 blocks the calls give 10, 8, 6 and 4; at a counter of 3, for instance, 0.75 * 12 +
// 0.25 * 4 = 10. The call after that makes the target the next start.
void AdaptiveFirFilter::updateSize() {
    const std::size_t oldSize = currentSizePartitions_;
    if (sizeChangeCounter_ > 0) {
        --sizeChangeCounter_;
        const float f = static_cast<float>(sizeChangeCounter_) * oneBySizeChangeDurationBlocks_;
        // Truncated on purpose: the size reaches the target before the counter runs out.
        currentSizePartitions_ = static_cast<std::size_t>(f * static_cast<float>(oldTargetSizePartitions_) +
                                                          (1.f - f) * static_cast<float>(targetSizePartitions_));
    } else {
        currentSizePartitions_ = oldTargetSizePartitions_ = targetSizePartitions_;
    }
    // Also after a change without duration, so the constrained partition is always in use.
    partitionToConstrain_ = std::min(partitionToConstrain_, currentSizePartitions_ - 1);
    // Partitions outside the size are not adapted and may hold coefficients from an earlier,
    // longer filter, so they start from zero when they come into use.
    if (currentSizePartitions_ > oldSize) zeroPartitions(oldSize, currentSizePartitions_);
}

// Without immediate only the target and the counter change here; the size itself follows in later
// updateSize calls, one step for each adaptation.
void AdaptiveFirFilter::setSizePartitions(std::size_t size, bool immediate) {
    targetSizePartitions_ = std::clamp<std::size_t>(size, 1, maxSizePartitions_);
    if (immediate) {
        const std::size_t oldSize = currentSizePartitions_;
        currentSizePartitions_ = oldTargetSizePartitions_ = targetSizePartitions_;
        if (currentSizePartitions_ > oldSize) zeroPartitions(oldSize, currentSizePartitions_);
        partitionToConstrain_ = std::min(partitionToConstrain_, currentSizePartitions_ - 1);
        // Ends a gradual change still under way, which would otherwise overwrite the size just
        // set.
        sizeChangeCounter_ = 0;
    } else {
        sizeChangeCounter_ = sizeChangeDurationBlocks_;
    }
}

void AdaptiveFirFilter::adaptPartitions(const RenderBuffer& renderBuffer, const FftData& G) {
    const FftBuffer& ffts = renderBuffer.getFftBuffer();
    for (std::size_t p = 0; p < currentSizePartitions_; ++p) {
        const std::vector<FftData>& X = ffts.buffer[ffts.offsetIndex(ffts.read, static_cast<int>(p))];
        check(X.size() >= numRenderChannels_, "render buffer with fewer channels than the filter");
        for (std::size_t ch = 0; ch < numRenderChannels_; ++ch) {
            simd::complexMultiplyAccumulate(backend_, X[ch].re, X[ch].im, G.re, G.im, H_[p][ch].re, H_[p][ch].im);
        }
    }
}

// Keeps the partition's impulse response within the first half of the FFT, as block convolution in
// the frequency domain would otherwise wrap around. Only one partition gets this per adaptation,
// which saves transforms: with 12 partitions each has its turn every 12 calls.
void AdaptiveFirFilter::constrainPartition(std::size_t channel, std::array<float, kFftLength>& timeDomain) {
    constexpr float kScale = 1.f / kFftLengthBy2;
    FftData& h = H_[partitionToConstrain_][channel];
    fft_.ifft(h, timeDomain);
    for (std::size_t n = 0; n < kFftLengthBy2; ++n) timeDomain[n] *= kScale;
    std::fill(timeDomain.begin() + kFftLengthBy2, timeDomain.end(), 0.f);
    // The transform gets a copy because adaptWithImpulseResponse still reads timeDomain
    // afterwards.
    std::array<float, kFftLength> work = timeDomain;
    fft_.fft(work, h);
}

void AdaptiveFirFilter::advancePartitionToConstrain() {
    partitionToConstrain_ = partitionToConstrain_ + 1 < currentSizePartitions_ ? partitionToConstrain_ + 1 : 0;
}

void AdaptiveFirFilter::adapt(const RenderBuffer& renderBuffer, const FftData& G) {
    // Comes first so that partitions just added are cleared before the gain is applied and the
    // partition to constrain is in range.
    updateSize();
    adaptPartitions(renderBuffer, G);
    std::array<float, kFftLength> timeDomain;
    for (std::size_t ch = 0; ch < numRenderChannels_; ++ch) constrainPartition(ch, timeDomain);
    advancePartitionToConstrain();
}

void AdaptiveFirFilter::adaptWithImpulseResponse(const RenderBuffer& renderBuffer, const FftData& G,
                                                 std::vector<float>& impulseResponse) {
    updateSize();
    impulseResponse.resize(currentSizePartitions_ * kFftLengthBy2, 0.f);
    adaptPartitions(renderBuffer, G);
    // Only the slice of the partition constrained in this call is refreshed; the others keep what
    // earlier calls wrote, so the same vector has to be passed in each time.
    const auto partition = impulseResponse.begin() + static_cast<std::ptrdiff_t>(partitionToConstrain_ * kBlockSize);
    std::fill(partition, partition + kBlockSize, 0.f);
    std::array<float, kFftLength> timeDomain;
    for (std::size_t ch = 0; ch < numRenderChannels_; ++ch) {
        constrainPartition(ch, timeDomain);
        for (std::size_t n = 0; n < kBlockSize; ++n) {
            // Several render channels: keep the strongest coefficient of each tap.
            if (ch == 0 || std::abs(timeDomain[n]) > std::abs(partition[static_cast<std::ptrdiff_t>(n)])) {
                partition[static_cast<std::ptrdiff_t>(n)] = timeDomain[n];
            }
        }
    }
    advancePartitionToConstrain();
}

// Clears only what lies beyond the current size; the coefficients in use stay and adapt from where
// they are.
void AdaptiveFirFilter::handleEchoPathChange() { zeroPartitions(currentSizePartitions_, maxSizePartitions_); }

void AdaptiveFirFilter::scaleFilter(float factor) {
    for (auto& partition : H_) {
        for (FftData& h : partition) {
            for (float& v : h.re) v *= factor;
            for (float& v : h.im) v *= factor;
        }
    }
}

// Partitions and channels that the source or the current size does not cover keep their
// coefficients.
void AdaptiveFirFilter::setFilter(std::size_t numPartitions, const std::vector<std::vector<FftData>>& H) {
    const std::size_t partitions = std::min({numPartitions, currentSizePartitions_, H.size()});
    for (std::size_t p = 0; p < partitions; ++p) {
        const std::size_t channels = std::min(numRenderChannels_, H[p].size());
        for (std::size_t ch = 0; ch < channels; ++ch) {
            H_[p][ch] = H[p][ch];
            // The spectrum of a real signal has no imaginary part in its first and last bin.
            H_[p][ch].im[0] = 0.f;
            H_[p][ch].im[kFftLengthBy2] = 0.f;
        }
    }
}

void AdaptiveFirFilter::computeFrequencyResponse(std::vector<PartitionResponse>& H2) const {
    H2.resize(currentSizePartitions_);
    PartitionResponse power;
    for (std::size_t p = 0; p < currentSizePartitions_; ++p) {
        // The strongest render channel decides each bin, so powers 2 and 5 give 5, not 7. Channel
        // 0 exists because the constructor rejects a count of 0.
        H_[p][0].spectrum(backend_, H2[p]);
        for (std::size_t ch = 1; ch < numRenderChannels_; ++ch) {
            H_[p][ch].spectrum(backend_, power);
            simd::elementwiseMax(backend_, H2[p], power, H2[p]);
        }
    }
}

void computeErl(SimdBackend backend, std::span<const PartitionResponse> H2, std::span<float, kFftLengthBy2Plus1> erl) {
    // The loop below only adds, so old content has to go first; an empty H2 leaves zeros.
    std::fill(erl.begin(), erl.end(), 0.f);
    for (const PartitionResponse& h2 : H2) simd::elementwiseAccumulate(backend, h2, erl);
}

}  // namespace tevrin

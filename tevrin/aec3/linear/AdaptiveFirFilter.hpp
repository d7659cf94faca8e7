#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/blocks/Aec3Fft.hpp"
#include "tevrin/aec3/blocks/FftData.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"
#include "tevrin/simd/SimdBackend.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Power response of one 64-sample partition of a filter.
using PartitionResponse = std::array<float, kFftLengthBy2Plus1>;

// A partitioned-block frequency-domain FIR filter over the render transforms. Partition p
// applies to the transform p blocks older than the aligned one. Storage for the largest size
// is made at construction; filtering and adaptation allocate nothing.
class AdaptiveFirFilter {
public:
    // Stops the process when maxSizePartitions is 0, numRenderChannels is 0 or the duration does
    // not fit 32 bits.
    AdaptiveFirFilter(SimdBackend backend, std::size_t maxSizePartitions, std::size_t initialSizePartitions,
                      std::size_t sizeChangeDurationBlocks, std::size_t numRenderChannels);

    // S = Σ over the partitions in use and the render channels of X[p]·H[p]. The render buffer
    // must hold at least as many transforms and channels as the filter.
    void filter(const RenderBuffer& renderBuffer, FftData& S) const;

    // H[p] += conj(X[p])·G for every partition in use, then one partition is constrained to a
    // causal 64-sample response.
    void adapt(const RenderBuffer& renderBuffer, const FftData& G);
    // As adapt; impulseResponse (resized to the size in use × 64, within the capacity reserved by
    // the caller for no allocation) receives the constrained partition's time-domain samples.
    void adaptWithImpulseResponse(const RenderBuffer& renderBuffer, const FftData& G,
                                  std::vector<float>& impulseResponse);

    // Immediately, or spread over the size change duration from the next adaptation on.
    void setSizePartitions(std::size_t size, bool immediate);
    // Forgets the partitions beyond the size in use.
    void handleEchoPathChange();
    void scaleFilter(float factor);
    // Copies the first min(numPartitions, size in use) partitions of another filter's channels.
    void setFilter(std::size_t numPartitions, const std::vector<std::vector<FftData>>& H);
    // One entry per partition in use: per bin the largest power over the render channels.
    // Reserve maxSizePartitions() entries to keep this free of allocation.
    void computeFrequencyResponse(std::vector<PartitionResponse>& H2) const;

    std::size_t sizePartitions() const { return currentSizePartitions_; }
    std::size_t maxFilterSizePartitions() const { return maxSizePartitions_; }
    const std::vector<std::vector<FftData>>& getFilter() const { return H_; }

private:
    void updateSize();
    void adaptPartitions(const RenderBuffer& renderBuffer, const FftData& G);
    // Constrains partition partitionToConstrain_ and returns it; the channel's time-domain
    // samples go to timeDomain before the partition is transformed back.
    void constrainPartition(std::size_t channel, std::array<float, kFftLength>& timeDomain);
    void zeroPartitions(std::size_t from, std::size_t to);
    void advancePartitionToConstrain();

    SimdBackend backend_;
    Aec3Fft fft_;
    std::vector<std::vector<FftData>> H_;  // [partition][render channel]
    std::size_t numRenderChannels_;
    std::size_t maxSizePartitions_;
    std::size_t currentSizePartitions_;
    std::size_t targetSizePartitions_;
    std::size_t oldTargetSizePartitions_;
    std::size_t partitionToConstrain_ = 0;
    int sizeChangeDurationBlocks_;
    float oneBySizeChangeDurationBlocks_;
    int sizeChangeCounter_ = 0;
};

// erl[k] = Σ over the partitions of H2[p][k].
void computeErl(SimdBackend backend, std::span<const PartitionResponse> H2, std::span<float, kFftLengthBy2Plus1> erl);

}  // namespace tevrin

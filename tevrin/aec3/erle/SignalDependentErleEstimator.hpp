#pragma once

#include "tevrin/aec3/blocks/Aec3Common.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/erle/SubbandErleEstimator.hpp"
#include "tevrin/aec3/linear/AdaptiveFirFilter.hpp"
#include "tevrin/aec3/render/RenderBuffer.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Corrects the average ERLE by where in the filter the echo lives: an echo carried by the first
// blocks is removed better than one in the reverberant tail. The refined filter is split into
// sections that grow 2, 4, 8, … blocks from the delay headroom on; per (section, subband) an ERLE
// is learnt and its ratio to an ERLE learnt over all blocks scales the average ERLE.
class SignalDependentErleEstimator {
public:
    static constexpr std::size_t kSubbands = 6;

    // Stops the process when the sections do not each get at least one block after the delay
    // headroom, when a limit is NaN or the minimum exceeds a maximum, or without channels.
    SignalDependentErleEstimator(const EchoCanceller3Config& config, std::size_t numCaptureChannels);

    void reset();

    // filterFrequencyResponses: per capture channel one power response per filter block.
    // Y2, E2, averageErle, averageErleOnsetCompensated: one entry per capture channel at least;
    // convergedFilters: the channels that learn.
    void update(const RenderBuffer& renderBuffer,
                std::span<const std::vector<PartitionResponse>> filterFrequencyResponses,
                std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                std::span<const ErleSpectrum> E2, std::span<const ErleSpectrum> averageErle,
                std::span<const ErleSpectrum> averageErleOnsetCompensated, const std::vector<bool>& convergedFilters);

    const std::vector<ErleSpectrum>& erle(bool onsetCompensated) const {
        return onsetCompensated && useOnsetDetection_ ? correctedErleOnset_ : correctedErle_;
    }
    const std::vector<std::size_t>& sectionBoundaries() const { return sectionBoundariesBlocks_; }

private:
    using SubbandValues = std::array<float, kSubbands>;

    void computeEchoEstimatePerFilterSection(const RenderBuffer& renderBuffer,
                                             std::span<const std::vector<PartitionResponse>> filterFrequencyResponses);
    void computeActiveFilterSections();
    void updateCorrectionFactors(std::span<const float, kFftLengthBy2Plus1> X2, std::span<const ErleSpectrum> Y2,
                                 std::span<const ErleSpectrum> E2, const std::vector<bool>& convergedFilters);

    float minErle_;
    SubbandValues maxErle_;
    std::array<std::size_t, kFftLengthBy2Plus1> bandToSubband_;
    std::size_t numSections_;
    std::vector<std::size_t> sectionBoundariesBlocks_;
    bool useOnsetDetection_;
    std::vector<ErleSpectrum> correctedErle_;
    std::vector<ErleSpectrum> correctedErleOnset_;
    std::vector<std::vector<ErleSpectrum>> sectionEchoPower_;  // [channel][section], cumulative
    std::vector<std::vector<SubbandValues>> sectionErle_;      // [channel][section]
    std::vector<SubbandValues> referenceErle_;
    std::vector<std::vector<SubbandValues>> correctionFactors_;  // [channel][section]
    std::vector<std::array<int, kSubbands>> updateCounts_;
    std::vector<std::array<std::size_t, kFftLengthBy2Plus1>> activeSections_;
};

}  // namespace tevrin

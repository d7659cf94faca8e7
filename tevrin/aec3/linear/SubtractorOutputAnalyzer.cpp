/*
 * Judges each capture channel's filters by comparing their remaining error energy with the capture
 * energy of the same block, and folds the verdicts into one set of flags. The per-channel verdict
 * stays in filtersConverged_ until a later update overwrites it or an echo path change clears it,
 * while the flags are built afresh on each call.
 */
#include "tevrin/aec3/linear/SubtractorOutputAnalyzer.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// Block energies of a capture signal at 50, 20 and 30 (16-bit scale) per sample.
constexpr float kConvergenceCaptureEnergy = 50.f * 50.f * kBlockSize;
constexpr float kRelaxedConvergenceCaptureEnergy = 20.f * 20.f * kBlockSize;
constexpr float kDivergenceCaptureEnergy = 30.f * 30.f * kBlockSize;

}  // namespace

SubtractorOutputAnalyzer::Flags SubtractorOutputAnalyzer::update(std::span<const SubtractorOutput> outputs) {
    check(outputs.size() <= filtersConverged_.size(), "more subtractor outputs than capture channels");
    Flags flags;
    for (std::size_t ch = 0; ch < outputs.size(); ++ch) {
        const SubtractorOutput& o = outputs[ch];
        const float y2 = o.capture_energy;
        const float e2Refined = o.refined_error_energy;
        const float e2Coarse = o.coarse_error_energy;
        const bool refinedConverged = e2Refined < 0.5f * y2 && y2 > kConvergenceCaptureEnergy;
        const bool coarseConverged = e2Coarse < 0.05f * y2 && y2 > kConvergenceCaptureEnergy;
        const bool coarseConvergedRelaxed = e2Coarse < 0.3f * y2 && y2 > kRelaxedConvergenceCaptureEnergy;
        // The smaller of the two errors must exceed the limit, so one filter that still works
        // keeps the channel from counting as diverged.
        const bool diverged = std::fmin(e2Refined, e2Coarse) > 1.5f * y2 && y2 > kDivergenceCaptureEnergy;
        filtersConverged_[ch] = refinedConverged || coarseConverged;
        flags.any_filter_converged |= filtersConverged_[ch];
        flags.any_coarse_filter_converged |= coarseConvergedRelaxed;
        // With an empty outputs span this flag stays true.
        flags.all_filters_diverged &= diverged;
    }
    return flags;
}

void SubtractorOutputAnalyzer::handleEchoPathChange() {
    std::fill(filtersConverged_.begin(), filtersConverged_.end(), false);
}

}  // namespace tevrin

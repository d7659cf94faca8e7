#pragma once

#include "tevrin/aec3/erle/SubtractorOutput.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Classifies every channel's filter outputs as converged or diverged.
class SubtractorOutputAnalyzer {
public:
    struct Flags {
        bool any_filter_converged = false;
        bool any_coarse_filter_converged = false;
        bool all_filters_diverged = true;
    };

    explicit SubtractorOutputAnalyzer(std::size_t numCaptureChannels) : filtersConverged_(numCaptureChannels, false) {}

    // outputs holds at most one record per capture channel of the construction.
    Flags update(std::span<const SubtractorOutput> outputs);
    void handleEchoPathChange();

    const std::vector<bool>& convergedFilters() const { return filtersConverged_; }

private:
    std::vector<bool> filtersConverged_;
};

}  // namespace tevrin

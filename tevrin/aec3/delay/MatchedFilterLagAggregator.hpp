#pragma once

#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/delay/DelayEstimate.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace tevrin {

// Turns the matched filters' per-block lags into a stable delay through a histogram of the
// last 250 lags (decimated samples).
class MatchedFilterLagAggregator {
public:
    MatchedFilterLagAggregator(std::size_t maxFilterLag, const EchoCanceller3Config::Delay& config);

    // Empties the histograms; a hard reset also forgets that a reliable delay was found.
    void reset(bool hard);

    std::optional<DelayEstimate> aggregate(const std::optional<LagEstimate>& lagEstimate);

    bool reliableDelayFound() const { return significantCandidateFound_; }
    int histogramPeak() const { return highestPeak_.candidate; }

private:
    static constexpr std::size_t kHistoryLength = 250;

    struct HighestPeakAggregator {
        explicit HighestPeakAggregator(std::size_t maxFilterLag);
        void reset();
        void aggregate(int lag);

        std::vector<int> histogram;
        std::array<int, kHistoryLength> history{};
        std::size_t historyIndex = 0;
        int candidate = -1;
    };

    struct PreEchoLagAggregator {
        PreEchoLagAggregator(std::size_t maxFilterLag, std::size_t downSamplingFactor);
        void reset();
        void aggregate(int preEchoLag);

        std::vector<int> histogram;
        std::array<int, kHistoryLength> history{};
        std::size_t historyIndex = 0;
        int blockSizeLog2 = 0;
        int preEchoCandidate = 0;
        int numberUpdates = 0;
    };

    HighestPeakAggregator highestPeak_;
    std::optional<PreEchoLagAggregator> preEcho_;
    int initialThreshold_;
    int convergedThreshold_;
    int headroom_;
    bool significantCandidateFound_ = false;
};

}  // namespace tevrin

/*
 * Collects one lag per call in ring buffers backed by histograms and reports a delay once the most
 * frequent lag has been seen often enough. The headroom is subtracted first, then the lag goes to
 * the main histogram and, if enabled, the pre-echo lag goes to a coarser one. The main histogram
 * alone decides whether a delay is reported and with what quality. When pre-echo detection is on,
 * the delay value itself comes from the coarser histogram.
 */
#include "tevrin/aec3/delay/MatchedFilterLagAggregator.hpp"

#include "tevrin/aec3/blocks/Aec3Common.hpp"

#include <algorithm>

namespace tevrin {
namespace {

// Counts aggregate calls over the object's lifetime: reset leaves numberUpdates alone, so the
// weighted search is not repeated after a reset.
constexpr int kPreEchoInitialPhaseUpdates = 500;
constexpr std::size_t kPreEchoWindow = 32;
constexpr float kPreEchoWindowPenalty = 0.7f;

// Index of the largest count in [first, last); the last of equal counts wins.
std::size_t lastArgMax(const std::vector<int>& histogram, std::size_t first, std::size_t last) {
    // The caller must pass a valid first index, because it is returned unchanged when the range
    // holds nothing more.
    std::size_t best = first;
    for (std::size_t i = first + 1; i < last; ++i) {
        if (histogram[i] >= histogram[best]) best = i;
    }
    return best;
}

// Rounds down, so 4 gives 2 and 7 also gives 2. Both 0 and 1 give 0.
int floorLog2(std::size_t value) {
    int result = 0;
    while (value > 1) {
        value >>= 1;
        ++result;
    }
    return result;
}

// Keeps the low 32 bits, so the headroom subtractions work on signed values and may go below zero.
int toInt32(std::size_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

}  // namespace

// Lags from 0 to maxFilterLag inclusive are used as indices, hence the extra bin.
MatchedFilterLagAggregator::HighestPeakAggregator::HighestPeakAggregator(std::size_t maxFilterLag)
    : histogram(maxFilterLag + 1, 0) {}

void MatchedFilterLagAggregator::HighestPeakAggregator::reset() {
    std::fill(histogram.begin(), histogram.end(), 0);
    history.fill(0);
    historyIndex = 0;
}

void MatchedFilterLagAggregator::HighestPeakAggregator::aggregate(int lag) {
    check(lag >= 0 && static_cast<std::size_t>(lag) < histogram.size(), "lag beyond the largest filter lag");
    --histogram[static_cast<std::size_t>(history[historyIndex])];
    history[historyIndex] = lag;
    ++histogram[static_cast<std::size_t>(lag)];
    historyIndex = (historyIndex + 1) % kHistoryLength;
    candidate = static_cast<int>(lastArgMax(histogram, 0, histogram.size()));
}

// Each bin spans 64 samples at the full rate. With a factor of 4 and a largest lag of 2431 there
// are 4 * 2432 / 64 = 152 bins, and the shift is 6 - 2 = 4, which is 16 decimated samples per bin.
MatchedFilterLagAggregator::PreEchoLagAggregator::PreEchoLagAggregator(std::size_t maxFilterLag,
                                                                       std::size_t downSamplingFactor)
    : histogram((downSamplingFactor * (maxFilterLag + 1)) >> 6, 0),
      blockSizeLog2(downSamplingFactor >= 1 && downSamplingFactor < 64 ? 6 - floorLog2(downSamplingFactor) : 0) {
    check(!histogram.empty(), "pre-echo histogram needs at least one bin");
    // Bin 0 is a real entry, so unused slots hold -1 and nothing is removed from the histogram
    // until the ring wraps.
    history.fill(-1);
}

void MatchedFilterLagAggregator::PreEchoLagAggregator::reset() {
    std::fill(histogram.begin(), histogram.end(), 0);
    history.fill(-1);
    historyIndex = 0;
    preEchoCandidate = 0;
}

void MatchedFilterLagAggregator::PreEchoLagAggregator::aggregate(int preEchoLag) {
    const int lastBin = static_cast<int>(histogram.size()) - 1;
    // Negative lags land in bin 0 and too large ones in the last bin, so the index is valid for
    // every input. With a shift of 4, lag 100 goes to bin 6.
    const int block = std::min(std::max(0, preEchoLag) >> blockSizeLog2, lastBin);
    if (history[historyIndex] != -1) --histogram[static_cast<std::size_t>(history[historyIndex])];
    history[historyIndex] = block;
    ++histogram[static_cast<std::size_t>(block)];
    historyIndex = (historyIndex + 1) % kHistoryLength;

    std::size_t winner = 0;
    if (numberUpdates < kPreEchoInitialPhaseUpdates) {
        ++numberUpdates;
        // Early on, later windows are penalised so that a spurious late peak does not win.
        float weight = 1.f;
        float best = -1.f;
        // Only complete windows are searched in this phase: 152 bins give four windows, covering
        // bins 0 to 127.
        for (std::size_t start = 0; start + kPreEchoWindow <= histogram.size(); start += kPreEchoWindow) {
            const std::size_t peak = lastArgMax(histogram, start, start + kPreEchoWindow);
            const float weighted = weight * static_cast<float>(histogram[peak]);
            if (weighted > best) {
                best = weighted;
                winner = peak;
            }
            // The weights run 1, 0.7, 0.49 and so on. A count of 10 in the first window therefore
            // beats 14 in the second, which weighs 9.8.
            weight *= kPreEchoWindowPenalty;
        }
    } else {
        winner = lastArgMax(histogram, 0, histogram.size());
    }
    // Converts the bin back to its first decimated sample, so lag 100 comes out as 96 with a shift
    // of 4.
    preEchoCandidate = static_cast<int>(winner) << blockSizeLog2;
}

// The check sits in the first initializer so that it runs before the headroom is divided by the
// same factor.
MatchedFilterLagAggregator::MatchedFilterLagAggregator(std::size_t maxFilterLag,
                                                       const EchoCanceller3Config::Delay& config)
    : highestPeak_((check(config.down_sampling_factor > 0, "down-sampling factor must be non-zero"), maxFilterLag)),
      initialThreshold_(config.delay_selection_thresholds.initial),
      convergedThreshold_(config.delay_selection_thresholds.converged),
      headroom_(toInt32(config.delay_headroom_samples) / toInt32(config.down_sampling_factor)) {
    if (config.detect_pre_echo) preEcho_.emplace(maxFilterLag, config.down_sampling_factor);
}

void MatchedFilterLagAggregator::reset(bool hard) {
    highestPeak_.reset();
    if (preEcho_) preEcho_->reset();
    if (hard) significantCandidateFound_ = false;
}

std::optional<DelayEstimate> MatchedFilterLagAggregator::aggregate(const std::optional<LagEstimate>& lagEstimate) {
    if (!lagEstimate) return std::nullopt;
    // This value may be negative, since the pre-echo aggregator clamps it itself. The main
    // histogram rejects negative lags, so its input is clamped here.
    if (preEcho_) preEcho_->aggregate(toInt32(lagEstimate->pre_echo_lag) - headroom_);
    highestPeak_.aggregate(std::max(0, toInt32(lagEstimate->lag) - headroom_));

    const int peakCount = highestPeak_.histogram[static_cast<std::size_t>(highestPeak_.candidate)];
    // The flag is updated before the test and stays set until a hard reset. With thresholds 5 and
    // 20, a count of 6 first gives a coarse delay and 21 a refined one; after that, a count of 6
    // gives nothing.
    significantCandidateFound_ = significantCandidateFound_ || peakCount > convergedThreshold_;
    if (peakCount > convergedThreshold_ || (peakCount > initialThreshold_ && !significantCandidateFound_)) {
        DelayEstimate estimate;
        estimate.delay = static_cast<std::size_t>(preEcho_ ? preEcho_->preEchoCandidate : highestPeak_.candidate);
        estimate.quality =
            significantCandidateFound_ ? DelayEstimate::Quality::Refined : DelayEstimate::Quality::Coarse;
        return estimate;
    }
    return std::nullopt;
}

}  // namespace tevrin

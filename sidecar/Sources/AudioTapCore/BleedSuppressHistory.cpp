/*
 * Keeps recent suppression verdicts by time and answers by majority whether a span was suppressed.
 * record() appends and prunes, verdict() counts over the stored samples, and one mutex covers
 * both.
 */
#include "sidecar/Sources/AudioTapCore/BleedSuppressHistory.hpp"

namespace tandu {

BleedSuppressHistory::BleedSuppressHistory(double retentionSeconds, double evalCoverage)
    : retentionSeconds_(retentionSeconds), evalCoverage_(evalCoverage) {}

void BleedSuppressHistory::record(bool suppressed, double atWallClock) {
    std::lock_guard guard(lock_);
    samples_.push_back({atWallClock, suppressed});
    // Age is measured from the time just recorded, not from a clock, so nothing expires while no
    // verdicts arrive.
    const double oldest = atWallClock - retentionSeconds_;
    while (!samples_.empty() && samples_.front().time < oldest) samples_.pop_front();
}

bool BleedSuppressHistory::verdict(double fromWallClock, double to) const {
    std::lock_guard guard(lock_);
    const double until = to + evalCoverage_;
    std::size_t count = 0;
    std::size_t suppressed = 0;
    for (const Sample& sample : samples_) {
        if (sample.time < fromWallClock || sample.time > until) continue;
        ++count;
        if (sample.suppressed) ++suppressed;
    }
    // Doubling avoids a fraction: 3 of 5 gives 6 > 5, true; 2 of 4 gives 4 > 4, false.
    return count > 0 && 2 * suppressed > count;
}

void BleedSuppressHistory::reset() {
    std::lock_guard guard(lock_);
    samples_.clear();
}

std::size_t BleedSuppressHistory::sampleCount() const {
    std::lock_guard guard(lock_);
    return samples_.size();
}

}  // namespace tandu

/*
 * Records time-stamped levels for two sources and answers queries given in seconds from a stream's
 * start. The first recordRms() for a source fixes that start, which maxRms() and wallClockFor()
 * add to their arguments; one mutex guards both sources.
 */
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"

#include <algorithm>
#include <cmath>

namespace tandu {

RmsHistory::RmsHistory(double retentionSeconds) : retentionSeconds_(retentionSeconds) {}

void RmsHistory::recordRms(float rms, Source source, double atWallClock) {
    std::lock_guard guard(lock_);
    PerSource& s = of(source);
    // Kept apart from the samples, so pruning the oldest ones does not shift the stream's origin.
    if (!s.streamStartWallclock) s.streamStartWallclock = atWallClock;
    s.samples.push_back({atWallClock, std::isfinite(rms) ? rms : 0.0f});
    const double oldest = atWallClock - retentionSeconds_;
    while (!s.samples.empty() && s.samples.front().time < oldest) s.samples.pop_front();
}

float RmsHistory::maxRms(Source source, double fromStreamRelative, double to) const {
    std::lock_guard guard(lock_);
    const PerSource& s = of(source);
    if (!s.streamStartWallclock || s.samples.empty()) return 0;
    // For a stream started at 1000, a query from 2 to 5 covers levels stamped 1002 to 1005.
    const double from = *s.streamStartWallclock + fromStreamRelative;
    const double until = *s.streamStartWallclock + to;
    float largest = 0;
    for (const Sample& sample : s.samples)
        if (sample.time >= from && sample.time <= until) largest = std::max(largest, sample.rms);
    return largest;
}

std::optional<double> RmsHistory::wallClockFor(Source source, double streamRelative) const {
    std::lock_guard guard(lock_);
    const PerSource& s = of(source);
    if (!s.streamStartWallclock) return std::nullopt;
    return *s.streamStartWallclock + streamRelative;
}

std::pair<std::size_t, std::size_t> RmsHistory::sampleCounts() const {
    std::lock_guard guard(lock_);
    return {mic_.samples.size(), sys_.samples.size()};
}

void RmsHistory::reset() {
    std::lock_guard guard(lock_);
    // Clears the start along with the samples, so the next recorded level begins a new stream.
    mic_ = {};
    sys_ = {};
}

}  // namespace tandu

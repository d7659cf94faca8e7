#include "platform/audio/CountClock.hpp"

#include <algorithm>
#include <cmath>

namespace platform {

bool CountClock::take(const ChunkTiming& chunk) {
    const bool known = std::abs(chunk.startEstimate - chunk.arrivalStart) <= kTimingBoundSeconds;
    if (!anchor_ || chunk.reanchor) {
        if (!known && !chunk.reanchor) return false;
        // A break without timing leaves the frames unstamped until the server's timing comes.
        anchor_.reset();
        if (known) {
            anchor_ = std::max(chunk.startEstimate - static_cast<double>(chunk.firstFrame) / rate_, floor_);
            floor_ = *anchor_;
        }
        arrivals_.clear();
        reference_.reset();
        checkFrom_ = chunk.firstFrame + static_cast<std::uint64_t>(kSettleSeconds * rate_);
        return true;
    }
    const std::uint64_t end = chunk.firstFrame + chunk.frames;
    const auto window = static_cast<std::uint64_t>(kArrivalWindowSeconds * rate_);
    arrivals_.push_back({end, chunk.arrivalStart - *timeOf(chunk.firstFrame), chunk.arrived});
    while (arrivals_.size() > 1 && end - arrivals_[1].end >= window) arrivals_.pop_front();
    if (chunk.firstFrame < checkFrom_ || arrivals_.size() < 2) return false;
    // A span that came faster than it plays is a backlog being caught up.
    const double played = static_cast<double>(end - arrivals_.front().end) / rate_;
    if (chunk.arrived - arrivals_.front().arrived < played - kRetimeBoundSeconds) return false;
    double earliest = arrivals_.front().late;
    for (const auto& arrival : arrivals_) earliest = std::min(earliest, arrival.late);
    if (!reference_) {
        reference_ = earliest;
        return false;
    }
    const double moved = earliest - *reference_;
    if (!(moved > kRetimeBoundSeconds)) return false;
    *anchor_ += moved;
    floor_ = *anchor_;
    arrivals_.clear();
    checkFrom_ = chunk.firstFrame + static_cast<std::uint64_t>(kArrivalWindowSeconds * rate_);
    return true;
}

}  // namespace platform

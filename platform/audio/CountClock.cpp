#include "platform/audio/CountClock.hpp"

#include <algorithm>
#include <cmath>

namespace platform {

bool CountClock::take(const ChunkTiming& chunk) {
    const bool known = std::abs(chunk.startEstimate - chunk.arrivalStart) <= kTimingBoundSeconds;
    if (!anchored_ || chunk.reanchor) {
        if (!known && !chunk.reanchor) return false;
        // A break without timing leaves the frames unstamped until the server's timing comes.
        anchored_ = known;
        if (known) origin_ = {chunk.firstFrame, std::max(chunk.startEstimate, along(origin_, chunk.firstFrame))};
        arrivals_.clear();
        reference_.reset();
        spanFrom_.reset();
        previousEarliest_.reset();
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
    if (!(moved > kRetimeBoundSeconds)) return followRate(chunk.firstFrame, end, moved);
    origin_.time += moved;
    arrivals_.clear();
    spanFrom_.reset();
    previousEarliest_.reset();
    checkFrom_ = chunk.firstFrame + static_cast<std::uint64_t>(kArrivalWindowSeconds * rate_);
    return true;
}

bool CountClock::followRate(std::uint64_t first, std::uint64_t end, double moved) {
    if (!spanFrom_) {
        spanFrom_ = end;
        spanEarliest_ = moved;
        spanDeliveries_ = 1;
        return false;
    }
    spanEarliest_ = std::min(spanEarliest_, moved);
    ++spanDeliveries_;
    const double span = static_cast<double>(end - *spanFrom_) / rate_;
    if (span < kRateSpanSeconds || spanDeliveries_ < kRateSpanDeliveries) return false;
    // Only spans counted at the same rate tell how far it is from the device's.
    const double scale = previousEarliest_ ? scale_ + (spanEarliest_ - *previousEarliest_) / span : scale_;
    const bool follows = previousEarliest_ && std::abs(scale - 1) <= kRateBound;
    if (follows) {
        // Counted on from this chunk; the frames before it keep the stamps they had.
        origin_ = {first, along(origin_, first)};
        scale_ = scale;
        previousEarliest_.reset();
    } else {
        previousEarliest_ = spanEarliest_;
    }
    spanFrom_ = end;
    spanEarliest_ = std::numeric_limits<double>::infinity();
    spanDeliveries_ = 0;
    return follows;
}

}  // namespace platform

#include "platform/audio/CountClock.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {

bool CountClock::take(const ChunkTiming& chunk) {
    bool changed = follow(chunk);
    // Audio cannot arrive before it was taken. The frames of a chunk that would still end after its
    // delivery (the rate not known yet, or the delivery sooner than the one before) are made shorter,
    // so they end before it, whatever the rate's and the walk's bounds.
    const std::uint64_t end = chunk.firstFrame + chunk.frames;
    const double latest = chunk.arrived - kDeliveryMarginSeconds;
    if (anchored_ && keep_ && along(origin_, end) > latest) {
        const double start = along(origin_, chunk.firstFrame);
        const double scale = std::max(0.0, (latest - start) * rate_ / static_cast<double>(chunk.frames));
        origin_ = {chunk.firstFrame, start};
        slew_ = scale - 1 - drift_;
        walkUntil_ = end;
        changed = true;
    }
    return changed;
}

bool CountClock::follow(const ChunkTiming& chunk) {
    const bool known = std::abs(chunk.startEstimate - chunk.arrivalStart) <= kTimingBoundSeconds;
    if (!anchored_ || chunk.reanchor) {
        if (!known && !chunk.reanchor) return false;
        // A break without timing leaves the frames unstamped until the server's timing comes.
        anchored_ = known;
        if (known) {
            const double stood = along(origin_, chunk.firstFrame);
            held_ = std::max(0.0, stood - chunk.startEstimate);
            origin_ = {chunk.firstFrame, std::max(chunk.startEstimate, stood)};
        }
        // The device's rate holds through a break; where it stands is measured afresh.
        base_ = origin_;
        slew_ = 0;
        arrivals_.clear();
        spanFrom_.reset();
        spans_.clear();
        keep_.reset();
        checkFrom_ = chunk.firstFrame + static_cast<std::uint64_t>(kSettleSeconds * rate_);
        return true;
    }
    const std::uint64_t first = chunk.firstFrame;
    const std::uint64_t end = first + chunk.frames;
    bool changed = false;
    if (slew_ != 0 && first >= walkUntil_) changed = recount(first, drift_, 0);
    // Audio cannot arrive before it was taken: stamps nearer its arrival than they keep are late, and
    // walk back to what they keep, a margin beyond where the next chunk would start another walk. A
    // device beyond the rate's bound outruns a walk at the slew's: the walk then goes as much faster.
    const double early = chunk.arrivalStart - along(origin_, first);
    if (keep_ && early < *keep_ - kDeliveryMarginSeconds) {
        const double walk = std::min(-kSlewBound, slope_ - drift_ - kSlewBound);
        const double speed = slope_ - drift_ - walk;  // how fast the walk brings them back
        const double back = *keep_ - early;
        const auto until = first + static_cast<std::uint64_t>(std::ceil(back / speed * rate_));
        walkUntil_ = slew_ == walk ? std::max(walkUntil_, until) : until;
        changed = recount(first, drift_, walk) || changed;
    }
    const auto window = static_cast<std::uint64_t>(kArrivalWindowSeconds * rate_);
    arrivals_.push_back({end, chunk.arrivalStart - nominal(first), chunk.arrived});
    while (arrivals_.size() > 1 && end - arrivals_[1].end >= window) arrivals_.pop_front();
    if (first < checkFrom_ || arrivals_.size() < 2) return changed;
    // A span that came faster than it plays is a backlog being caught up.
    const double played = static_cast<double>(end - arrivals_.front().end) / rate_;
    if (chunk.arrived - arrivals_.front().arrived < played - kRetimeBoundSeconds) return changed;
    // The window's earliest arrival, and where its audio ended by the count.
    Span soonest{seconds(arrivals_.front().end), arrivals_.front().late, seconds(end)};
    for (const auto& arrival : arrivals_)
        if (arrival.late < soonest.late) soonest = {seconds(arrival.end), arrival.late, seconds(end)};
    if (spans_.empty()) {
        // Settled: the stamps stand where the server's timing put them, its latency this.
        spans_.push_back(soonest);
        latency_ = soonest.late;
        // A stream the server dates after its arrival (a monitor's audio is dated when it plays)
        // proves nothing by arriving soon.
        if (const double dated = soonest.late + held_; dated >= 0) keep_ = std::min(2 * kDeliveryMarginSeconds, dated);
        return changed;
    }
    // Steps of the latency the spans saw are not lost audio, however far they took it from where it
    // settled; nor is a latency that stepped back.
    const double moved = soonest.late - (expected(soonest.at) + highestLatency());
    if (!(moved > kRetimeBoundSeconds))
        return measure(first, end, {seconds(end), arrivals_.back().late, seconds(end)}) || changed;
    // Audio was lost: the stamps and the count move forward with it, so that the audio after the
    // loss stands against the count where the audio before it stood.
    origin_.time += moved;
    base_.time += moved;
    arrivals_.clear();
    spanFrom_.reset();
    checkFrom_ = first + window;
    return true;
}

bool CountClock::recount(std::uint64_t first, double drift, double slew) {
    if (drift == drift_ && slew == slew_) return false;
    // Counted on from this chunk; the frames before it keep the stamps they had.
    origin_ = {first, along(origin_, first)};
    drift_ = drift;
    slew_ = slew;
    return true;
}

double CountClock::jumpOf(double moved, double span) const {
    const double off = moved - slope_ * span;
    return std::abs(off) > kJumpSeconds ? off : 0;
}

double CountClock::highestLatency() const {
    double latency = latency_, highest = latency_;
    for (std::size_t i = 1; i < spans_.size(); ++i) {
        latency += jumpOf(spans_[i].late - spans_[i - 1].late, spans_[i].at - spans_[i - 1].at);
        highest = std::max(highest, latency);
    }
    return highest;
}

double CountClock::expected(double at) const {
    double latency = latency_;
    for (std::size_t i = 1; i < spans_.size(); ++i)
        latency += jumpOf(spans_[i].late - spans_[i - 1].late, spans_[i].at - spans_[i - 1].at);
    return spans_.back().late - latency + slope_ * (at - spans_.back().at);
}

bool CountClock::measure(std::uint64_t first, std::uint64_t end, const Span& arrival) {
    if (!spanFrom_) {
        spanFrom_ = first;
        spanEarliest_ = arrival;
        spanDeliveries_ = 1;
        return false;
    }
    if (arrival.late < spanEarliest_.late) spanEarliest_ = arrival;
    ++spanDeliveries_;
    if (seconds(end) - seconds(*spanFrom_) < kRateSpanSeconds || spanDeliveries_ < kRateSpanDeliveries) return false;
    spans_.push_back({spanEarliest_.at, spanEarliest_.late, seconds(end)});
    spanFrom_ = end;
    spanEarliest_ = {0, std::numeric_limits<double>::infinity(), 0};
    spanDeliveries_ = 0;
    if (spans_.size() < static_cast<std::size_t>(kFewestRateSpans) + 1) return false;
    std::vector<double> rates;
    for (std::size_t i = spans_.size() - std::min<std::size_t>(spans_.size() - 1, kRateSpans); i < spans_.size(); ++i)
        rates.push_back((spans_[i].late - spans_[i - 1].late) / (spans_[i].ended - spans_[i - 1].ended));
    std::sort(rates.begin(), rates.end());
    const std::size_t half = rates.size() / 2;
    slope_ = rates.size() % 2 ? rates[half] : (rates[half - 1] + rates[half]) / 2;
    // The median tells the moves that saw a step; the moves that did not, all together, the rate.
    double moved = 0, over = 0;
    for (std::size_t i = 1; i < spans_.size(); ++i) {
        const double step = spans_[i].late - spans_[i - 1].late;
        if (jumpOf(step, spans_[i].at - spans_[i - 1].at) != 0) continue;
        moved += step;
        over += spans_[i].at - spans_[i - 1].at;
    }
    if (over > 0) slope_ = moved / over;
    // The oldest move leaves the window with the step it saw, if any, taken as the latency's.
    if (spans_.size() > static_cast<std::size_t>(kRateSpans) + 1) {
        latency_ += jumpOf(spans_[1].late - spans_[0].late, spans_[1].at - spans_[0].at);
        spans_.pop_front();
    }
    // No latency is below nothing: a latency taken as less means the stamps stood late. Stamps walk
    // no nearer the arrivals than they keep.
    double target = expected(seconds(end));
    if (keep_) target = std::min(target, spans_.back().late - *keep_ + slope_ * (seconds(end) - spans_.back().at));
    if (const double late = expected(seconds(end)) - target; late > 0) {
        latency_ += late;
    }
    double drift = std::clamp(slope_, -kRateBound, kRateBound);
    if (std::abs(drift - drift_) < kRateStep) drift = drift_;
    const double stands = along(origin_, end) - nominal(end);
    const double walk = target - stands;
    if (std::abs(walk) < kSlewFloorSeconds) return recount(first, drift, 0);
    const double slew = walk > 0 ? kSlewBound : -kSlewBound;
    // How fast the walk closes on where the device goes; one that cannot lasts until the next span.
    const double closing = (drift + slew - slope_) / walk;
    walkUntil_ = closing > 0 ? end + static_cast<std::uint64_t>(std::ceil(rate_ / closing))
                             : std::numeric_limits<std::uint64_t>::max();
    return recount(first, drift, slew);
}

}  // namespace platform

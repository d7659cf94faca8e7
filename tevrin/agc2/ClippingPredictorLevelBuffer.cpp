/*
 * Keeps per-frame levels in a fixed ring and summarises a stretch of them on request. tail_ marks
 * the newest entry and size_ counts the valid ones, so reset needs no clearing of the stored
 * levels.
 */
#include "tevrin/agc2/ClippingPredictorLevelBuffer.hpp"

#include <algorithm>
#include <cstddef>

namespace tevrin {

ClippingPredictorLevelBuffer::ClippingPredictorLevelBuffer(int capacity)
    : levels_(static_cast<std::size_t>(std::max(capacity, 1))) {
    // The engine has no log sink: "[agc]: ClippingPredictorLevelBuffer exceeds the maximum allowed
    // capacity. Capacity: <capacity>" is only counted.
    if (capacity > kMaxCapacity) ++warningsLogged_;
}

void ClippingPredictorLevelBuffer::reset() {
    tail_ = -1;
    size_ = 0;
}

void ClippingPredictorLevelBuffer::push(Level level) {
    ++tail_;
    if (tail_ == capacity()) tail_ = 0;
    if (size_ < capacity()) ++size_;
    levels_[static_cast<std::size_t>(tail_)] = level;
}

std::optional<ClippingPredictorLevelBuffer::Level> ClippingPredictorLevelBuffer::computePartialMetrics(
    int delay, int numItems) const {
    if (delay < 0 || numItems < 1) return std::nullopt;
    // Widened to 64 bits so that a large delay plus count cannot overflow and slip past the check.
    if (static_cast<std::int64_t>(delay) + numItems > size_) return std::nullopt;
    float sum = 0.0f;
    float peak = 0.0f;
    for (int i = 0; i < numItems; ++i) {
        int index = tail_ - delay - i;
        // One wrap is enough because delay + i stays below size_: with capacity 10, tail_ 2 and
        // delay 5, index −3 becomes 7.
        if (index < 0) index += capacity();
        const Level& level = levels_[static_cast<std::size_t>(index)];
        sum += level.mean_square;
        peak = std::max(peak, level.peak);
    }
    return Level{sum / static_cast<float>(numItems), peak};
}

}  // namespace tevrin

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tevrin {

// A ring of the most recent frame levels of one channel.
class ClippingPredictorLevelBuffer {
public:
    struct Level {
        float mean_square = 0.0f;
        float peak = 0.0f;
    };

    // Capacities above this are built anyway but raise the capacity warning.
    static constexpr int kMaxCapacity = 100;

    // A capacity below 1 becomes 1.
    explicit ClippingPredictorLevelBuffer(int capacity);

    void reset();
    void push(Level level);
    int size() const { return size_; }
    int capacity() const { return static_cast<int>(levels_.size()); }

    // Over the `numItems` levels ending `delay` pushes ago: the mean of the mean squares and the
    // largest peak. Absent when the buffer does not hold them all, or for a negative delay or an
    // empty range.
    std::optional<Level> computePartialMetrics(int delay, int numItems) const;

    // Warnings raised (the capacity warning, at most one).
    int warningsLogged() const { return warningsLogged_; }

private:
    std::vector<Level> levels_;
    int tail_ = -1;
    int size_ = 0;
    int warningsLogged_ = 0;
};

}  // namespace tevrin

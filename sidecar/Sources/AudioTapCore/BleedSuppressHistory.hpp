#pragma once
// The time-stamped verdicts of the bleed suppression gate (seconds since 2001), which mark a
// microphone chunk as bleed when most verdicts over its span, and the coverage after it, were
// "suppressed". Operations run one at a time.
#include <cstddef>
#include <deque>
#include <mutex>

namespace tandu {

class BleedSuppressHistory {
public:
    BleedSuppressHistory(double retentionSeconds, double evalCoverage);

    void record(bool suppressed, double atWallClock);
    // Over the samples at from ≤ t ≤ to + evalCoverage: a strict majority suppressed; false when
    // there are none or on a tie.
    bool verdict(double fromWallClock, double to) const;
    void reset();
    std::size_t sampleCount() const;

private:
    struct Sample {
        double time;
        bool suppressed;
    };

    mutable std::mutex lock_;
    std::deque<Sample> samples_;
    double retentionSeconds_;
    double evalCoverage_;
};

}  // namespace tandu

#pragma once
// The level history of the two captured sources that every transcript chunk reads: per source,
// time-stamped root-mean-square levels in recording order, the time of the first one (the
// stream's start), and a retention window. Times are seconds since 2001. Operations run one at a
// time.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tandu {

class RmsHistory {
public:
    enum class Source { mic, system };
    static constexpr double defaultRetentionSeconds = 300;

    explicit RmsHistory(double retentionSeconds = defaultRetentionSeconds);

    // A level that is not a finite number is recorded as 0: an event carrying it could not be sent.
    void recordRms(float rms, Source source, double atWallClock);
    // The largest level recorded in [start + from, start + to], both ends included; 0 without a
    // stream start or without samples there.
    float maxRms(Source source, double fromStreamRelative, double to) const;
    std::optional<double> wallClockFor(Source source, double streamRelative) const;
    // (mic, system).
    std::pair<std::size_t, std::size_t> sampleCounts() const;
    void reset();

private:
    struct Sample {
        double time;
        float rms;
    };
    struct PerSource {
        std::deque<Sample> samples;
        std::optional<double> streamStartWallclock;
    };

    PerSource& of(Source source) { return source == Source::mic ? mic_ : sys_; }
    const PerSource& of(Source source) const { return source == Source::mic ? mic_ : sys_; }

    mutable std::mutex lock_;
    PerSource mic_;
    PerSource sys_;
    double retentionSeconds_;
};

}  // namespace tandu

#pragma once
// Recent detector-rate samples of the two capture sources with the host-clock anchors needed to
// cut, from both, the windows that end at the same host time.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tandu {

class TimedSampleBuffer {
public:
    // Consecutive absolute indices sharing one clock anchor (host seconds of the first sample).
    struct Run {
        std::int64_t start = 0;
        std::int64_t count = 0;
        std::optional<double> startTime;
        double inputStart = 0;
        bool operator==(const Run&) const = default;
    };
    struct Upcoming {
        std::int64_t atOutput = 0;
        std::optional<double> startTime;
        double inputStart = 0;
    };

    // Throws std::invalid_argument unless capacity > 0 and the rate is a positive finite number.
    TimedSampleBuffer(std::int64_t capacity, double sampleRate, double holeSeconds);

    // The samples converted from one input block of `inputSeconds` that ended at host time
    // `blockEndTime` (a block has a clock when it is present and finite).
    void append(std::span<const float> samples, double inputSeconds, std::optional<double> blockEndTime);
    // The converter of this source was replaced: the next block opens a new run.
    void resamplerRestarted();
    // The n samples ending just before host time t; none when not (yet, or any longer) held in
    // one run with a clock.
    std::optional<std::vector<float>> read(std::int64_t n, double endingAt) const;
    std::optional<std::vector<float>> newest(std::int64_t n) const;
    std::vector<float> latest(std::int64_t n) const;

    std::int64_t count() const { return static_cast<std::int64_t>(samples_.size()); }
    bool hasClock() const { return !runs_.empty() && runs_.back().startTime.has_value(); }
    std::optional<double> newestTime() const;
    std::int64_t firstIndex() const { return firstIndex_; }
    const std::vector<Run>& runs() const { return runs_; }
    double totalInput() const { return totalInput_; }
    std::int64_t breaks() const { return breaks_; }

private:
    double sampleRate_;
    std::int64_t capacity_;
    double holeSeconds_;
    std::deque<float> samples_;
    std::int64_t firstIndex_ = 0;
    std::vector<Run> runs_;
    std::deque<Upcoming> upcoming_;
    double resamplerInput_ = 0;
    std::int64_t resamplerOutput_ = 0;
    bool startNewRun_ = true;
    std::optional<double> lastBlockEnd_;
    double totalInput_ = 0;
    std::int64_t breaks_ = 0;
};

// One buffer per source; hands out the latest aligned pair of windows, or after a starvation
// the newest samples of each, marked as not aligned. Operations run one at a time.
class WaveformHistory {
public:
    enum class Source { mic, system };
    struct Pair {
        std::vector<float> mic;
        std::vector<float> system;
        bool aligned = false;
        double skew = 0;  // microphone's newest time minus the system's, aligned pairs only
    };

    WaveformHistory(std::int64_t capacitySamples, double sampleRate, double maxSkewSeconds, double maxStarvedSeconds,
                    double recoverSeconds);

    void append(std::span<const float> samples, Source source, double inputSeconds, std::optional<double> blockEndTime);
    // Without a time stamp: the input lasted as long as the samples.
    void append(std::span<const float> samples, Source source);
    void resamplerRestarted(Source source);
    std::vector<float> latest(std::int64_t n, Source source) const;
    std::optional<Pair> latestPair(std::int64_t n);
    std::int64_t breaks() const;
    // Samples kept for the microphone and for the system audio.
    std::pair<std::int64_t, std::int64_t> counts() const;
    double starved() const;
    bool fallingBack() const;
    void reset();

private:
    TimedSampleBuffer& buffer(Source source) { return source == Source::mic ? mic_ : sys_; }
    const TimedSampleBuffer& buffer(Source source) const { return source == Source::mic ? mic_ : sys_; }

    mutable std::mutex lock_;
    TimedSampleBuffer mic_;
    TimedSampleBuffer sys_;
    double sampleRate_;
    std::int64_t capacity_;
    double maxSkew_;
    double maxStarved_;
    double recover_;
    double starved_ = 0;
    double lastHeard_ = 0;
    bool fallingBack_ = false;
};

}  // namespace tandu

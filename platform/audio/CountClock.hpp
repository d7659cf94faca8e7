#pragma once
// The clock of one captured stream's samples, as the sound-server backend stamps its buffers: the
// host time of frame 0, taken from the server's timing of the first chunk, and each later frame
// its count of frames after that.
//
// The server's own timing of later chunks jumps by tens of ms at each of its updates and runs ahead
// for most of a second on a new stream, so it is not followed. The count holds as long as the audio
// keeps arriving as the count says: the earliest arrival (relative to the count) of the last half
// second stays where it was. When it comes later by more than kRetimeBoundSeconds, audio was lost
// or the device's clock runs slow, and the clock moves forward with it, once.
//
// The clock never moves back, so a buffer never starts before the one it follows ended. Audio that
// comes sooner than the count expects does not move it: a server that lowered its latency leaves
// the stamps late by that much rather than out of order.
// A device's clock runs fast or slow by up to hundreds of ppm, which over a meeting parts the count
// from the host by seconds. So two spans of kRateSpanSeconds that kept pace measure how far the
// earliest arrival moved against the clock, and each frame lasts that much longer or shorter from
// then on, within kRateBound of its nominal length: the stamps of a fast device come back
// gradually and stay in order. A span that moved by more than that bound allows saw a step of the
// delivery (a latency change, a loss), not a rate, and leaves the rate as it was.
// A stall of the server (or of this process) is followed by a catch-up burst: the audio held back
// comes faster than it plays, and while it does its lateness tells how long it waited, not where
// the clock stands, so no half second that came faster than it plays is measured. Once delivery
// keeps pace again the measure resumes, and moves the clock (forward) only by what was lost.
// A break the server signals anchors the clock afresh, never behind where it stood.
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

namespace platform {

// What the clock learns of one chunk of a stream.
struct ChunkTiming {
    std::uint64_t firstFrame = 0;
    std::uint64_t frames = 0;
    // Host seconds of the first frame by the server's timing; NaN when it had none yet.
    double startEstimate = std::numeric_limits<double>::quiet_NaN();
    bool reanchor = false;  // the server reported a break before this chunk
    // Host seconds of the first frame had it arrived with no delay: arrival less the audio that
    // came with and after it in the same delivery.
    double arrivalStart = 0;
    double arrived = 0;  // host seconds of its delivery
};

class CountClock {
public:
    // How far the count may part from the arrival of its audio before it moves. Device and host
    // clocks drift, but the rate the clock follows keeps the count within this for a meeting.
    static constexpr double kRetimeBoundSeconds = 0.05;
    // The span of frames whose earliest arrival is compared; lost audio of more than the bound is
    // caught within it once delivery keeps pace.
    static constexpr double kArrivalWindowSeconds = 0.5;
    // A new stream's deliveries settle for this long before their arrival is the reference.
    static constexpr double kSettleSeconds = 1;
    // Server timing that parts from the audio's arrival by more than this cannot be right (no
    // queue holds audio that long); the chunk counts as untimed, for the clock would keep it.
    static constexpr double kTimingBoundSeconds = 10;
    // The frames whose earliest arrival is compared with the span's before it to measure the
    // device's rate: long enough that a span's earliest arrival is one that came without delay.
    static constexpr double kRateSpanSeconds = 10;
    // ... and with enough chunks in it that one of them came without delay.
    static constexpr int kRateSpanDeliveries = 50;
    // The most a device's frame may last longer or shorter than nominal, as a fraction.
    static constexpr double kRateBound = 1e-3;

    // `rate` in frames per second, above 0.
    explicit CountClock(double rate) : rate_(rate) {}

    // Host seconds of `frame`; none before the server's timing came.
    std::optional<double> timeOf(std::uint64_t frame) const {
        if (!anchored_) return std::nullopt;
        return along(origin_, frame);
    }

    // Takes one chunk's timing; true when the clock was anchored (again), or its rate changed, at
    // this chunk: frames before it keep the stamps the clock gave them before.
    bool take(const ChunkTiming& chunk);

private:
    struct Arrival {
        std::uint64_t end = 0;  // the frame after the chunk
        double late = 0;        // arrival less count time
        double arrived = 0;
    };

    // Measures the rate over spans that kept pace; `moved` is the earliest lateness less the
    // reference. True when the chunk from `first` is counted at a new rate.
    bool followRate(std::uint64_t first, std::uint64_t end, double moved);

    // A frame and its host seconds, from which later (and earlier) frames are counted.
    struct Origin {
        std::uint64_t frame = 0;
        double time = -std::numeric_limits<double>::infinity();
    };
    double along(const Origin& origin, std::uint64_t frame) const {
        return origin.time + (static_cast<double>(frame) - static_cast<double>(origin.frame)) * scale_ / rate_;
    }

    double rate_;
    double scale_ = 1;  // host seconds a frame lasts, over its nominal length
    // Kept through a break, so that a new anchor dates no frame before the last one did.
    Origin origin_;
    bool anchored_ = false;
    std::optional<double> reference_;  // the earliest lateness once the stream settled
    std::uint64_t checkFrom_ = 0;
    std::deque<Arrival> arrivals_;  // at least a window of frames, oldest first
    // The span being measured: where it began and its earliest lateness less the reference; and
    // that of the span before it, when both are counted at the same rate.
    std::optional<std::uint64_t> spanFrom_;
    double spanEarliest_ = 0;
    int spanDeliveries_ = 0;
    std::optional<double> previousEarliest_;
};

}  // namespace platform

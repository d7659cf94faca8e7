#pragma once
// The clock of one captured stream's samples, as the sound-server backend stamps its buffers: the
// host time of frame 0, taken from the server's timing of the first chunk, and each later frame
// its count of frames after that.
//
// The server's own timing of later chunks jumps by tens of ms at each of its updates and runs ahead
// for most of a second on a new stream, so it is not followed. The count holds as long as the audio
// keeps arriving as the count says: the earliest arrival (relative to the count) of the last half
// second stays within the delivery latencies the spans below saw. When it comes later than the
// highest of them by more than kRetimeBoundSeconds, audio was lost, and the clock moves forward with
// it, once.
//
// The clock never moves back, so a buffer never starts before the one it follows ended.
// A device's clock runs fast or slow by up to hundreds of ppm, which over a meeting parts the count
// from the host by seconds. The earliest arrival of each span of kRateSpanSeconds, against the
// nominal count, tells where the device stands but for the server's delivery latency, and that
// latency steps by several ms whenever the server raises or lowers its wake-up watermark under load.
// A rate moves the earliest arrival by as much in every span; a latency step moves it once. So the
// rate is the median of the moves of the last kRateSpans spans, and a span that moved farther than
// kJumpSeconds from it saw a step of the latency: an offset of the delivery, not of the device,
// which the clock does not take. Each frame lasts that rate longer or shorter, within kRateBound.
// Where the stamps stand apart from where the spans put the device (an offset gathered before the
// rate was known, or beyond its bound), the clock walks them there: its frames last up to
// kSlewBound longer or shorter until they are, so the stamps stay in order and move smoothly.
// A stamp never belongs after its audio's delivery: audio cannot arrive before it was taken. Stamps
// that come within kDeliveryMarginSeconds of a chunk's arrival start a walk back at once, to twice
// that (or to where the server's timing put them, if nearer), faster than the slew's bound when a
// device beyond the rate's outruns it, and the spans never put the device nearer; the frames of a
// chunk that would still end after its delivery are made shorter, so that they end before it. That
// holds for a stream the server's timing dates before its arrival; a monitor's audio is dated when
// it will play, after it arrives, and the clock keeps the server's word on that.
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
    // The frames whose earliest arrival is one measure of where the device stands: long enough that
    // one of its chunks came without delay, short enough that few of them see a step of the latency
    // (a loaded server steps every 10 s at the most).
    static constexpr double kRateSpanSeconds = 2;
    // ... and with enough chunks in it that one of them came without delay.
    static constexpr int kRateSpanDeliveries = 20;
    // The moves between spans whose median is the rate: more than a loaded server's latency steps
    // can make a majority of, even when they all go one way (a server that lowers its wake-up
    // threshold after each 20 s of calm).
    static constexpr int kRateSpans = 15;
    // Fewer moves than this leave the rate, and where the device stands, unknown.
    static constexpr int kFewestRateSpans = 5;
    // A span's move farther than this from the rate's is a step of the latency.
    static constexpr double kJumpSeconds = 0.002;
    // The most a device's frame may last longer or shorter than nominal, as a fraction: the rate
    // of a device beyond it is taken at the bound.
    static constexpr double kRateBound = 1e-3;
    // A rate nearer than this to the one counted is left: it parts the stamps by a walk's least only
    // over minutes, and each change cuts the buffer in hand short.
    static constexpr double kRateStep = 5e-6;
    // The most a walk makes a frame last longer or shorter than the rate does, as a fraction.
    static constexpr double kSlewBound = 1e-3;
    // Stamps nearer than this to where the spans put the device are left there.
    static constexpr double kSlewFloorSeconds = 0.001;
    // How near a chunk's arrival its stamp comes before a walk back starts.
    static constexpr double kDeliveryMarginSeconds = 0.002;

    // `rate` in frames per second, above 0.
    explicit CountClock(double rate) : rate_(rate) {}

    // Host seconds of `frame`; none before the server's timing came.
    std::optional<double> timeOf(std::uint64_t frame) const {
        if (!anchored_) return std::nullopt;
        return along(origin_, frame);
    }

    // Takes one chunk's timing; true when the clock was anchored (again), moved, or the length of
    // its frames changed, at this chunk: frames before it keep the stamps the clock gave them before.
    bool take(const ChunkTiming& chunk);

private:
    struct Arrival {
        std::uint64_t end = 0;  // the frame after the chunk
        double late = 0;        // arrival less nominal count time
        double arrived = 0;
    };
    // The earliest lateness of a span that kept pace, against the nominal count, the count's
    // seconds at which the audio of that arrival ended, and those at which the span ended. Spans
    // of a device running slow have their earliest at their start, of one running fast at their
    // end: where the device stands is measured at the first, its rate between the second.
    struct Span {
        double at = 0;
        double late = 0;
        double ended = 0;
    };
    // A frame and its host seconds, from which later (and earlier) frames are counted.
    struct Origin {
        std::uint64_t frame = 0;
        double time = -std::numeric_limits<double>::infinity();
    };

    double along(const Origin& origin, std::uint64_t frame) const {
        return origin.time + (static_cast<double>(frame) - static_cast<double>(origin.frame)) * scale() / rate_;
    }
    double nominal(std::uint64_t frame) const {
        return base_.time + (static_cast<double>(frame) - static_cast<double>(base_.frame)) / rate_;
    }
    double seconds(std::uint64_t frame) const { return static_cast<double>(frame) / rate_; }
    double scale() const { return 1 + drift_ + slew_; }
    // Counts the frames from `first` on with the given rate and slew; true when that changed them.
    bool recount(std::uint64_t first, double drift, double slew);
    // Closes the span measured when it is long enough, and plans the rate and walk from the spans.
    bool measure(std::uint64_t first, std::uint64_t end, const Span& arrival);
    // The latency step a move of `moved` over `span` seconds saw, at the spans' rate; 0 for none.
    double jumpOf(double moved, double span) const;
    // Where the spans put the device at `at` seconds of the count: host seconds less the count.
    double expected(double at) const;
    // The highest delivery latency the spans saw.
    double highestLatency() const;
    // What take() does but for keeping the stamps before the delivery.
    bool follow(const ChunkTiming& chunk);

    double rate_;
    // Kept through a break, so that a new anchor dates no frame before the last one did.
    Origin origin_;
    Origin base_;  // the nominal count, moved forward with the stamps when audio was lost
    bool anchored_ = false;
    double drift_ = 0;  // how much longer than nominal the device's frames last, within the bound
    double slew_ = 0;   // ... and the walk in hand
    std::uint64_t walkUntil_ = 0;
    double slope_ = 0;  // the spans' rate: how far the device moves from the count per second
    std::uint64_t checkFrom_ = 0;
    std::deque<Arrival> arrivals_;  // at least a window of frames, oldest first
    // The span being measured: where it began and its earliest lateness.
    std::optional<std::uint64_t> spanFrom_;
    Span spanEarliest_;
    int spanDeliveries_ = 0;
    // The spans measured since the stream settled (its first is the settled window), at most the
    // moves of kRateSpans; and the delivery latency taken to hold at the first of them.
    std::deque<Span> spans_;
    double latency_ = 0;
    // How much later than the server's timing the last anchor dated its frame, to keep them in order.
    double held_ = 0;
    // The least time kept between a chunk's stamp and its arrival; none for a stream the server
    // dates after its arrival.
    std::optional<double> keep_;
};

}  // namespace platform

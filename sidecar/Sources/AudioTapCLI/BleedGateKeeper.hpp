#pragma once
// Twice a second in the gated mode: correlates the latest pair of 2 kHz windows of the microphone
// and the system audio and drives the routing gate (which signal the microphone recogniser gets)
// and the suppression gate (which microphone chunks are bleed), reporting each reading as
// `bleed_eval`. Operations run one at a time; `enqueue` only copies and queues.
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/audio/AudioTimeStamp.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "sidecar/Sources/AudioTapCLI/AECProcessor.hpp"
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"
#include "sidecar/Sources/AudioTapCore/AECState.hpp"
#include "sidecar/Sources/AudioTapCore/BleedSuppressHistory.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/SerialFeedQueue.hpp"
#include "sidecar/Sources/AudioTapCore/WaveformHistory.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace tandu {

struct BleedCorrelation {
    float peak = 0;
    std::int64_t lag = 0;  // positive: the microphone trails the system audio
};

// GCC-PHAT with the microphone window first; none for windows of unequal or unsupported length.
std::optional<BleedCorrelation> bleedCorrelation(std::span<const float> mic, std::span<const float> system,
                                                 std::int64_t maxLag);
// RMS of the last n samples (all when fewer), 0 for none; squares summed in single precision.
float recentRms(std::span<const float> samples, std::int64_t last);

struct BleedEvalReading {
    double atWallClock = 0;  // seconds since 2001
    float peak = 0;
    std::int64_t lag = 0;
    double detectorRate = 2000;
    BleedGate::Vote vote = BleedGate::Vote::hold;
    bool suppressed = false;
    float systemRms = 0;
    float engage = 0;
    float release = 0;
    bool filterOn = false;
    std::optional<float> keptShare;
    bool aligned = false;
    std::int64_t streamBreaks = 0;
    std::int64_t skippedReadings = 0;
    double countingSince = 0;  // milliseconds since 2001
};

// The `bleed_eval` event; numbers rounded half away from zero.
Event bleedEvalEvent(const BleedEvalReading& reading);

struct BleedGateKeeperDependencies {
    std::shared_ptr<AECState> state;
    std::shared_ptr<BleedSuppressHistory> suppressHistory;  // may be null
    std::shared_ptr<AECProcessor> aec;                      // may be null
    EventSink* sink = nullptr;
    DiagnosticWriter log;
    std::function<double()> absoluteTime;  // seconds since 2001
    EnvironmentLookup environment;
};

class BleedGateKeeper {
public:
    using Source = WaveformHistory::Source;

    // None when the detector format cannot be made. Reads "TANDU_BLEED_DEBUG" once.
    static std::unique_ptr<BleedGateKeeper> make(BleedGateKeeperDependencies dependencies);
    ~BleedGateKeeper();
    BleedGateKeeper(const BleedGateKeeper&) = delete;
    BleedGateKeeper& operator=(const BleedGateKeeper&) = delete;

    // From any thread: copies the buffer and queues it with no backlog seconds.
    void enqueue(const platform::PcmBuffer& buffer, Source source, platform::AudioTimeStamp when);
    void feed(const platform::PcmBuffer& buffer, Source source, std::optional<double> endTime);
    void evaluate();
    void reset();
    // Stops the feed queue (waiting buffers are dropped) and makes evaluations do nothing, so no
    // reading follows a capture stop; `reopen` starts a new queue for the next capture.
    void close();
    void reopen();

    // Waits until every buffer queued so far has been fed (tests).
    void drainFeedQueue();

    const BleedGate& gate() const { return gate_; }
    const BleedGate& suppressGate() const { return suppressGate_; }
    std::int64_t skippedReadings() const;
    double countingSince() const;
    const WaveformHistory& history() const { return history_; }

private:
    struct KeeperFeed {
        std::shared_ptr<const platform::PcmBuffer> buffer;
        Source source;
        std::optional<double> endTime;
        std::function<void()> marker;  // a drain request instead of a buffer
    };
    struct SourceConverter {
        std::unique_ptr<platform::AudioFormatConverter> converter;
        platform::AudioFormat inputFormat;
    };

    BleedGateKeeper(BleedGateKeeperDependencies dependencies, platform::AudioFormat detectorFormat);
    std::unique_ptr<SerialFeedQueue<KeeperFeed>> makeQueue();
    void feedLocked(const platform::PcmBuffer& buffer, Source source, std::optional<double> endTime);
    double nowMilliseconds() const;

    BleedGateKeeperDependencies deps_;
    mutable std::mutex lock_;
    WaveformHistory history_;
    BleedGate gate_;
    BleedGate suppressGate_;
    bool debug_;
    double countingSince_;
    std::int64_t skippedReadings_ = 0;
    platform::AudioFormat detectorFormat_;
    std::map<Source, SourceConverter> converters_;
    bool closed_ = false;

    std::mutex queueLock_;  // guards the queue pointer, not the queue
    std::unique_ptr<SerialFeedQueue<KeeperFeed>> feedQueue_;
};

}  // namespace tandu

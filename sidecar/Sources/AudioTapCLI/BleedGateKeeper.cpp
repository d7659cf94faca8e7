/*
 * Resamples microphone and system audio to one 2 kHz history and, at each evaluation, correlates
 * the newest window pair to move two gates and emit one event. Buffers enter through `enqueue`,
 * cross the serial feed queue and are converted in `feedLocked`; `evaluate` then reads the history
 * that this filled. `lock_` covers the history, gates, converters and counters, while `queueLock_`
 * covers the queue pointer alone, so a capture thread can queue a buffer while a conversion or a
 * correlation is running.
 */
#include "sidecar/Sources/AudioTapCLI/BleedGateKeeper.hpp"

#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"
#include "sidecar/Sources/AudioTapCore/AbsoluteTime.hpp"
#include "sidecar/native/tandu-aec/tandu_aec.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

namespace tandu {

namespace {

constexpr double kDetectorRate = 2000;
// At 2000 Hz this is 1.024 s of audio from each stream.
constexpr std::int64_t kWindow = 2048;
// 400 samples at 2000 Hz let the search cover 200 ms of delay.
constexpr std::int64_t kMaxLag = 400;

// Keeps as many decimals as `scale` has zeros: 0.12345 with 1000 becomes 123.45, then 123, then
// 0.123.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Casting a double outside the range of the integer is undefined, so the value is clamped first
// and a NaN or infinity becomes 0. The bound lies just under 2^53, where a double still holds each
// whole number exactly.
std::int64_t wholeNumber(double value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int64_t>(std::clamp(std::round(value), -9.0e15, 9.0e15));
}

}  // namespace

std::optional<BleedCorrelation> bleedCorrelation(std::span<const float> mic, std::span<const float> system,
                                                 std::int64_t maxLag) {
    // A negative lag has to stop here, since the cast to `size_t` below would turn it into a huge
    // one. Both windows must be equally long because a single length is passed for the two.
    if (mic.size() != system.size() || maxLag < 0) return std::nullopt;
    float peak = 0;
    std::int32_t lag = 0;
    if (tandu_gcc_phat(mic.data(), system.data(), mic.size(), static_cast<std::size_t>(maxLag), &peak, &lag) != 0)
        return std::nullopt;
    return BleedCorrelation{peak, lag};
}

float recentRms(std::span<const float> samples, std::int64_t last) {
    // A negative `last` counts as 0 before the cast, which would otherwise make it huge and select
    // the whole span.
    const std::size_t n = std::min(samples.size(), static_cast<std::size_t>(std::max<std::int64_t>(last, 0)));
    if (n == 0) return 0;
    float sum = 0;
    for (const float x : samples.last(n)) sum += x * x;
    return std::sqrt(sum / static_cast<float>(n));
}

Event bleedEvalEvent(const BleedEvalReading& r) {
    Event event = namedEvent("bleed_eval");
    // The reading's clock starts in 2001; the offset moves it to 1970 before seconds become
    // milliseconds.
    event["at_ms"] = wholeNumber((r.atWallClock + kSecondsFrom1970To2001) * 1000);
    event["peak"] = rounded(r.peak, 1000);
    // Milliseconds with one decimal: a lag of 37 samples at 2000 Hz is 0.0185 s, which scales to
    // 185 and is written as 18.5.
    event["lag_ms"] = std::round(static_cast<double>(r.lag) / r.detectorRate * 10000) / 10;
    event["vote"] = std::string(rawValue(r.vote));
    event["suppress"] = r.suppressed;
    event["sys_rms"] = rounded(r.systemRms, 100000);
    event["engage"] = rounded(r.engage, 1000);
    event["release"] = rounded(r.release, 1000);
    event["aec"] = r.filterOn;
    event["aligned"] = r.aligned;
    event["breaks"] = r.streamBreaks;
    event["skipped"] = r.skippedReadings;
    event["since"] = wholeNumber(r.countingSince);
    // Without a kept share the key is left out of the event altogether, not sent as zero.
    if (r.keptShare) event["aec_kept"] = rounded(*r.keptShare, 1000);
    return event;
}

std::unique_ptr<BleedGateKeeper> BleedGateKeeper::make(BleedGateKeeperDependencies dependencies) {
    const auto format = platform::AudioFormat::monoFloat32(kDetectorRate);
    // `evaluate` and `reset` use the state and the sink without testing them, so a keeper is not
    // built without both. The remaining dependencies are tested where they are used.
    if (!format || !dependencies.state || !dependencies.sink) return nullptr;
    return std::unique_ptr<BleedGateKeeper>(new BleedGateKeeper(std::move(dependencies), *format));
}

// Members are initialised in the order the class declares them: `deps_` comes first because the
// debug flag and the counting start read it, and the feed queue comes last because its handler
// reaches the other members through `this`.
BleedGateKeeper::BleedGateKeeper(BleedGateKeeperDependencies dependencies, platform::AudioFormat detectorFormat)
    : deps_(std::move(dependencies)),
      history_(8192, kDetectorRate, 1, 2, 5),
      gate_(BleedGate::sidecarGate(2)),
      suppressGate_(BleedGate::sidecarGate(3)),
      debug_(deps_.environment && deps_.environment("TANDU_BLEED_DEBUG") == std::optional<std::string>("1")),
      countingSince_(nowMilliseconds()),
      detectorFormat_(detectorFormat),
      feedQueue_(makeQueue()) {}

BleedGateKeeper::~BleedGateKeeper() { close(); }

std::unique_ptr<SerialFeedQueue<BleedGateKeeper::KeeperFeed>> BleedGateKeeper::makeQueue() {
    // The queue is stopped before the keeper's members go, so the handler never outlives them.
    return std::make_unique<SerialFeedQueue<KeeperFeed>>([this](KeeperFeed item) {
        // The queue is serial, so when a marker runs, the buffers queued ahead of it have been
        // fed.
        if (item.marker) {
            item.marker();
            return;
        }
        if (item.buffer) feed(*item.buffer, item.source, item.endTime);
    });
}

double BleedGateKeeper::nowMilliseconds() const {
    return std::round((deps_.absoluteTime ? deps_.absoluteTime() : 0) * 1000);
}

// The stamp is taken as the time of the first frame and moved to the buffer's end: 480 frames at
// 48 kHz stamped 10.00 s end at 10.01 s. Without a valid stamp or rate the end time stays empty.
void BleedGateKeeper::enqueue(const platform::PcmBuffer& buffer, Source source, platform::AudioTimeStamp when) {
    std::optional<double> endTime;
    const double rate = buffer.format().sampleRate;
    if (when.hostTimeValid && rate > 0)
        endTime = platform::secondsForHostTime(when.hostTime) + static_cast<double>(buffer.frameLength()) / rate;
    std::shared_ptr<const platform::PcmBuffer> copy = buffer.copy();
    if (!copy) return;
    std::lock_guard guard(queueLock_);
    // After `close` the pointer is null and the buffer is dropped.
    if (feedQueue_) feedQueue_->enqueue(KeeperFeed{std::move(copy), source, endTime, {}}, 0);
}

void BleedGateKeeper::drainFeedQueue() {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard guard(queueLock_);
        if (!feedQueue_) return;
        // The marker refers to a local promise, which stays alive because this function does not
        // return before the marker has run. Calling this from the feed handler would wait for
        // itself.
        feedQueue_->enqueue(KeeperFeed{nullptr, Source::mic, std::nullopt, [&done] { done.set_value(); }}, 0);
    }
    // Waits with `queueLock_` released, so other threads can go on queueing.
    finished.wait();
}

void BleedGateKeeper::feed(const platform::PcmBuffer& buffer, Source source, std::optional<double> endTime) {
    std::lock_guard guard(lock_);
    feedLocked(buffer, source, endTime);
}

void BleedGateKeeper::feedLocked(const platform::PcmBuffer& buffer, Source source, std::optional<double> endTime) {
    auto entry = converters_.find(source);
    // Each source keeps its converter from buffer to buffer until its input format changes. The
    // history is told of each new converter, because its samples do not carry on from the previous
    // one's.
    if (entry == converters_.end() || !(entry->second.inputFormat == buffer.format())) {
        auto converter = platform::AudioFormatConverter::make(buffer.format(), detectorFormat_);
        if (!converter) return;
        entry = converters_.insert_or_assign(source, SourceConverter{std::move(converter), buffer.format()}).first;
        history_.resamplerRestarted(source);
    }
    std::string error;
    const auto samples = convertOnce(*entry->second.converter, buffer, 64, error);
    if (!samples) {
        // Dropping the failed converter makes this source's next buffer build a new one, which
        // also reports the restart to the history.
        converters_.erase(entry);
        return;
    }
    history_.append(*samples, source, static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate, endTime);
}

void BleedGateKeeper::evaluate() {
    std::lock_guard guard(lock_);
    if (closed_) return;
    const auto pair = history_.latestPair(kWindow);
    if (!pair) {
        const auto [mic, system] = history_.counts();
        // A missing pair counts as skipped only once both streams have a full window; until then
        // the history is merely filling.
        if (mic >= kWindow && system >= kWindow) ++skippedReadings_;
        return;
    }
    const auto correlation = bleedCorrelation(pair->mic, pair->system, kMaxLag);
    if (!correlation) return;
    const float peak = correlation->peak;
    const std::int64_t lag = correlation->lag;

    const bool wasEngaged = gate_.engaged();
    // `update` runs on each correlated reading, but the shared state and the log are touched only
    // when the gate changes sides.
    if (gate_.update(peak, lag) != wasEngaged) {
        deps_.state->setGateEngaged(gate_.engaged());
        if (deps_.log)
            deps_.log(printed("[bleed-gate] %s (peak %.3f, lag %lld samp \u2248 %.0f ms)",
                              gate_.engaged() ? "engaged \u2192 AEC-cleaned mic" : "disengaged \u2192 raw mic",
                              static_cast<double>(peak), static_cast<long long>(lag),
                              static_cast<double>(lag) / kDetectorRate * 1000));
    }
    const bool wasSuppressing = suppressGate_.engaged();
    // `update` stands first in the condition so that the gate advances even when there is no log.
    if (suppressGate_.update(peak, lag) != wasSuppressing && deps_.log) {
        deps_.log(printed("[bleed-suppress] %s (peak %.3f, lag %lld samp, band %.2f/%.2f, hold %lld/%lld)",
                          suppressGate_.engaged() ? "on \u2192 mic chunks marked" : "off \u2192 mic chunks visible",
                          static_cast<double>(peak), static_cast<long long>(lag),
                          static_cast<double>(suppressGate_.engageThreshold()),
                          static_cast<double>(suppressGate_.disengageThreshold()),
                          static_cast<long long>(suppressGate_.engageHoldWindows()),
                          static_cast<long long>(suppressGate_.holdWindows())));
    }

    // One time serves both the suppression history and the event, so the two can be matched.
    const double now = deps_.absoluteTime ? deps_.absoluteTime() : 0;
    if (deps_.suppressHistory) deps_.suppressHistory->record(suppressGate_.engaged(), now);
    std::optional<float> keptShare;
    if (deps_.aec) keptShare = deps_.aec->takeFilterEnergy().keptShare();
    const std::int64_t breaks = history_.breaks();

    BleedEvalReading reading;
    reading.atWallClock = now;
    reading.peak = peak;
    reading.lag = lag;
    reading.detectorRate = kDetectorRate;
    reading.vote = suppressGate_.lastVote();
    reading.suppressed = suppressGate_.engaged();
    // The newest 1024 samples are the later half of the window, about half a second.
    reading.systemRms = recentRms(pair->system, 1024);
    reading.engage = suppressGate_.engageThreshold();
    reading.release = suppressGate_.disengageThreshold();
    // This field reports the routing gate, whereas the vote, thresholds and `suppressed` come from
    // the suppression gate.
    reading.filterOn = gate_.engaged();
    reading.keptShare = keptShare;
    reading.aligned = pair->aligned;
    reading.streamBreaks = breaks;
    reading.skippedReadings = skippedReadings_;
    reading.countingSince = countingSince_;
    deps_.sink->emit(bleedEvalEvent(reading));

    // Silent far end: the frames that stood in for system audio lagging beyond the echo path's wait.
    if (debug_ && deps_.log)
        deps_.log(printed(
            "[bleed-gate] peak %.3f lag %lld engaged=%s suppress=%s aligned=%s skew_ms=%.1f breaks=%lld "
            "silent_far_end=%lld",
            static_cast<double>(peak), static_cast<long long>(lag), gate_.engaged() ? "1" : "0",
            suppressGate_.engaged() ? "1" : "0", pair->aligned ? "1" : "0", pair->skew * 1000,
            static_cast<long long>(breaks), static_cast<long long>(deps_.aec ? deps_.aec->silentRenderFrames() : 0)));
}

void BleedGateKeeper::reset() {
    std::lock_guard guard(lock_);
    gate_.reset(false);
    suppressGate_.reset(false);
    // With no converters left, the next buffer of each source builds one and announces a restart
    // to the history.
    converters_.clear();
    history_.reset();
    if (deps_.suppressHistory) deps_.suppressHistory->reset();
    // The count and its starting time are renewed together, since the event reports them as a
    // pair.
    skippedReadings_ = 0;
    countingSince_ = nowMilliseconds();
    deps_.state->setGateEngaged(false);
}

// Evaluations are shut off first, then the queue pointer is taken away so that later buffers find
// none. A second call finds a null pointer and does nothing more, which lets the destructor follow
// an explicit close.
void BleedGateKeeper::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    std::unique_ptr<SerialFeedQueue<KeeperFeed>> queue;
    {
        std::lock_guard guard(queueLock_);
        queue = std::move(feedQueue_);
    }
    // Stopping waits for a running feed, which takes the keeper's lock: not held here.
    if (queue) queue->stop();
}

// Keeps a queue that is already there. The gates and history are left as they were; clearing them
// is the work of `reset`.
void BleedGateKeeper::reopen() {
    {
        std::lock_guard guard(queueLock_);
        if (!feedQueue_) feedQueue_ = makeQueue();
    }
    std::lock_guard guard(lock_);
    closed_ = false;
}

std::int64_t BleedGateKeeper::skippedReadings() const {
    std::lock_guard guard(lock_);
    return skippedReadings_;
}

double BleedGateKeeper::countingSince() const {
    std::lock_guard guard(lock_);
    return countingSince_;
}

}  // namespace tandu

#pragma once
// Voice activity of one source from its transcript updates: `vad_start` with the first text of a
// run of speech; `vad_end` once the silence timeout has passed after a confirmed update with no
// further text in between, or at `flush` (with "ts" 0). Partials and pause hints keep the source
// speaking without arming the timer. Operations run one at a time under the tracker's lock; the
// timer's cancellation check and its `vad_end` run under that lock too, so an update that cancels
// the timer always prevents its `vad_end`.
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/TranscriptUpdate.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tandu {

class VadTracker {
public:
    VadTracker(std::int64_t speaker, EventSink& sink, double silenceTimeout);
    // Cancels a pending timer without emitting.
    ~VadTracker();
    VadTracker(const VadTracker&) = delete;
    VadTracker& operator=(const VadTracker&) = delete;

    void onTranscriptUpdate(const TranscriptUpdate& update);
    void flush();

    void _testFireSilenceNow(double lastTs);
    bool _testIsSpeaking() const;

private:
    // Under lock_: stops the timer, which then emits nothing; it is joined once the lock is free.
    void cancelTimerLocked();
    void joinRetired();
    void emitEnd(double ts);
    void fireSilenceTimeout(double at);

    const std::int64_t speaker_;
    EventSink& sink_;
    const double silenceTimeout_;

    mutable std::mutex lock_;
    bool isSpeaking_ = false;
    std::optional<std::jthread> silenceTimer_;
    std::vector<std::jthread> retired_;  // cancelled timers still to be joined
};

}  // namespace tandu

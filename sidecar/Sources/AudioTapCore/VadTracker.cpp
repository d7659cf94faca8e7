/*
 * Turns transcript updates into speech start and end events for one speaker. Updates and the timer
 * thread change isSpeaking_ under lock_, and the events go out under it too, so starts and ends
 * alternate in order. A cancelled timer is parked in retired_ while the lock is held and joined
 * after it is released.
 */
#include "sidecar/Sources/AudioTapCore/VadTracker.hpp"

#include "platform/concurrency/Cancellation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tandu {
namespace {

Event vadEvent(const char* name, double ts, std::int64_t speaker) {
    Event event = namedEvent(name);
    event["ts"] = eventSeconds(ts);
    event["speaker"] = speaker;
    return event;
}

}  // namespace

VadTracker::VadTracker(std::int64_t speaker, EventSink& sink, double silenceTimeout)
    : speaker_(speaker), sink_(sink), silenceTimeout_(silenceTimeout) {}

VadTracker::~VadTracker() {
    {
        std::lock_guard guard(lock_);
        // The timer's lambda captures this, so it must be stopped and joined before the members go
        // away.
        cancelTimerLocked();
    }
    joinRetired();
}

void VadTracker::cancelTimerLocked() {
    if (!silenceTimer_) return;
    silenceTimer_->request_stop();
    retired_.push_back(std::move(*silenceTimer_));
    silenceTimer_.reset();
}

void VadTracker::joinRetired() {
    std::vector<std::jthread> done;
    {
        std::lock_guard guard(lock_);
        done.swap(retired_);
    }
    // Each joins here, outside the lock its timer may be waiting for.
    done.clear();
}

void VadTracker::emitEnd(double ts) {
    isSpeaking_ = false;
    sink_.emit(vadEvent("vad_end", ts, speaker_));
}

void VadTracker::fireSilenceTimeout(double at) {
    if (isSpeaking_) emitEnd(at);
}

void VadTracker::onTranscriptUpdate(const TranscriptUpdate& update) {
    {
        std::lock_guard guard(lock_);
        if (isBlank(update.text)) return;
        if (!isSpeaking_) {
            isSpeaking_ = true;
            // The sink runs with lock_ held, and the mutex is not recursive, so emit must not call
            // back into this tracker.
            sink_.emit(vadEvent("vad_start", update.tsStart, speaker_));
        }
        cancelTimerLocked();
        if (update.isConfirmed) {
            const double at = update.tsEnd;
            // A timeout that is not a finite positive number of seconds ends the run at once.
            const double seconds = std::isfinite(silenceTimeout_) && silenceTimeout_ > 0 ? silenceTimeout_ : 0;
            // The bound keeps the conversion to integer nanoseconds in range: 1e300 seconds
            // becomes a wait of 86400, while 1.5 stays 1.5.
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::min(seconds, 86400.0)));
            silenceTimer_.emplace([this, at, wait](std::stop_token stop) {
                try {
                    platform::sleepFor(wait, stop);
                } catch (const platform::CancellationError&) {}
                std::lock_guard guard(lock_);
                // An update may take lock_ just as the sleep ends; the timer then finds the stop
                // request here and leaves the run open.
                if (stop.stop_requested()) return;
                fireSilenceTimeout(at);
            });
        }
    }
    joinRetired();
}

void VadTracker::flush() {
    {
        std::lock_guard guard(lock_);
        cancelTimerLocked();
        if (isSpeaking_) emitEnd(0);
    }
    joinRetired();
}

void VadTracker::_testFireSilenceNow(double lastTs) {
    {
        std::lock_guard guard(lock_);
        cancelTimerLocked();
        if (isSpeaking_) emitEnd(lastTs);
    }
    joinRetired();
}

bool VadTracker::_testIsSpeaking() const {
    std::lock_guard guard(lock_);
    return isSpeaking_;
}

}  // namespace tandu

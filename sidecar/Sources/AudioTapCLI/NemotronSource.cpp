/*
 * Turns captured buffers into transcript updates whose times stay right even when audio was left
 * out. A buffer goes through feed to the recogniser, drainOnce fetches the tokens not yet taken,
 * handOver moves their times onto the stream, and the aggregator's updates leave through emit. The
 * recogniser counts only the audio it was fed, so skip records splices that map this fed time to
 * stream time. feed, skip and finishSession hold one lock while they change this state; endDelays
 * works without it.
 */
#include "sidecar/Sources/AudioTapCLI/NemotronSource.hpp"

#include "Vocalith/ITN/TextNormalizer.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "sidecar/Sources/AudioTapCLI/Diagnostics.hpp"
#include "sidecar/Sources/AudioTapCLI/TranscriptEvents.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tandu {

NemotronSourceEnvironment NemotronSourceEnvironment::process() {
    NemotronSourceEnvironment environment;
    environment.normalizeSentence = [](std::string_view text) {
        return vocalith::TextNormalizer::shared().normalizeSentence(text);
    };
    environment.log = writeDiagnostic;
    environment.devAsrSlowMs = settings().tanduDevAsrSlowMs;
    return environment;
}

// The recogniser, histories, tracker and sink are held by reference or pointer, not owned, so they
// must outlive the source.
NemotronSource::NemotronSource(NemotronStreamingRecogniser& manager, std::int64_t speaker,
                               RmsHistory::Source selfSource, const RmsHistory& rmsHistory,
                               const BleedSuppressHistory* suppressHistory, VadTracker& vadTracker, EventSink& sink,
                               bool applyITN, NemotronSourceEnvironment environment)
    : manager_(manager),
      speaker_(speaker),
      selfSource_(selfSource),
      rmsHistory_(rmsHistory),
      suppressHistory_(suppressHistory),
      vadTracker_(vadTracker),
      sink_(sink),
      applyITN_(applyITN),
      environment_(std::move(environment)) {}

// The last splice at or before the time decides, and each offset is already a running total. After
// skips of 3 s at 10 s fed and 2 s at 20 s fed, 9 stays 9, 12 becomes 15 and 25 becomes 30.
double NemotronSource::onStream(double fedTime) const {
    double offset = settledOffset_;
    for (const Splice& splice : splices_) {
        if (splice.fedTime > fedTime) break;
        offset = splice.offset;
    }
    return fedTime + offset;
}

double NemotronSource::audioTime() const {
    // With chunks of 0.56 s and 1.5 s fed, two whole chunks count, giving 1.12 s. Until the first
    // drain has set the chunk length, all the audio fed counts.
    if (chunkSeconds_ && *chunkSeconds_ > 0)
        return onStream(*chunkSeconds_ * std::floor(audioSecondsFed_ / *chunkSeconds_));
    return onStream(audioSecondsFed_);
}

void NemotronSource::skip(double seconds) {
    if (!(std::isfinite(seconds) && seconds > 0)) return;
    std::lock_guard guard(lock_);
    if (finished_) return;
    const double offset = (splices_.empty() ? settledOffset_ : splices_.back().offset) + seconds;
    // Two skips with no audio fed between them share one splice: 3 s and then 2 s at the same fed
    // time leave a single offset 5 s larger. The exact comparison works because the stored time is
    // a copy of the same value.
    if (!splices_.empty() && splices_.back().fedTime == audioSecondsFed_)
        splices_.back().offset = offset;
    else
        splices_.push_back({audioSecondsFed_, offset});
}

void NemotronSource::feed(const platform::PcmBuffer& buffer) {
    if (environment_.devAsrSlowMs >= 1) {
        // Outside the lock, and ended by endDelays: a stop never waits out the delay.
        try {
            // At most a day: the variable's value must not overflow the sleep's nanoseconds.
            platform::sleepFor(std::chrono::milliseconds(std::min<std::int64_t>(environment_.devAsrSlowMs, 86400000)),
                               delaysEnded_.get_token());
        } catch (const platform::CancellationError&) {}
    }
    std::lock_guard guard(lock_);
    // Checked under the lock, so a buffer that waited while finishSession ran is dropped and does
    // not reach the reset recogniser.
    if (finished_) return;
    // A format without a positive finite rate adds no time rather than infinity or NaN.
    const double rate = buffer.format().sampleRate;
    const double seconds = std::isfinite(rate) && rate > 0 ? static_cast<double>(buffer.frameLength()) / rate : 0;
    try {
        manager_.process(buffer);
    } catch (...) {
        if (environment_.log)
            environment_.log("[nemotron:" + std::to_string(speaker_) +
                             "] process error: " + vocalith::localizedDescription(std::current_exception()));
        // The count of consumed tokens is left alone, so tokens not yet fetched are picked up by
        // the drain after the next buffer that succeeds.
        audioSecondsFed_ += seconds;
        return;
    }
    audioSecondsFed_ += seconds;
    drainOnce();
}

void NemotronSource::handOver(const std::vector<vocalith::TokenTiming>& timings, std::vector<AggregatorToken>& into) {
    into.reserve(timings.size());
    // A word is where it began: one that straddles a splice moves as a whole.
    for (const auto& timing : timings) {
        // With a splice of 3 s at 10 s, a word from 9.9 to 10.2 keeps both times; mapping its end
        // separately would stretch it to 13.2.
        const double shift = onStream(timing.startTime) - timing.startTime;
        into.push_back({timing.token, timing.startTime + shift, timing.endTime + shift});
    }
    consumedTokens_ += timings.size();
    // Later words come from audio not decoded yet: splices a chunk before it are settled.
    const double decoded =
        chunkSeconds_ && *chunkSeconds_ > 0 ? *chunkSeconds_ * (std::floor(audioSecondsFed_ / *chunkSeconds_) - 1) : 0;
    // Done after the loop above, because the tokens just mapped may begin before a splice that is
    // now settled. With chunks of 0.56 s and 12 s fed, the limit is 20 × 0.56 = 11.2 s: a splice
    // at 10 s is folded in, one at 11.5 s stays.
    while (!splices_.empty() && splices_.front().fedTime <= decoded) {
        settledOffset_ = splices_.front().offset;
        splices_.pop_front();
    }
}

void NemotronSource::drainOnce() {
    if (!chunkSeconds_) chunkSeconds_ = static_cast<double>(manager_.chunkMs()) / 1000;
    std::vector<AggregatorToken> fresh;
    handOver(manager_.tokenTimings(consumedTokens_), fresh);
    const double now = audioTime();
    for (auto& update : aggregator_.advance(now, fresh)) emit(std::move(update));
    // A partial is sent only when its text has changed. Once there is none, the remembered text is
    // cleared, so the same words in a later chunk are sent again.
    if (auto partial = aggregator_.partial()) {
        if (partial->text != lastPartialText_) {
            lastPartialText_ = partial->text;
            emit(std::move(*partial));
        }
    } else {
        lastPartialText_.clear();
    }
    if (auto hint = aggregator_.takePauseHint(now)) emit(std::move(*hint));
}

void NemotronSource::emit(TranscriptUpdate update) {
    // Plain partials keep the recogniser's wording. The comparison in drainOnce also uses that
    // wording, since the text is replaced only here.
    if ((update.isConfirmed || update.paused) && applyITN_ && environment_.normalizeSentence)
        update.text = environment_.normalizeSentence(update.text);
    processTranscriptUpdate(update, speaker_, selfSource_, rmsHistory_, suppressHistory_, sink_);
    vadTracker_.onTranscriptUpdate(update);
}

// A stop request cannot be withdrawn, so later sleeps end at once too. Taking no lock, the call
// need not wait for a buffer that is being decoded.
void NemotronSource::endDelays() { delaysEnded_.request_stop(); }

void NemotronSource::finishSession() {
    endDelays();
    std::lock_guard guard(lock_);
    finished_ = true;
    std::optional<std::vector<vocalith::TokenTiming>> timings;
    try {
        timings = manager_.finishWithTokenTimings().second;
    } catch (...) {
        if (environment_.log)
            environment_.log("[nemotron:" + std::to_string(speaker_) +
                             "] finish error: " + vocalith::localizedDescription(std::current_exception()));
    }
    // The recogniser returns the timings of the whole session, so those already handed over are
    // passed by: with 42 timings and 40 consumed, the last 2 remain.
    if (timings && timings->size() > consumedTokens_) {
        const std::vector<vocalith::TokenTiming> rest(timings->begin() + static_cast<std::ptrdiff_t>(consumedTokens_),
                                                      timings->end());
        std::vector<AggregatorToken> fresh;
        handOver(rest, fresh);
        for (auto& update : aggregator_.advance(audioTime(), fresh)) emit(std::move(update));
    }
    if (auto last = aggregator_.finish()) emit(std::move(*last));
    lastPartialText_.clear();
    // The counters and splices go back to zero together with the recogniser, whose token positions
    // and times they refer to. This comes after the last emit because handOver and audioTime still
    // need them; finished_ stays set.
    consumedTokens_ = 0;
    audioSecondsFed_ = 0;
    splices_.clear();
    settledOffset_ = 0;
    manager_.reset();
}

}  // namespace tandu

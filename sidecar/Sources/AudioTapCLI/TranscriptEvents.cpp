/*
 * Joins each recognised text with the levels and clock times that the level history holds for its
 * span, and emits the result as one event. The consumer task waits on the recogniser's update
 * stream, builds an update from each result, has it emitted and then passes it on to the tracker.
 * Clock times and the bleed mark are optional: an event goes out without them when they cannot be
 * worked out.
 */
#include "sidecar/Sources/AudioTapCLI/TranscriptEvents.hpp"

#include "sidecar/Sources/AudioTapCore/AbsoluteTime.hpp"

namespace tandu {

void processTranscriptUpdate(const TranscriptUpdate& update, std::int64_t speaker, RmsHistory::Source selfSource,
                             const RmsHistory& rmsHistory, const BleedSuppressHistory* suppressHistory,
                             EventSink& sink) {
    using Source = RmsHistory::Source;
    if (isBlank(update.text)) return;
    const float micRms = rmsHistory.maxRms(Source::mic, update.tsStart, update.tsEnd);
    const float systemRms = rmsHistory.maxRms(Source::system, update.tsStart, update.tsEnd);

    Event event = namedEvent("transcript_chunk");
    event["text"] = update.text;
    event["speaker"] = speaker;
    event["ts_start"] = eventSeconds(update.tsStart);
    event["ts_end"] = eventSeconds(update.tsEnd);
    event["is_final"] = update.isConfirmed;
    event["mic_rms"] = eventNumber(micRms);
    event["system_rms"] = eventNumber(systemRms);
    // A position without a known clock time leaves its field out instead of sending 0. The history
    // counts seconds from 2001, so the sum times 1000 is milliseconds since 1970.
    if (const auto start = rmsHistory.wallClockFor(selfSource, update.tsStart)) {
        event["speech_start_at_ms"] = (*start + kSecondsFrom1970To2001) * 1000;
        if (const auto end = rmsHistory.wallClockFor(selfSource, update.tsEnd))
            event["speech_end_at_ms"] = (*end + kSecondsFrom1970To2001) * 1000;
    }
    if (update.paused) event["paused"] = true;
    if (selfSource == Source::mic && suppressHistory != nullptr) {
        const auto from = rmsHistory.wallClockFor(Source::mic, update.tsStart);
        const auto to = rmsHistory.wallClockFor(Source::mic, update.tsEnd);
        if (from && to) event["bleed"] = suppressHistory->verdict(*from, *to);
    }
    sink.emit(event);
}

std::jthread consumeTranscripts(SlidingWindowRecogniser& recogniser, std::int64_t speaker, VadTracker& vadTracker,
                                const RmsHistory& rmsHistory, const BleedSuppressHistory* suppressHistory,
                                RmsHistory::Source selfSource, EventSink& sink) {
    std::shared_ptr<SlidingWindowUpdateStream> updates = recogniser.transcriptionUpdates();
    // The stream is shared with the task, but the tracker, both histories and the sink are not
    // copied: they must outlive the returned thread.
    return std::jthread([=, &vadTracker, &rmsHistory, &sink](std::stop_token stop) {
        while (auto result = updates->next(stop)) {
            TranscriptUpdate update{result->text, result->isConfirmed, 0, 0, false};
            if (!result->tokenTimings.empty()) {
                update.tsStart = result->tokenTimings.front().startTime;
                update.tsEnd = result->tokenTimings.back().endTime;
            }
            processTranscriptUpdate(update, speaker, selfSource, rmsHistory, suppressHistory, sink);
            // Blank updates reach the tracker too, although no event was emitted for them.
            vadTracker.onTranscriptUpdate(update);
        }
    });
}

}  // namespace tandu

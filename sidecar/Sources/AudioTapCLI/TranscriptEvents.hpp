#pragma once
// The last steps of the transcript pipeline, shared by both recognisers: an update becomes a
// `transcript_chunk` event with both sources' levels over its span, wall-clock speech times and,
// for the microphone, the bleed mark; and the task that drives the same steps from the
// sliding-window recogniser's own results.
#include "sidecar/Sources/AudioTapCLI/Recognisers.hpp"
#include "sidecar/Sources/AudioTapCore/BleedSuppressHistory.hpp"
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"
#include "sidecar/Sources/AudioTapCore/RmsHistory.hpp"
#include "sidecar/Sources/AudioTapCore/TranscriptUpdate.hpp"
#include "sidecar/Sources/AudioTapCore/VadTracker.hpp"

#include <cstdint>
#include <memory>
#include <thread>

namespace tandu {

// Emits nothing for blank text.
void processTranscriptUpdate(const TranscriptUpdate& update, std::int64_t speaker, RmsHistory::Source selfSource,
                             const RmsHistory& rmsHistory, const BleedSuppressHistory* suppressHistory,
                             EventSink& sink);

// Starts the task that turns each result into an update (span from the first and last token
// timing, 0 and 0 without timings; never normalised), processes it and hands it to the tracker.
// It ends with the result stream or when stopped; the caller keeps and joins it.
std::jthread consumeTranscripts(SlidingWindowRecogniser& recogniser, std::int64_t speaker, VadTracker& vadTracker,
                                const RmsHistory& rmsHistory, const BleedSuppressHistory* suppressHistory,
                                RmsHistory::Source selfSource, EventSink& sink);

}  // namespace tandu

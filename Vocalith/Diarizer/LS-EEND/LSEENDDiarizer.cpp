/*
 * Streams audio through a speaker-activity model and turns its output into a timeline. Audio is
 * queued in the session, which hands out chunks; runChunks predicts each one and passes the
 * gathered probabilities to the timeline in one go. Callers either add audio, process repeatedly
 * and finalize, or give a whole recording to processComplete, which restarts the stream first.
 * Enrolment sends a voice sample down the same path, then keeps the speaker and drops the
 * segments. The session, the timeline and framesFedToModel_ describe one stream, so resets and
 * rollbacks must move them together.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace vocalith {

// The default of one speaker and 0.1 s frames only gives the timeline something to exist with
// before a model is known; initialize replaces both values.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : DiarizerTimelineConfig::defaults(1, 0.1f)),
      logger_("LSEENDDiarizer") {
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : DiarizerTimelineConfig::defaults(1, 0.1f)),
      logger_("LSEENDDiarizer") {
    initialize(std::move(model));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model->metadata();
    // The session and timeline are built in locals before any member changes, so an exception
    // while building them leaves the earlier setup in place.
    auto session = std::make_unique<LSEENDFeatureProvider>(m);
    // The model dictates the speaker count and frame length, overriding the caller's values; the
    // other timeline settings are kept.
    DiarizerTimelineConfig config = timelineConfig_;
    config.numSpeakers = static_cast<int>(m.maxSpeakers);
    config.frameDurationSeconds = m.frameDurationSeconds;
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    session_ = std::move(session);
    model_ = std::move(model);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = static_cast<int>(m.sampleRate);
    modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
    numSpeakers_ = static_cast<int>(m.maxSpeakers);
    isAvailable_ = true;
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    // Loading finishes before any member is touched, so a failed download or load keeps the
    // current model.
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

// MARK: - Streaming

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<int> sourceSampleRate) {
    // Empty input returns before the session check, so it is no error even without a model.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(
        samples, sourceSampleRate ? std::optional<double>(static_cast<double>(*sourceSampleRate)) : std::nullopt, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runChunks(bool recordFrames,
                                                                const ProgressCallback* progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model_->metadata();
    const int64_t samplesPerChunk = m.chunkSize * m.subsampling * m.hopLength;
    // Counted before the loop, because emitting uses the chunks up; it gives progress its total.
    const int64_t ready = session_->readyChunks();
    const int64_t expected = ready * samplesPerChunk;
    std::vector<float> results;
    results.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
    int64_t chunks = 0;
    while (LSEENDInput* input = session_->emitNextChunk()) {
        if (recordFrames) {
            // Marks how many frames of this chunk still fall within the convolution delay at the
            // start of the stream. With chunks of 10 and a delay of 25, successive chunks get 10,
            // 10, 5 and then 0.
            input->warmupFrames = std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_));
            framesFedToModel_ += m.chunkSize;
        }
        const auto probs = model_->predict(*input);
        results.insert(results.end(), probs.begin(), probs.end());
        ++chunks;
        if (progressCallback && *progressCallback) (*progressCallback)(chunks * samplesPerChunk, expected, chunks);
    }
    // Too little audio for a chunk is not an error: the timeline stays as it was and the audio
    // waits in the session.
    if (results.empty()) return std::nullopt;
    return timeline_->addPredictions(std::move(results), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return runChunks(true, nullptr); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<int> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A second call is a no-op. The flag is set last, so a call that threw can be repeated.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    // Silence supplies the future context that the last real frames wait for, so it must be queued
    // before the chunks are run and the timeline is closed.
    session_->drainRightContextWithSilence(true);
    auto update = runChunks(true, nullptr);
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// MARK: - Whole recordings

void LSEENDDiarizer::restartStream(bool keepingSpeakers) {
    // The session may be absent, as reset can be called before initialize; the timeline exists
    // from construction.
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
}

void LSEENDDiarizer::finish(bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    // The update is dropped because callers receive the timeline itself. Without finalizing, the
    // stream stays open and later audio continues it.
    runChunks(true, &progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<int> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    // Checked before the restart, so a call without a model does not wipe an existing timeline.
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // Speakers without segments were enrolled, not diarized.
    restartStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    addAudio(samples, sourceSampleRate);
    finish(finalizeOnCompletion, progressCallback);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // The restart comes before the file is read, so earlier segments are gone even if reading then
    // fails.
    restartStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    session_->enqueueAudioFile(audioFileURL);
    finish(finalizeOnCompletion, progressCallback);
    return timeline_;
}

void LSEENDDiarizer::reset() { restartStream(false); }

// Releases the model and session but leaves the timeline, so finished results stay readable.
// Processing throws until initialize is called again.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

// MARK: - Enrolment

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> withAudio,
                                                               std::optional<int> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_) throw LSEENDError::notInitialized();
    // Taken before anything is changed, so that each unsuccessful outcome below can return to
    // exactly this point.
    auto frontEnd = std::optional(session_->takeSnapshot());
    const auto timelineSnapshot = timeline_->takeSnapshot();
    const int64_t savedFrames = framesFedToModel_;
    // A snapshot's state arrays become live when installed: one rollback per snapshot.
    const auto putBack = [&] {
        session_->rollback(std::move(*frontEnd), false);
        frontEnd.reset();
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = savedFrames;
    };

    if (timeline_->hasSegments())
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    std::set<int64_t> taken;
    std::optional<DiarizerTimelineUpdate> update;
    // A failure half way would leave the stream closed on the sample's silence: undo it like the
    // outcomes without a result.
    try {
        // Flushes audio already queued and records it first, so that earlier speech is not scored
        // as part of the sample.
        session_->drainRightContextWithSilence(true);
        runChunks(true, nullptr);
        // Gathered after the flush, which may add speakers, and before the sample, which may add
        // its own. When a name is given only named slots count as taken; otherwise every known
        // slot does.
        for (const auto& [slot, speaker] : timeline_->speakers())
            if (!named || speaker->name()) taken.insert(slot);
        session_->enqueueAudio(
            withAudio, sourceSampleRate ? std::optional<double>(static_cast<double>(*sourceSampleRate)) : std::nullopt,
            false);
        session_->drainRightContextWithSilence(true);
        update = runChunks(false, nullptr);
    } catch (...) {
        putBack();
        throw;
    }
    // Tentative segments alone are not enough to enrol, though they do add to the scores below.
    if (!update || update->finalizedSegments.empty()) {
        putBack();
        return nullptr;
    }

    std::map<int64_t, float> score;
    // Activity weighted by length: 0.8 over 50 frames adds 40, and a slot's segments are summed.
    for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments})
        for (const auto& s : *segments)
            score[s.speakerIndex] += s.activity * static_cast<float>(s.endFrame - s.startFrame);
    // Only slots the sample's speech reached are candidates; among them a free slot beats a taken
    // one, then the higher score wins (the lower slot on a tie).
    std::optional<int64_t> best;
    // With slot 0 taken at 60, slot 1 free at 20 and slot 2 free at 35, the choice moves from 0 to
    // 1 to 2. The map runs in ascending slot order, which together with the strict comparison
    // settles ties.
    for (const auto& [slot, value] : score) {
        if (!(value > 0)) continue;
        if (!best) {
            best = slot;
            continue;
        }
        const bool free = !taken.contains(slot);
        const bool bestFree = !taken.contains(*best);
        if ((free && !bestFree) || (free == bestFree && value > score[*best])) best = slot;
    }
    // For a named enrolment a taken slot already bears a name, which is replaced only on request.
    // Without a name, a taken slot is acceptable.
    if (!best || (named && !overwritingAssignedSpeakerName && taken.contains(*best))) {
        putBack();
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(named, *best);
    if (!speaker) {
        putBack();
        return nullptr;
    }
    // Clears the sample's segments but keeps the speakers. The session is deliberately not reset
    // here, so the state it built up from the sample carries into the audio that follows, while
    // the warm-up count starts again from zero.
    timeline_->reset(true);
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace vocalith

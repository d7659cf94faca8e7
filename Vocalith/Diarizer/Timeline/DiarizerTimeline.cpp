/*
 * Turns blocks of per-frame speaker probabilities into segments and keeps the recent frames, the
 * speakers and the per-slot builder state in step. A chunk is checked, stored, then run through
 * updateSegments() twice: the finalized block advances the saved scratches_, and the tentative
 * block works on copies of them. finalizedCursorFrame_ is the absolute frame at which the next
 * block starts, so it must move between those two passes. Public operations take lock_, which is
 * not recursive; the unlocked variants and private helpers expect it to be held already, except
 * during construction.
 */
#include "Vocalith/Diarizer/Timeline/DiarizerTimeline.hpp"

#include "platform/host/Random.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Checks the settings while config_ is being initialized, before scratches_ is sized from them.
// This relies on config_ being declared ahead of scratches_.
DiarizerTimelineConfig validated(DiarizerTimelineConfig config) {
    config.validate();
    return config;
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(std::move(config))), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

// The scratches are restored along with the predictions, so a run that was open at the snapshot
// continues in the next chunk. Speakers are rebuilt as new objects with new ids, and only when
// segments are stored.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    requireSameSlotCount(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    if (config_.storeSegments)
        for (const auto& [slot, speaker] : snapshot.speakers)
            speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

// Treats the whole input as finalized frames with no look-ahead.
DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, std::move(config), isComplete) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

// Counts frames since the last reset, including those trimmed from storage, so it can exceed the
// number of stored frames.
int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}

// The map is a copy but its pointers are shared: later slot changes do not show in it, while
// changes to the speakers themselves do.
std::map<int64_t, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_)
        if (speaker->hasSegments()) return true;
    return false;
}

// The lock is taken inside numFinalizedFrames(); holding it here as well would deadlock. config_
// is const and needs no lock.
float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    // The counts are read before the vectors are moved from. A partial last frame is rounded away
    // here, but _addChunkUnlocked() then rejects the block.
    const auto finalizedFrames = static_cast<int64_t>(finalizedPredictions.size() / n);
    const auto tentativeFrames = static_cast<int64_t>(tentativePredictions.size() / n);
    return _addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions),
                                                 finalizedFrames, std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return _addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(const DiarizerChunkResult& chunk) {
    // Must come before any change, so that a misaligned block throws with the timeline untouched.
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    // maxStoredFrames is optional, and an absent value also compares unequal to 0. Absent
    // therefore stores without limit, 0 stores nothing, and another value stores and then trims.
    if (config_.maxStoredFrames != 0)
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
    trimStoredFrames();
    tentativePredictions_ = chunk.tentativePredictions;
    // The tentative segments describe look-ahead that this chunk replaces. Without clearing them,
    // the second pass below would add the same speech again.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    DiarizerTimelineUpdate update;
    // Reads the chunk's own block because the stored copy may already be trimmed. It runs before
    // the cursor moves, since updateSegments() takes the cursor as the block's first frame.
    updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    // The block itself says how far the cursor moves, so a chunk whose count disagrees with its
    // block cannot shift later frames away from their values.
    finalizedCursorFrame_ += static_cast<int64_t>(chunk.finalizedPredictions.size()) / config_.numSpeakers;
    updateSegments(tentativePredictions_, false, true, update.finalizedSegments, update.tentativeSegments);
    update.chunkResult = chunk;
    return update;
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    _finalizeUnlocked();
}

void DiarizerTimeline::_finalizeUnlocked() {
    if (config_.maxStoredFrames != 0)
        finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                     tentativePredictions_.end());
    // The frame count comes from the tentative block, so the cursor has to advance before that
    // block is cleared.
    finalizedCursorFrame_ += static_cast<int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimStoredFrames();
    // The tentative segments just moved over were built from a copy of each slot's state; a
    // chunk added later must not see the runs they closed as still open or held, or it would
    // report them a second time.
    scratches_.assign(scratches_.size(), SegmentScratch{});
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::lock_guard guard(lock_);
    clearAllUnlocked();
    // erase() already returns the next entry, so the iterator is advanced by hand only for a kept
    // speaker. A dropped speaker lives on, emptied, for as long as a client holds its pointer.
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        it->second->reset();
        if (predicate(*it->second))
            ++it;
        else
            it = speakers_.erase(it);
    }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    _resetUnlocked(keepingSpeakers);
}

// Keeping speakers preserves their objects, names and slots, but their segments go, because frame
// numbering starts again at 0.
void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
    clearAllUnlocked();
    if (keepingSpeakers)
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
    else
        speakers_.clear();
}

// Leaves speakers_ alone, so each caller decides what happens to the speakers.
void DiarizerTimeline::clearAllUnlocked() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard guard(lock_);
    return rebuildUnlocked(std::move(finalizedPredictions), std::move(tentativePredictions), keepingSpeakers,
                           isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::vector<float> finalizedPredictions,
                                                         std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                         bool isComplete) {
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    // Follows the check, so a bad block does not wipe the existing timeline. It also puts the
    // cursor at 0, which the first pass below needs.
    _resetUnlocked(keepingSpeakers);
    const int64_t n = config_.numSpeakers;
    const auto finalizedFrames = static_cast<int64_t>(finalizedPredictions.size()) / n;
    const auto tentativeFrames = static_cast<int64_t>(tentativePredictions.size()) / n;
    finalizedPredictions_ = std::move(finalizedPredictions);
    tentativePredictions_ = std::move(tentativePredictions);
    DiarizerTimelineUpdate update;
    // Segments are built before any trimming, so they cover the whole stream even when only a few
    // frames are to be stored.
    updateSegments(finalizedPredictions_, true, false, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ = finalizedFrames;
    updateSegments(tentativePredictions_, false, true, update.finalizedSegments, update.tentativeSegments);
    // Copies the blocks while they are still complete; finalizing or trimming below changes the
    // members.
    update.chunkResult =
        DiarizerChunkResult(0, finalizedPredictions_, finalizedFrames, tentativePredictions_, tentativeFrames);
    if (isComplete)
        _finalizeUnlocked();
    else
        trimStoredFrames();
    return update;
}

// A mismatched scratch count would make updateSegments() index past the end, and a block that is
// not whole frames would shift values between speakers. A default-built snapshot has no scratches
// and is rejected too.
void DiarizerTimeline::requireSameSlotCount(const Snapshot& snapshot) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    bool fits = snapshot.scratches.size() == n && snapshot.finalizedPredictions.size() % n == 0 &&
                snapshot.tentativePredictions.size() % n == 0 && snapshot.numFinalizedFrames >= 0;
    for (const auto& [slot, speaker] : snapshot.speakers) fits = fits && slot >= 0 && slot < config_.numSpeakers;
    if (!fits) throw std::invalid_argument("the snapshot was taken of a timeline with another speaker count");
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    // Checked before the first assignment, so a rejected snapshot changes nothing.
    requireSameSlotCount(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        auto saved = snapshot.speakers.find(it->first);
        if (saved != snapshot.speakers.end()) {
            // Restoring the existing object keeps clients' pointers valid. keepingSpeakers is
            // passed on as keepingName, so names given since the snapshot survive.
            it->second->rollback(saved->second, keepingSpeakers);
            ++it;
        } else if (!keepingSpeakers) {
            it = speakers_.erase(it);
        } else {
            ++it;
        }
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    // Speaker locks are taken one at a time inside the timeline's lock, in the documented order.
    // No chunk can be added in between, so segments, predictions and scratches belong to the same
    // cursor.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers[slot] = speaker->takeSnapshot();
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

// A requested slot only has to be in range and may be occupied. Without a request the lowest free
// slot wins: with slots 0 and 2 taken out of 4, the result is 1.
std::optional<int64_t> DiarizerTimeline::chooseSlot(std::optional<int64_t> atIndex) const {
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (int64_t slot = 0; slot < config_.numSpeakers; ++slot)
        if (!speakers_.contains(slot)) return slot;
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    auto it = speakers_.find(*slot);
    if (it != speakers_.end()) {
        // An existing speaker keeps its id and segments; passing no name clears the one it had.
        it->second->rename(std::move(named));
        return it->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(platform::uuidString(), *slot, std::move(named));
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    std::lock_guard guard(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    if (transferCurrentSegment) {
        auto current = speakers_.find(*slot);
        // A transfer needs an open run and a different current occupant. Replacing a speaker with
        // itself skips it, as there is nothing to hand over.
        if (scratch.speaking && current != speakers_.end() && current->second != speaker) {
            // Only a segment that starts within the open run moves. If the run starts at frame
            // 120, a last segment starting at 120 is handed over, while one starting at 90 stays
            // with the old speaker. popLastIf() has released the old speaker's lock before
            // append() takes the new one's, so the two are not held together.
            const int64_t runStart = scratch.startFrame;
            auto moved = current->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (moved) speaker->append(std::move(*moved));
        }
    } else {
        // Forgets the open run and any held segment, so the new speaker is not credited with them.
        // Speech still going on must pass the onset threshold again.
        scratch = SegmentScratch{};
    }
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // Happens even if the slot has no speaker. When the state is kept instead, the run continues,
    // and with stored segments emit() creates a new speaker for the slot.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    auto it = speakers_.find(atIndex);
    if (it == speakers_.end()) return nullptr;
    // The pointer is copied first because erase() invalidates the iterator.
    auto speaker = it->second;
    speakers_.erase(it);
    return speaker;
}

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    const int64_t n = config_.numSpeakers;
    if (speaker < 0 || speaker >= n) return kNaN;
    const int64_t storedFrames = static_cast<int64_t>(finalizedPredictions_.size()) / n;
    // Trimming removes the oldest frames, so the stored ones end at the cursor. With the cursor at
    // 100 and 30 frames stored, the first is 70; for 4 speakers, frame 72 of speaker 1 is at (72 -
    // 70) * 4 + 1 = 9.
    const int64_t first = finalizedCursorFrame_ - storedFrames;
    if (frame < first || frame >= finalizedCursorFrame_) return kNaN;
    return finalizedPredictions_[static_cast<std::size_t>((frame - first) * n + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
    std::lock_guard guard(lock_);
    const int64_t n = config_.numSpeakers;
    if (speaker < 0 || speaker >= n || frame < finalizedCursorFrame_) return kNaN;
    const int64_t frames = static_cast<int64_t>(tentativePredictions_.size()) / n;
    // Tentative frames begin at the cursor: with the cursor at 100 and 5 of them, frames 100 to
    // 104 are valid.
    if (frame - finalizedCursorFrame_ >= frames) return kNaN;
    return tentativePredictions_[static_cast<std::size_t>((frame - finalizedCursorFrame_) * n + speaker)];
}

// Empty blocks pass, so a chunk may carry only finalized or only tentative frames.
void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    if (finalized.size() % n != 0)
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<int64_t>(finalized.size()),
                                                                    config_.numSpeakers);
    if (tentative.size() % n != 0)
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<int64_t>(tentative.size()),
                                                                    config_.numSpeakers);
}

void DiarizerTimeline::trimStoredFrames() {
    if (!config_.maxStoredFrames) return;
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    const auto storedFrames = finalizedPredictions_.size() / n;
    const auto keepFrames = std::min<std::size_t>(storedFrames, static_cast<std::size_t>(*config_.maxStoredFrames));
    // Drops whole frames from the front so that the rest stays aligned. With 4 speakers, 10 stored
    // frames and a limit of 6, 40 - 24 = 16 values go, which is 4 frames.
    const std::size_t drop = finalizedPredictions_.size() - keepFrames * n;
    if (drop > 0)
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void DiarizerTimeline::emit(int64_t slot, int64_t start, int64_t end, bool finalized, float sum, int64_t count,
                            std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut) {
    // The segment's activity is the mean over its active frames; a count below 1 gives 0 instead
    // of a division by zero.
    DiarizerSegment segment(slot, start, end, finalized, config_.frameDurationSeconds,
                            count < 1 ? 0.0f : sum / static_cast<float>(count));
    if (config_.storeSegments) {
        // operator[] inserts a null pointer for an unused slot, which the next line fills.
        // Speakers thus appear on their first segment.
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::uuidString(), slot);
        speaker->append(segment);
    }
    (finalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

// Runs one state machine per slot over a block that starts at the cursor. An open run is collected
// in the unmerged fields; once it closes and is long enough, it joins the held segment, which
// waits in case a nearby run extends it. A slot is never both speaking and holding a segment,
// because each onset clears hasSegment.
void DiarizerTimeline::updateSegments(const std::vector<float>& block, bool isFinalized, bool addTrailingTentative,
                                      std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    // An empty tentative block still needs its pass, since the finalized state may hold a segment
    // or an open run that the tentative view has to show.
    if (block.empty() && !addTrailingTentative) return;
    const int64_t n = config_.numSpeakers;
    const int64_t frames = static_cast<int64_t>(block.size()) / n;
    const int64_t c = finalizedCursorFrame_;
    const int64_t end = c + frames;
    const int64_t pads = config_.onsetPadFrames + config_.offsetPadFrames;
    // Spans are compared with their pads included, so the pads are added to the minimum as well.
    // With pads of 1 and 1 and minFramesOn 2, minSpan is 4, which still demands 2 active frames.
    const int64_t minSpan = pads + config_.minFramesOn;
    // A segment ending before this frame cannot be bridged by a later block, whose earliest padded
    // start is end - onsetPadFrames. With end 20, minFramesOff 3 and pads of 1 and 1, the horizon
    // is 15.
    const int64_t horizon = end - config_.minFramesOff - pads;

    for (int64_t s = 0; s < n; ++s) {
        // A copy, so that the tentative pass can change it freely without disturbing the finalized
        // state.
        SegmentScratch st = scratches_[static_cast<std::size_t>(s)];
        for (int64_t i = 0; i < frames; ++i) {
            const int64_t f = c + i;
            const float p = block[static_cast<std::size_t>(i * n + s)];
            const float a = evaluationFunction(config_.activityType, p);
            if (!st.speaking) {
                // Starting takes more than the onset threshold, while continuing takes only the
                // offset threshold. With 0.6 and 0.4, a value of 0.5 extends a run but does not
                // start one. Written as a negation, the test also skips NaN.
                if (!(p > config_.onsetThreshold)) continue;
                const int64_t r = f - config_.onsetPadFrames;
                st.unmergedStartFrame = r;
                st.unmergedActivitySum = a;
                st.unmergedActiveFrameCount = 1;
                st.speaking = true;
                // The gap is short enough, so startFrame and the held sums stay and the new run
                // extends that segment. For a segment ending at 8 with minFramesOff 3, a padded
                // start of 11 still merges and 12 does not.
                if (st.hasSegment && st.endFrame + config_.minFramesOff >= r) {
                    st.hasSegment = false;
                } else if (st.hasSegment) {
                    // The gap is too long, so the held segment is complete. It must go out before
                    // its start and sums are overwritten for the new run.
                    emit(s, st.startFrame, st.endFrame, isFinalized, st.activitySum, st.activeFrameCount, finalizedOut,
                         tentativeOut);
                    st.activitySum = 0;
                    st.activeFrameCount = 0;
                    st.startFrame = r;
                    st.hasSegment = false;
                } else {
                    st.startFrame = r;
                }
            } else if (p >= config_.offsetThreshold) {
                st.unmergedActivitySum += a;
                st.unmergedActiveFrameCount += 1;
            } else {
                st.speaking = false;
                // f is the first frame below the threshold, so the end is exclusive. A run over
                // frames 4 to 6 with pads of 1 closes at f = 7 and spans 3 to 8, which meets a
                // minSpan of 4.
                const int64_t e = f + config_.offsetPadFrames;
                if (e >= st.unmergedStartFrame + minSpan) {
                    st.endFrame = e;
                    // Only active frames are added, so a bridged gap does not lower the mean
                    // activity.
                    st.activitySum += st.unmergedActivitySum;
                    st.activeFrameCount += st.unmergedActiveFrameCount;
                    st.hasSegment = true;
                } else {
                    // The run was too short and its sums are dropped. If it had bridged to a valid
                    // segment, startFrame and endFrame still describe that one, and it is held
                    // again; after a fresh start the old endFrame lies too early and nothing is
                    // held.
                    st.hasSegment = st.endFrame >= st.startFrame + minSpan;
                }
            }
        }
        if (isFinalized) {
            // Otherwise the segment stays in the scratch, because finalized segments are not
            // changed once emitted and a later block might still extend this one.
            if (st.hasSegment && st.endFrame < horizon) {
                emit(s, st.startFrame, st.endFrame, true, st.activitySum, st.activeFrameCount, finalizedOut,
                     tentativeOut);
                st.activitySum = 0;
                st.activeFrameCount = 0;
                st.hasSegment = false;
            }
            // Only the finalized pass saves its state, so the next chunk resumes from finalized
            // frames and not from look-ahead that it replaces.
            scratches_[static_cast<std::size_t>(s)] = st;
            continue;
        }
        // Shows the held segment as tentative; the saved scratch still has it and can extend or
        // finalize it later.
        if (st.hasSegment)
            emit(s, st.startFrame, st.endFrame, false, st.activitySum, st.activeFrameCount, finalizedOut, tentativeOut);
        if (addTrailingTentative && st.speaking) {
            // Assumes that the open run stops at the end of the block, to give it a provisional
            // end.
            const int64_t trailingEnd = end + config_.offsetPadFrames;
            if (trailingEnd < st.startFrame + minSpan) continue;
            // If the open run is long enough by itself, it is shown joined to what it bridged. If
            // not, only the earlier segment is shown: reaching that branch means startFrame lies
            // before unmergedStartFrame, so endFrame belongs to a valid bridged segment.
            if (trailingEnd >= st.unmergedStartFrame + minSpan)
                emit(s, st.startFrame, trailingEnd, false, st.activitySum + st.unmergedActivitySum,
                     st.activeFrameCount + st.unmergedActiveFrameCount, finalizedOut, tentativeOut);
            else
                emit(s, st.startFrame, st.endFrame, false, st.activitySum, st.activeFrameCount, finalizedOut,
                     tentativeOut);
        }
    }
}

}  // namespace vocalith

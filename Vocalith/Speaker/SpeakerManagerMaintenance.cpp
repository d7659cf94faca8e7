/*
 * Edits the speaker database directly: permanence flags, merges, removals, inserts, segment moves
 * and read-only queries, working on speakerDatabase_ by speaker id. Bulk removals first copy the
 * database through getSpeakerList, decide on the copies, and erase by id through removeIfAllowed.
 * Merging hands the arithmetic to Speaker::mergeWith, and findMergeablePairs yields candidates
 * without changing anything. Inserting also raises the counters highestSpeakerId_ and
 * nextSpeakerId_, so numeric ids chosen by a caller stay below the next one. Most refusals are
 * logged, while mergeSpeaker declines silently.
 */
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

// Clears the flag that the keepIfPermanent and stopIfPermanent checks below consult, so the
// speaker becomes open to removal and to being merged away.
void SpeakerManager::revokePermanence(const std::string& from) {
    const auto found = speakerDatabase_.find(from);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + from + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + from + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

// Folds speaker `id` into `into` and erases `id`. The permanence check looks at the source alone,
// since the destination survives; the destination keeps its own id, creation date and permanent
// flag.
void SpeakerManager::mergeSpeaker(const std::string& id, const std::string& into,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // Merging a speaker into itself would double its history and duration and then erase it.
    if (id == into) return;
    const auto source = speakerDatabase_.find(id);
    const auto destination = speakerDatabase_.find(into);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
    if (stopIfPermanent && source->second.isPermanent) return;
    destination->second.mergeWith(source->second, mergedName);
    // Erased last, because mergeWith reads the source through a reference into the database.
    speakerDatabase_.erase(source);
}

// Compares each unordered pair once, since j starts after i: 4 speakers give 6 comparisons. One
// speaker can appear in several pairs, so after merging one pair the ids in later pairs may be
// gone.
std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                              bool excludeIfBothPermanent) const {
    // The parameter hides the member of the same name, hence `this->` for the fallback.
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            const auto a = speakerDatabase_.find(ids[i]);
            const auto b = speakerDatabase_.find(ids[j]);
            if (a == speakerDatabase_.end() || b == speakerDatabase_.end()) {
                logger_.error("ID " + (a == speakerDatabase_.end() ? ids[i] : ids[j]) +
                              " not found in speakerDatabase");
                continue;
            }
            const Speaker& A = a->second;
            const Speaker& B = b->second;
            if (excludeIfBothPermanent && A.isPermanent && B.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + A.id + " and " + B.id + " as both are permanent");
                continue;
            }
            // Strictly below the threshold. Embeddings of different lengths or zero magnitude have
            // infinite distance, so they never pair, whatever the threshold.
            if (SpeakerUtilities::cosineDistance(A.currentEmbedding, B.currentEmbedding) < threshold) {
                // A permanent speaker goes second, matching the id-then-into order of
                // mergeSpeaker, so it is the one that survives. If neither is permanent, the
                // earlier speaker A goes second.
                if (B.isPermanent)
                    pairs.push_back({A.id, B.id});
                else
                    pairs.push_back({B.id, A.id});
            }
        }
    return pairs;
}

// Permanence is tested before existence is reported, so an unknown id falls through to the "not
// found" warning whatever keepIfPermanent says.
void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto found = speakerDatabase_.find(id);
    if (keepIfPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found != speakerDatabase_.end()) {
        speakerDatabase_.erase(found);
        logger_.info("Removing speaker: " + id);
    } else {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    }
}

// The speaker must be a copy and not a reference into the database, because its id is read again
// for the log after the erase. The reason text starts with its own space.
void SpeakerManager::removeIfAllowed(const Speaker& speaker, bool keepIfPermanent, const std::string& reason) {
    if (speaker.isPermanent && keepIfPermanent) return;
    speakerDatabase_.erase(speaker.id);
    logger_.info("Removing speaker " + speaker.id + reason);
}

// A speaker updated exactly at `since` stays. The loop runs over a snapshot because erasing from
// the database while iterating it would invalidate the iteration.
void SpeakerManager::removeSpeakersInactive(Date since, bool keepIfPermanent) {
    const auto snapshot = getSpeakerList();
    for (const auto& speaker : snapshot)
        if (speaker.updatedAt < since) removeIfAllowed(speaker, keepIfPermanent, " due to inactivity");
}

// Turns an age into a cutoff date: 3600 removes speakers last updated more than an hour ago. A
// negative age puts the cutoff in the future.
void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
    // No date lies before an unbounded or undefined past; an unbounded future lies after every date.
    if (std::isnan(forSeconds) || forSeconds == std::numeric_limits<double>::infinity()) return;
    if (forSeconds == -std::numeric_limits<double>::infinity()) {
        removeSpeakersInactive(Date::max(), keepIfPermanent);
        return;
    }
    // Kept inside the clock's range before converting.
    const double seconds = std::clamp(forSeconds, -5e9, 5e9);
    // 5e9 seconds is about 158 years. With 64-bit nanosecond ticks, which reach about 292 years
    // either side of 1970, the present moved by that much in either direction still fits.
    const auto since =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
    removeSpeakersInactive(since, keepIfPermanent);
}

// The predicate sees copies taken before the first removal, and it is also asked about permanent
// speakers; their protection is applied afterwards.
void SpeakerManager::removeSpeakers(const SpeakerPredicate& where, bool keepIfPermanent) {
    const auto snapshot = getSpeakerList();
    for (const auto& speaker : snapshot)
        if (where(speaker)) removeIfAllowed(speaker, keepIfPermanent, " based on predicate");
}

void SpeakerManager::removeSpeakers(const SpeakerPredicate& where) { removeSpeakers(where, true); }

// Passes the name as present, so on an existing speaker it replaces the stored name, even with an
// empty one.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// Updates the speaker in place if the id is known, otherwise inserts one. `createdAt` matters on
// insert alone; an update leaves the original creation date.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent) {
    const Date now = std::chrono::system_clock::now();
    const auto found = speakerDatabase_.find(id);
    if (found != speakerDatabase_.end()) {
        Speaker& speaker = found->second;
        speaker.currentEmbedding = currentEmbedding;
        speaker.duration = duration;
        speaker.rawEmbeddings = rawEmbeddings;
        speaker.updateCount = updateCount;
        speaker.updatedAt = updatedAt.value_or(now);
        if (name) speaker.name = *name;
        // An update can grant permanence but not withdraw it; that takes revokePermanence or
        // resetPermanentFlags.
        if (isPermanent) speaker.isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                    isPermanent);
    // The constructor takes neither history nor count and would leave them empty and 1.
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.emplace(id, std::move(speaker));
    // Keeps generated numbers clear of this id: inserting "7" while the next id is 5 raises it to
    // 8, and inserting "3" then changes nothing. Ids that are not numbers leave both counters
    // alone.
    if (const auto number = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        nextSpeakerId_ = std::max(nextSpeakerId_, saturatingAdd(*number, 1));
    }
    logger_.info("Inserted new speaker: " + id);
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    // Text order, not numeric: "10" comes before "2".
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (speaker.isPermanent) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Deep copies, embeddings and histories included, in the database's own iteration order; changing
// them does not touch the database.
std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    list.reserve(speakerDatabase_.size());
    for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

// Moves the first history entry with this segment id to the end of the target's history. Main
// embeddings, durations, update counts and dates of both speakers stay as they were.
bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto target = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    // Moving an entry within one speaker would reorder its history for nothing.
    if (from == to) return false;
    auto& history = source->second.rawEmbeddings;
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == history.end()) {
        logger_.warning("Segment " + segmentId + " not found in speaker " + from);
        return false;
    }
    // Taken out before the erase, which shifts later entries into this slot and invalidates
    // `found`.
    RawEmbedding moved = std::move(*found);
    history.erase(found);
    target->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId + " from " + from + " to " + to);
    return true;
}

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // Also keeps the average below from dividing by zero.
    if (speakerDatabase_.empty()) return {0, 0, 0, 0};
    const auto count = static_cast<std::int64_t>(speakerDatabase_.size());
    float totalDuration = 0;
    std::int64_t totalUpdates = 0, withHistory = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        totalDuration += speaker.duration;
        totalUpdates = saturatingAdd(totalUpdates, speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    // Ten updates per speaker count as full confidence. Speakers with 5, 10 and 30 updates give 45
    // / 3 / 10 = 1.5; the log shows that figure, while the returned value is capped at 1.
    const float averageConfidence = static_cast<float>(totalUpdates) / static_cast<float>(count) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(count) + ", Duration: " + fixedText(totalDuration, 1) +
                 "s, Avg confidence: " + fixedText(averageConfidence, 2) +
                 ", With history: " + std::to_string(withHistory));
    return {count, totalDuration, std::min(averageConfidence, 1.0f), withHistory};
}

}  // namespace vocalith

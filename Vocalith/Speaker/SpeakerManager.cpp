/*
 * Attributes speech segments to speakers by comparing embeddings with the stored ones, and keeps
 * the database that this needs. A new segment is matched against the closest speaker, which is
 * then updated; if none is close enough and the segment is long enough, a speaker is created under
 * the next free number. Loading known speakers and resetting both set the number counter anew, and
 * creation steps over numbers still in use. The find methods run the same distance comparison
 * without changing anything.
 */
#include "Vocalith/Speaker/SpeakerManager.hpp"

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <limits>

namespace vocalith {
namespace {

// Stands for "no match". Finite distances compare below it, so the first speaker tried can already
// win.
constexpr float infinity = std::numeric_limits<float>::infinity();

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

// An empty database gives no identifier and infinity. The strict comparison means that a speaker
// at an infinite or NaN distance is not chosen, and that in a tie the first one in the map's
// unspecified order wins.
SpeakerMatch SpeakerManager::findClosestSpeaker(const std::vector<float>& to) const {
    SpeakerMatch best{std::nullopt, infinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(to, speaker.currentEmbedding);
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
    // Checked before anything else, so an embedding of the wrong length neither matches nor
    // creates a speaker.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    // The parameter hides the member of the same name, hence `this->`.
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    const auto closest = findClosestSpeaker(normalized);
    // The limit itself does not match here, unlike in findSpeaker: with a threshold of 0.65, a
    // distance of exactly 0.65 goes on to the creation step, while findSpeaker would return that
    // speaker.
    if (closest.id && closest.distance < threshold) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        return getSpeaker(*closest.id);
    }
    if (speechDuration >= minSpeechDuration) {
        // The distance is passed on for the log line only; it is infinity when the database was
        // empty.
        const auto id = createNewSpeaker(normalized, speechDuration, closest.distance, std::nullopt, false);
        return id ? getSpeaker(*id) : std::nullopt;
    }
    logger_.debug("Audio segment too short (" + decimalText(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

// Two limits apply in turn. With a speakerThreshold of 0.65 and an embeddingThreshold of 0.45, a
// segment at 0.3 may reshape the stored embedding, while one at 0.5 adds its duration and leaves
// the embedding alone, so that a doubtful match does not pull the speaker away from its voice.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    const auto found = speakerDatabase_.find(speakerId);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    if (distance < embeddingThreshold) {
        // A segment that fails the gate changes nothing, its duration included; assignSpeaker
        // still returns the speaker.
        if (!passesEnergyGate(embedding)) return;
        speaker.updateMainEmbedding(duration, embedding, platform::uuidString(), 0.9f);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = std::chrono::system_clock::now();
    }
}

// Picks the number first, then stores the speaker with this embedding as its first history entry.
// With the counter at 1 and "1" and "2" taken, the new speaker becomes "3" and the counter moves
// to 4. Without a name it is called "Speaker 3".
std::optional<std::string> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                            float distanceToClosest,
                                                            const std::optional<std::string>& name, bool isPermanent) {
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    // Known speakers may already hold the counter's number: step to the next one not in use.
    while (speakerDatabase_.count(std::to_string(nextSpeakerId_)) &&
           nextSpeakerId_ < std::numeric_limits<std::int64_t>::max())
        ++nextSpeakerId_;
    std::int64_t number = nextSpeakerId_;
    if (speakerDatabase_.count(std::to_string(number))) {
        // The counter is spent (a known speaker holds the largest number): new voices still need an identifier, and
        // the database holds far fewer speakers than numbers, so the lowest free one is never far.
        number = 1;
        while (speakerDatabase_.count(std::to_string(number))) ++number;
    }
    const std::string id = std::to_string(number);
    // A plain + 1 on the largest 64-bit value would be signed overflow, which is undefined
    // behaviour.
    nextSpeakerId_ = saturatingAdd(nextSpeakerId_, 1);
    // The maximum matters when the number came from the low search above, which can lie below the
    // highest one handed out.
    highestSpeakerId_ = std::max(highestSpeakerId_, number);

    const Date now = std::chrono::system_clock::now();
    Speaker speaker(id, name.value_or("Speaker " + id), normalized, duration, now, now, isPermanent);
    speaker.addRawEmbedding(RawEmbedding(platform::uuidString(), normalized, now));
    speakerDatabase_.emplace(id, std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + decimalText(distanceToClosest) + ")");
    return id;
}

// A full reset starts the numbering again at 1. When permanent speakers stay, numbering goes on
// after their highest number, and from 1 if none of them has a numeric identifier.
void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    } else {
        std::int64_t highest = 0;
        for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
            if (!it->second.isPermanent) {
                // erase returns the next element, so the loop must not advance again; incrementing
                // the erased iterator would be undefined.
                it = speakerDatabase_.erase(it);
                continue;
            }
            if (const auto number = numericSpeakerId(it->first)) highest = std::max(highest, *number);
            ++it;
        }
        highestSpeakerId_ = highest;
        nextSpeakerId_ = saturatingAdd(highest, 1);
    }
    logger_.info("Speaker database reset");
}

// Adds the given speakers one by one, and `mode` decides what happens when an identifier is
// already present. A permanent speaker in the database is neither overwritten nor merged into
// while preserveIfPermanent is set. Speakers with an embedding of the wrong length are skipped.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    std::int64_t highest = 0;
    for (const auto& speaker : speakers) {
        const std::string& id = speaker.id;
        if (speaker.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(speaker.currentEmbedding.size()));
            continue;
        }
        const auto present = speakerDatabase_.find(id);
        if (present != speakerDatabase_.end()) {
            const bool isProtected = present->second.isPermanent && preserveIfPermanent;
            // In this switch `break` goes on to the counting and logging below, while `continue`
            // moves to the next speaker, so a refused one does not raise `highest`. In reset mode
            // the database was cleared above, so a clash comes from a permanent speaker that was
            // kept or from an identifier listed twice.
            switch (mode) {
                case SpeakerInitializationMode::reset:
                case SpeakerInitializationMode::overwrite:
                    if (isProtected) {
                        logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    present->second = speaker;
                    break;
                case SpeakerInitializationMode::merge:
                    if (isProtected) {
                        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + present->second.id +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    present->second.mergeWith(speaker, speaker.name);
                    break;
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    continue;
            }
        } else {
            speakerDatabase_.emplace(id, speaker);
        }
        if (const auto number = numericSpeakerId(id)) highest = std::max(highest, *number);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // Covers the speakers accepted in this call: identifiers "3" and "7" make the next number 8,
    // and with no numeric identifier it is 1. If older speakers hold numbers from there on,
    // createNewSpeaker steps over them.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = saturatingAdd(highest, 1);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& with, std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    const auto closest = findClosestSpeaker(with);
    if (closest.id && closest.distance <= threshold) return closest;
    // A speaker beyond the threshold is reported just like an empty database, so the caller does
    // not learn how near the closest one was.
    return {std::nullopt, infinity};
}

// Compares against each speaker's current embedding, with the limit itself included. The database
// is an unordered map, so speakers at equal distance come in no defined order.
std::vector<MatchingSpeaker> SpeakerManager::findMatchingSpeakers(const std::vector<float>& with,
                                                                  std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold);
    std::vector<MatchingSpeaker> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(with, speaker.currentEmbedding);
        if (distance <= threshold) matches.push_back({id, distance});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
    return matches;
}

// The identifiers come in the map's unspecified order. The predicate gets a reference into the
// database while it is being walked, so it must not add or remove speakers.
std::vector<std::string> SpeakerManager::findSpeakers(const SpeakerPredicate& where) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (where(speaker)) ids.push_back(id);
    return ids;
}

}  // namespace vocalith

#pragma once
// The speaker database of the chunked diarizer: speakers keyed by identifier, matched by cosine
// distance. A plain value without a lock: a copy is an independent database, and one value is used
// by one caller at a time. Nothing throws: refusals are a nil, false or empty result and a log line
// (category "SpeakerManager").
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Speaker/SpeakerTypes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

struct SpeakerMatch {
    std::optional<std::string> id;
    float distance;
};

struct MatchingSpeaker {
    std::string id;
    float distance;
};

struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;

    friend bool operator==(const MergeablePair&, const MergeablePair&) = default;
};

struct GlobalSpeakerStats {
    std::int64_t totalSpeakers;
    float totalDuration;
    // Mean update count ÷ 10, at most 1.
    float averageConfidence;
    std::int64_t speakersWithHistory;
};

class SpeakerManager {
public:
    // The only embedding length that assignment and known-speaker loading accept.
    static constexpr std::size_t embeddingSize = 256;

    using SpeakerPredicate = std::function<bool(const Speaker&)>;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    // A segment joins its closest speaker only below this distance.
    float speakerThreshold;
    // A joined speaker's embedding is updated only below this distance.
    float embeddingThreshold;
    // Least segment duration, seconds, that creates a speaker.
    float minSpeechDuration;
    // Carried for the caller; nothing here reads it.
    float minEmbeddingUpdateDuration;

    const std::unordered_map<std::string, Speaker>& speakerDatabase() const { return speakerDatabase_; }

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void reset(bool keepIfPermanent);

    // A copy of the speaker the embedding (256 values) was attributed to: the closest one below the
    // threshold, updated, else a new one when the duration is at least minSpeechDuration. A created
    // speaker never takes an identifier in use. `confidence` and `newName` do not change the outcome.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    // The closest speaker at most the threshold away, else (none, +infinity).
    SpeakerMatch findSpeaker(const std::vector<float>& with,
                             std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at most the threshold away, nearest first.
    std::vector<MatchingSpeaker> findMatchingSpeakers(const std::vector<float>& with,
                                                      std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const SpeakerPredicate& where) const;

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& from);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& id, const std::string& into,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(Date since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
    void removeSpeakers(const SpeakerPredicate& where, bool keepIfPermanent);
    void removeSpeakers(const SpeakerPredicate& where);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<Date> createdAt, std::optional<Date> updatedAt, bool isPermanent);

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
    std::int64_t speakerCount() const { return static_cast<std::int64_t>(speakerDatabase_.size()); }
    // Sorted byte-wise, so "10" comes before "2".
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::unordered_map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // Moves one history entry between two different speakers; false (nothing changed) when either
    // is missing, they are the same, or the segment is not in the source.
    bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    GlobalSpeakerStats getGlobalSpeakerStats() const;

private:
    SpeakerMatch findClosestSpeaker(const std::vector<float>& to) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    std::optional<std::string> createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                float distanceToClosest, const std::optional<std::string>& name,
                                                bool isPermanent);
    void removeIfAllowed(const Speaker& speaker, bool keepIfPermanent, const std::string& reason);

    AppLogger logger_{"SpeakerManager"};
    std::unordered_map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace vocalith

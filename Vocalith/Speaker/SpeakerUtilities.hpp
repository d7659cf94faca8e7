#pragma once
// Stateless operations on speaker embeddings and records: the cosine distance of the speaker
// database, embedding checks, the rule-based assignment decision, history helpers, averaging, and
// clean per-speaker embeddings of a finished diarization. Nothing throws: failures are a nil,
// false, +infinity or failure result and a log line (category "SpeakerUtilities").
#include "Vocalith/Diarizer/DiarizerTypes.hpp"
#include "Vocalith/Speaker/SpeakerTypes.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vocalith::SpeakerUtilities {

// Least norm of a usable embedding.
inline constexpr float minEmbeddingMagnitude = 0.1f;
// Distance below which a match needs no minimum segment duration.
inline constexpr float veryHighConfidenceDistance = 0.2f;
// Sums of squares this close to 1 count as unit length.
inline constexpr float unitLengthTolerance = 0.001f;
// History capacity of updateSpeakerWithSegment.
inline constexpr std::size_t segmentUpdateCapacity = 50;

struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;
    float minSegmentDuration;

    static const AssignmentConfig macOS;
    static const AssignmentConfig iOS;
    // The preset of the platform the system runs on: the desktop one.
    static const AssignmentConfig current;

    friend bool operator==(const AssignmentConfig&, const AssignmentConfig&) = default;
};

inline const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
inline const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
inline const AssignmentConfig AssignmentConfig::current = AssignmentConfig::macOS;

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    // 1 − distance.
    float confidence;
    std::string reason;
};

struct SpeakerCreationParams {
    // A missing name becomes "Speaker " and the id.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          Date createdAt, Date updatedAt);

    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    Date createdAt;
    Date updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};

using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};

// 1 − cosine similarity, from 0 to 2; +infinity when the lengths differ, a vector is empty or has
// no energy. Vectors whose sums of squares are both within 0.001 of 1 are compared by their bare
// dot product.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// The same distance from the dot product and the two sums of squares, for callers that compute each
// vector's sum of squares once.
float cosineDistanceOfSums(float dot, float sumA, float sumB);

// Not empty, norm above minMagnitude, every element finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

// The first candidate at the smallest finite distance.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config);

// Normalised blend alpha × current + (1 − alpha) × new of the two normalised vectors.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha);

// maxCapacity must be at least 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to, const std::string& segmentId,
                                                    const std::vector<float>& embedding, Date timestamp,
                                                    std::size_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const std::string& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const std::string& segmentId, float alpha,
                                                            float minSegmentDuration);

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::size_t maxCapacity);

// Normalised mean of the vectors of the first vector's length.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

struct Interval {
    double start;
    double end;

    friend bool operator==(const Interval&, const Interval&) = default;
};

// The embeddings within maxDistanceToMedoid (cosine distance) of their medoid, in index order; the
// medoid is the first embedding with the smallest sum of distances to all (each row summed in index
// order, in float). Two embeddings are both kept or, when farther apart, none is; embeddings of
// different sizes give none. Memory is linear in their count.
std::optional<std::vector<std::size_t>> keptAroundMedoid(const std::vector<std::vector<float>>& embeddings,
                                                         float maxDistanceToMedoid);

// One robust embedding per speaker from the chunk embeddings of a finished diarization: chunks
// with enough speech of their speaker alone, near the speaker's medoid, averaged with weights of
// the clean speech each contributes. Speakers with too little evidence are absent.
std::unordered_map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(
    const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech, float maxDistanceToMedoid,
    double minConsensus, std::int64_t minChunks);

// The union of the intervals, sorted; touching intervals merge and empty ones drop.
std::vector<Interval> merged(const std::vector<Interval>& intervals);
// a without b, where b is sorted and disjoint as merged() makes it.
std::vector<Interval> subtract(const std::vector<Interval>& a, const std::vector<Interval>& b);
// Each chunk's share of the time its intervals cover, time covered by several chunks split equally.
std::vector<float> sharedWeights(const std::vector<std::vector<Interval>>& chunks);

}  // namespace vocalith::SpeakerUtilities

/*
 * Computes with embeddings and histories without holding speaker state: inputs come in by const
 * reference and results go out as new values, the logger being the one shared object. Creation
 * runs from createSpeaker through validateSpeakerCreation to validateEmbedding. A segment update
 * validates the input, normalises it, then combines addRawEmbedding with updateEmbedding, and a
 * merge ends in averageEmbeddings. Unusable input is reported as an infinite distance, an empty
 * optional, a false or a failure reason, not by an exception of its own.
 */
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith::SpeakerUtilities {
namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// Built on first use, so it does not depend on the initialisation order of statics in other
// translation units.
const AppLogger& speakerUtilitiesLogger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

}  // namespace

// Runs from 0 for the same direction through 1 for orthogonal to 2 for opposite. Infinity marks
// vectors that cannot be compared, which a strict "less than threshold" test then rejects.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        speakerUtilitiesLogger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    return cosineDistanceOfSums(platform::vdsp::dotpr(a.data(), b.data(), a.size()),
                                platform::vdsp::svesq(a.data(), a.size()), platform::vdsp::svesq(b.data(), b.size()));
}

// Needs just the dot product and the two sums of squares, so a caller that already has them need
// not pass the vectors. The sums are squared lengths, not lengths.
float cosineDistanceOfSums(float dot, float sumA, float sumB) {
    // Written as a negated "greater than" so that a NaN sum is caught as well as zero.
    if (!(sumA > 0) || !(sumB > 0)) {
        speakerUtilitiesLogger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity = 0;
    // For vectors already of unit length the dot product is the cosine, which saves the roots and
    // the division.
    if (std::fabs(sumA - 1.0f) <= unitLengthTolerance && std::fabs(sumB - 1.0f) <= unitLengthTolerance) {
        similarity = dot;
    } else {
        const float normA = std::sqrt(sumA), normB = std::sqrt(sumB);
        if (!(normA > 0) || !(normB > 0)) {
            speakerUtilitiesLogger().warning("Zero magnitude after normalization guard");
            return infinity;
        }
        // With dot 6 and sums 9 and 16 this is 6 / (3 * 4) = 0.5, a distance of 0.5.
        similarity = dot / (normA * normB);
    }
    // Rounding can push the cosine slightly past either end; clamping keeps the distance within 0
    // and 2, so 1.0000001 gives 0 and not a negative distance.
    if (similarity <= -1.0f) return 2.0f;
    return 1.0f - std::min(similarity, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        speakerUtilitiesLogger().error("Empty embedding");
        return false;
    }
    const float norm = std::sqrt(platform::vdsp::svesq(embedding.data(), embedding.size()));
    // A norm equal to the minimum fails. A NaN component makes the norm NaN and is rejected here
    // as low magnitude, while an infinite one passes and is caught by the next check.
    if (!(norm > minMagnitude)) {
        speakerUtilitiesLogger().warning("Low magnitude embedding: " + decimalText(norm));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); })) {
        speakerUtilitiesLogger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// The cases run from strictest distance to loosest, and the first match decides. Confidence is 1
// minus distance, so 0.3 gives 0.7, and distances above 1 make it negative.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    // A match this close is accepted without looking at minSegmentDuration; duration affects just
    // the second flag.
    if (distance < veryHighConfidenceDistance)
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    // The second flag asks for more than the assignment itself: the longer minSpeakerDuration test
    // and a distance within maxDistanceForUpdate. A segment can therefore be assigned with that
    // flag false.
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    // Reached when the distance would do but the duration did not. A NaN distance fails each
    // comparison and ends as "too far".
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, infinity};
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        // Strict, so the earliest of equally close candidates wins. Incomparable ones have
        // infinite distance and never replace the start value; if there are no others, the result
        // holds no speaker and infinity.
        if (distance < best.distance) best = {candidate, distance};
    }
    return best;
}

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, Date createdAt, Date updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
    // Uses the member, because the parameter `id` was moved from in the initialiser list. Id "7"
    // without a name becomes "Speaker 7", unlike the Speaker constructor, which falls back to the
    // bare id.
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// Duration is tested first, so a short segment fails before its embedding is examined; one exactly
// at the minimum passes. The embedding is validated before normalising, which would hide a low
// magnitude.
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
    if (duration < config.minSpeakerDuration)
        return SpeakerCreationFailure{"Duration " + decimalText(duration) + " < minimum " +
                                      decimalText(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, minEmbeddingMagnitude))
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    const Date now = std::chrono::system_clock::now();
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        speakerUtilitiesLogger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& params = std::get<SpeakerCreationParams>(result);
    // The name from params is always set, so the constructor's own fallback does not apply. The
    // speaker starts with an empty history and an update count of 1.
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   false);
}

// `alpha` is the share kept by the current embedding: 1 keeps its direction, 0 takes the new one.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minEmbeddingMagnitude)) {
        speakerUtilitiesLogger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are normalised first so that alpha weighs directions, not lengths. With alpha
    // 0.5, {3, 0} and {0, 4} become {1, 0} and {0, 1} and blend to about {0.707, 0.707};
    // unnormalised, the longer one would dominate.
    auto blended = VDSPOperations::l2Normalize(current);
    const auto target = VDSPOperations::l2Normalize(newEmbedding);
    for (std::size_t i = 0; i < blended.size(); ++i) blended[i] = alpha * blended[i] + (1 - alpha) * target[i];
    return VDSPOperations::l2Normalize(blended);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to, const std::string& segmentId,
                                                    const std::vector<float>& embedding, Date timestamp,
                                                    std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    RawEmbeddingAddition result{to, false};
    // The emptiness test matters for a capacity of 0, where erasing from an empty vector would be
    // undefined; the result then still holds the new entry.
    if (!result.updated.empty() && result.updated.size() >= maxCapacity) result.updated.erase(result.updated.begin());
    result.updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    // True from the third entry on; with one or two entries the caller is told not to recalculate.
    result.shouldRecalculate = result.updated.size() > 2;
    return result;
}

// An unknown segment returns the list unchanged, with no removed entry and the flag false.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const std::string& segmentId) {
    RawEmbeddingRemoval result{from, std::nullopt, false};
    const auto found = std::find_if(result.updated.begin(), result.updated.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == result.updated.end()) return result;
    // Copied before the erase, which invalidates `found`.
    result.removed = *found;
    result.updated.erase(found);
    // With no entries left there is nothing to average.
    result.shouldRecalculate = !result.updated.empty();
    return result;
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const std::string& segmentId, float alpha,
                                                            float minSegmentDuration) {
    // Checks the segment as delivered, before normalising; a duration exactly at the minimum is
    // accepted.
    if (segmentDuration < minSegmentDuration || !validateEmbedding(segmentEmbedding, minEmbeddingMagnitude))
        return std::nullopt;
    const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, std::chrono::system_clock::now(),
                                 segmentUpdateCapacity);
    if (!added) return std::nullopt;
    // The embedding is whatever updateEmbedding returns: if the current one is empty or has
    // another length it is none, while the new history and duration are still delivered.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(added->updated),
                               currentDuration + segmentDuration, added->shouldRecalculate};
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::size_t maxCapacity) {
    MergedSpeakers result{speaker1Raw, speaker1Duration + speaker2Duration, std::nullopt};
    result.mergedRaw.insert(result.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
    // Sorting happens only when something must be cut: with capacity 4, two histories of 3 are
    // ordered newest first and lose the 2 oldest. Otherwise speaker 1's entries simply precede
    // speaker 2's.
    if (result.mergedRaw.size() > maxCapacity) {
        std::stable_sort(result.mergedRaw.begin(), result.mergedRaw.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        result.mergedRaw.resize(maxCapacity);
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(result.mergedRaw.size());
    for (const auto& raw : result.mergedRaw) embeddings.push_back(raw.embedding);
    // None when both histories are empty, so the caller must be ready for a merge without a main
    // embedding.
    result.newMainEmbedding = averageEmbeddings(embeddings);
    return result;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& embedding : embeddings) {
        // Entries of another length than the first are left out of both sum and count. The first
        // always matches itself, so the count is at least 1 at the division.
        if (embedding.size() != dimension) continue;
        platform::vdsp::vadd(sum.data(), embedding.data(), sum.data(), dimension);
        ++count;
    }
    platform::vdsp::vsdiv(sum.data(), static_cast<float>(count), sum.data(), dimension);
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace vocalith::SpeakerUtilities

/*
 * Optional wishes become bounds with 1 ≤ minSpeakers ≤ maxSpeakers. The upper bound is settled
 * first and the lower one yields to it: 10 embeddings with a minimum of 5 and a maximum of 3 end
 * with both bounds, and the exact count, at 3. Without embeddings both bounds are 1.
 */
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include "Vocalith/Shared/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace vocalith {

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    const AppLogger logger("SpeakerCountConstraints");
    const std::int64_t n = numEmbeddings;
    const std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
    SpeakerCountConstraints result;
    // The floor of 1 is applied last, so that zero embeddings or a negative wish cannot undercut
    // it.
    result.maxSpeakers = std::max<std::int64_t>(std::min(upper, n), 1);
    const std::int64_t lowerCandidate = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    const std::int64_t lower = std::min(lowerCandidate, n);
    result.minSpeakers = std::max<std::int64_t>(lower, 1);
    if (result.maxSpeakers < lower) {
        logger.warning("minSpeakers (" + std::to_string(result.minSpeakers) + ") > maxSpeakers (" +
                       std::to_string(result.maxSpeakers) + "); clamping minSpeakers to " +
                       std::to_string(result.maxSpeakers));
        result.minSpeakers = result.maxSpeakers;
    }
    // A range that collapses counts as exact too: one embedding and no wishes give bounds 1 and 1,
    // hence numSpeakers = 1.
    if (result.minSpeakers == result.maxSpeakers) result.numSpeakers = result.minSpeakers;
    logger.debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(result.minSpeakers) + ", max=" + std::to_string(result.maxSpeakers));
    return result;
}

}  // namespace vocalith

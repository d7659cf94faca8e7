/*
 * Finds stretches of frames where one speaker was counted but no cluster gathered any score, and
 * picks the centroid closest in direction to an embedding. Detection and matching share no state
 * and do not call each other, so obtaining an embedding for a detected range is left to the
 * caller.
 */
#include "Vocalith/Diarizer/Offline/Reconstruction/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith::ZeroVoteReembedder {

std::vector<FrameRange> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                   const std::vector<std::vector<double>>& activationSums, double frameDuration,
                                   double minDurationSeconds) {
    // The negated test also refuses a NaN duration, which a plain <= 0 would let through.
    if (!(frameDuration > 0)) return {};
    const std::size_t frames = std::min(speakerCountPerFrame.size(), activationSums.size());
    auto zeroVote = [&](std::size_t f) {
        if (speakerCountPerFrame[f] != 1) return false;
        return std::all_of(activationSums[f].begin(), activationSums[f].end(), [](double v) { return v == 0; });
    };
    std::vector<FrameRange> runs;
    std::size_t f = 0;
    while (f < frames) {
        if (!zeroVote(f)) {
            ++f;
            continue;
        }
        const std::size_t start = f;
        while (f < frames && zeroVote(f)) ++f;
        // With 0.25 s frames and a minimum of 0.5 s, zero-vote frames 4 to 6 last 0.75 s and are
        // stored as {4, 7}, while a lone frame is dropped.
        if (static_cast<double>(f - start) * frameDuration >= minDurationSeconds)
            runs.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(f)});
    }
    return runs;
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); }))
        return std::nullopt;
    double embeddingSquares = 0;
    for (double v : embedding) embeddingSquares += v * v;
    Assignment result;
    for (const auto& centroid : centroids) {
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0, centroidSquares = 0;
        for (std::size_t k = 0; k < centroid.size(); ++k) {
            dot += embedding[k] * centroid[k];
            centroidSquares += centroid[k] * centroid[k];
        }
        // An all-zero embedding or centroid gives 0/0 here, and the resulting NaN voids the whole
        // result. Skipping just that centroid would shift the later cosines away from their
        // cluster indices.
        const double cosine = dot / std::sqrt(embeddingSquares * centroidSquares);
        if (!std::isfinite(cosine)) return std::nullopt;
        result.cosines.push_back(cosine);
    }
    for (std::size_t k = 1; k < result.cosines.size(); ++k)
        if (result.cosines[k] > result.cosines[static_cast<std::size_t>(result.cluster)])
            result.cluster = static_cast<std::int64_t>(k);
    return result;
}

}  // namespace vocalith::ZeroVoteReembedder

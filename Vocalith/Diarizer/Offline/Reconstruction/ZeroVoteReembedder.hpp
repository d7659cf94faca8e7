#pragma once
// Stretches of frames whose cluster choice fell to a tie-break because no cluster had a vote, and
// the centroid that a fresh embedding of such a stretch is closest to.
#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith::ZeroVoteReembedder {

// Frames [lowerBound, upperBound).
struct FrameRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

struct Assignment {
    std::int64_t cluster = 0;
    // Cosine similarity to every centroid, in centroid order.
    std::vector<double> cosines;
};

// Maximal runs of frames with a speaker count of exactly 1 and an all-zero (or empty) score row, at
// least minDurationSeconds long, in order. Nothing unless frameDuration > 0; only frames that have
// both a count and a row are examined.
std::vector<FrameRange> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                   const std::vector<std::vector<double>>& activationSums, double frameDuration,
                                   double minDurationSeconds);

// The centroid of highest cosine similarity (the first on ties); nothing for an empty or
// non-finite embedding, no centroids, a centroid of another length or a cosine that is not finite.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace vocalith::ZeroVoteReembedder

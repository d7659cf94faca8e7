/*
 * Rebuilds a timeline of speakers from overlapping chunks. Chunk frames are added up on one global
 * frame grid, each grid frame then gets a speaker count and its best-scoring clusters, and runs of
 * frames become segments. Frames whose clusters got no votes can be relabelled from audio before
 * the runs are formed. Segments are then merged, filtered by length and, if configured, freed of
 * overlaps, in that order. The speaker database is averaged from the finished segments afterwards.
 */
#include "Vocalith/Diarizer/Offline/Reconstruction/OfflineReconstruction.hpp"

#include "Vocalith/Diarizer/Offline/Reconstruction/ZeroVoteReembedder.hpp"
#include "Vocalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vocalith {
namespace {

// The grid's frame count and every index on it stay within this.
constexpr double maxGridFrames = 2147483648.0;  // 2^31

double clamp01(double x) { return std::min(std::max(x, 0.0), 1.0); }

// Speaker ids break ties of equal times, so the order does not depend on how the input was
// arranged. They compare as text, which puts "S10" before "S2".
bool sortsBefore(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    if (a.startTimeSeconds != b.startTimeSeconds) return a.startTimeSeconds < b.startTimeSeconds;
    if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
    return a.speakerId < b.speakerId;
}

// Names count from 1, so cluster 0 is "S1". The public chunk embeddings build their ids the same
// way, and both must change together.
std::string speakerName(std::int64_t cluster) { return "S" + std::to_string(cluster + 1); }

}  // namespace

// Entries of hardClusters are centroid rows per chunk and local speaker, with negative values for
// unassigned ones. Returns nothing for an empty segmentation, a frame duration that is not
// positive, or a grid above the frame limit.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double fd = segmentation.frameDuration;
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(fd > 0)) return {};

    const auto numChunks = static_cast<std::size_t>(segmentation.numChunks);
    // A chunk without a stored offset is placed as if windows followed each other without overlap:
    // with 10 s windows, chunk 3 starts at 30 s.
    auto offsetOf = [&](std::size_t c) {
        return c < segmentation.chunkOffsets.size()
                   ? segmentation.chunkOffsets[c]
                   : static_cast<double>(c) * config.segmentation.windowDurationSeconds;
    };
    double length = 0;
    for (std::size_t c = 0; c < numChunks; ++c)
        length = std::max(length, offsetOf(c) + static_cast<double>(segmentation.numFrames) * fd);
    const double cells = std::ceil(length / fd);
    // Written as a negation so that a NaN length is refused too. The check must precede the cast
    // and the table allocations, whose size grows with this number.
    if (!(cells <= maxGridFrames)) return {};
    // At least one frame and one cluster column exist, so F - 1 cannot wrap around and label 0
    // remains usable even without centroids.
    const auto F = static_cast<std::size_t>(std::max(1.0, cells));
    const std::size_t K = std::max<std::size_t>(1, centroids.size());
    const double mergeGap = std::max(config.segmentation.minDurationOff, config.postProcessing.minGapDurationSeconds);

    // Two kinds of evidence are kept apart. Scores and votes per cluster decide who speaks, while
    // total activation and the number of chunk frames per cell decide how many speak.
    std::vector<std::vector<double>> scoreSums(F, std::vector<double>(K, 0.0));
    std::vector<std::vector<double>> voteCounts(F, std::vector<double>(K, 0.0));
    std::vector<double> activationSums(F, 0.0);
    std::vector<double> chunkFrameCounts(F, 0.0);
    std::vector<double> values(K);

    for (std::size_t c = 0; c < numChunks && c < segmentation.speakerWeights.size(); ++c) {
        const auto& frames = segmentation.speakerWeights[c];
        if (frames.empty()) continue;
        // A chunk with no row in hardClusters casts no votes, yet its activation still counts
        // toward the number of speakers.
        const std::vector<std::int64_t> table =
            c < hardClusters.size()
                ? hardClusters[c]
                : std::vector<std::int64_t>(
                      static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2);
        const double offset = offsetOf(c);
        for (std::size_t t = 0; t < frames.size(); ++t) {
            // Snaps a chunk frame to the nearest grid cell: offset 1.0 s, frames of 0.1 s and t =
            // 3 give cell 13. Frames of overlapping chunks meet in the same cell this way.
            const double position = std::round((offset + static_cast<double>(t) * fd) / fd);
            // NaN and out-of-range positions are dealt with before the cast, because converting
            // them to an integer would be undefined.
            const double clamped =
                std::min(std::max(std::isnan(position) ? 0.0 : position, 0.0), static_cast<double>(F - 1));
            const auto g = static_cast<std::size_t>(clamped);
            const auto& weights = frames[t];
            std::fill(values.begin(), values.end(), 0.0);
            const std::size_t assigned = std::min(weights.size(), table.size());
            for (std::size_t s = 0; s < assigned; ++s) {
                const std::int64_t k = table[s];
                if (k < 0 || k >= static_cast<std::int64_t>(K)) continue;
                // When two local speakers of a chunk share a cluster, the larger weight counts,
                // not the sum: 0.4 and 0.7 give 0.7 and a single vote.
                values[static_cast<std::size_t>(k)] =
                    std::max(values[static_cast<std::size_t>(k)], static_cast<double>(weights[s]));
            }
            // Weights of unassigned speakers are included here, so a frame can have a speaker
            // count of 1 although no cluster received a score.
            double activation = 0;
            for (float w : weights) activation += w;
            activationSums[g] += activation;
            chunkFrameCounts[g] += 1;
            for (std::size_t k = 0; k < K; ++k)
                if (values[k] > 0) {
                    scoreSums[g][k] += values[k];
                    voteCounts[g][k] += 1;
                }
        }
    }

    // Averages over the chunks that voted for the cluster: 0.6 and 0.8 give 0.7. These means feed
    // segment quality; the ranking of clusters uses the sums.
    std::vector<std::vector<double>> meanScores(F, std::vector<double>(K, 0.0));
    for (std::size_t g = 0; g < F; ++g)
        for (std::size_t k = 0; k < K; ++k)
            meanScores[g][k] = voteCounts[g][k] > 0 ? scoreSums[g][k] / voteCounts[g][k] : 0.0;

    // No frame may claim more speakers than the segmentation can tell apart or than there are
    // clusters.
    const auto countLimit = static_cast<double>(
        std::min<std::int64_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0), static_cast<std::int64_t>(K)));
    std::vector<std::int64_t> speakerCounts(F, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < F; ++g) {
        if (!(chunkFrameCounts[g] > 0)) continue;
        // Mean activation per chunk frame, rounded: totals 1.2, 0.9 and 1.8 give 1.3 and thus one
        // speaker. In the default rounding mode halves go to the even number, so 0.5 gives 0 and
        // 1.5 gives 2.
        const double n = std::nearbyint(activationSums[g] / chunkFrameCounts[g]);
        speakerCounts[g] = static_cast<std::int64_t>(std::min(std::max(std::isnan(n) ? 0.0 : n, 0.0), countLimit));
        ++histogram[speakerCounts[g]];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [n, frames] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(n) + ":" + std::to_string(frames);
        }
        logger.debug("Speaker-count histogram " + text);
    }

    std::vector<std::vector<std::int64_t>> chosen(F);
    std::vector<std::size_t> order(K);
    for (std::size_t g = 0; g < F; ++g) {
        if (speakerCounts[g] <= 0) continue;
        std::iota(order.begin(), order.end(), 0);
        // Stable sorting leaves equal scores in index order. A frame without any score therefore
        // falls to cluster 0 first, which is the tie-break that re-embedding may replace.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return scoreSums[g][a] > scoreSums[g][b]; });
        const auto take = std::min(static_cast<std::size_t>(speakerCounts[g]), K);
        for (std::size_t i = 0; i < take; ++i) chosen[g].push_back(static_cast<std::int64_t>(order[i]));
    }

    // Must come before segments are formed, since it rewrites the chosen clusters in place.
    if (config.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty())
        applyZeroVoteReembed(chosen, speakerCounts, scoreSums, fd, centroids, spanEmbedder);

    std::vector<TimedSpeakerSegment> segments;
    // Holds at most one running segment per cluster, so speakers who overlap are tracked side by
    // side.
    std::map<std::int64_t, Accumulator> open;
    for (std::size_t g = 0; g < F; ++g) {
        const double frameStart = static_cast<double>(g) * fd;
        const double frameEnd = fd + frameStart;
        const auto& speaking = chosen[g];
        // Clusters silent in this frame are closed at its start, before the speaking ones are
        // extended or opened. Erasing yields the next iterator, hence the split advance.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(speaking.begin(), speaking.end(), it->first) == speaking.end()) {
                appendSegment(it->first, it->second, frameStart, centroids, segments);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (std::int64_t k : speaking) {
            const auto& row = meanScores[g];
            const double score = static_cast<std::size_t>(k) < row.size() ? row[static_cast<std::size_t>(k)] : 0.0;
            auto it = open.find(k);
            if (it != open.end()) {
                it->second.end = frameEnd;
                it->second.scoreSum += score;
                it->second.frameCount += 1;
            } else {
                open.emplace(k, Accumulator{frameStart, frameEnd, score, 1});
            }
        }
    }
    // Segments still running after the last frame have no later frame to close them, so they end
    // at their own last frame.
    for (const auto& [k, accumulator] : open) appendSegment(k, accumulator, accumulator.end, centroids, segments);

    // Merging goes first so that short pieces can join before the length filter sees them: two 0.3
    // s pieces with a 0.1 s gap become 0.7 s and pass a 0.5 s minimum.
    return sanitize(mergeSegments(std::move(segments), mergeGap));
}

// Embeds the audio of each detected run and gives the run to the cluster chosen by comparison with
// the centroids. The activationSums parameter receives the per-cluster scoreSums of buildSegments,
// not the local vector of that name there.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums,
                                                 double frameDuration,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                     config.zeroVoteReembed.minDurationSeconds);
    for (const auto& run : runs) {
        // Run bounds are half-open frame indices: 500 to 600 at 0.02 s per frame covers 10 s to 12
        // s.
        const double start = static_cast<double>(run.lowerBound) * frameDuration;
        const double end = static_cast<double>(run.upperBound) * frameDuration;
        const std::string span = "Zero-vote re-embed [" + fixedText(start, 2) + "s\u2013" + fixedText(end, 2) + "s]: ";
        const auto embedding = spanEmbedder(start, end);
        std::optional<ZeroVoteReembedder::Assignment> assignment;
        if (embedding)
            assignment =
                ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        if (!assignment) {
            logger.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        // The whole list of a frame is replaced by one cluster, whatever speaker count had been
        // estimated for it.
        for (std::int64_t f = run.lowerBound; f < run.upperBound; ++f)
            perFrameClusters[static_cast<std::size_t>(f)] = {assignment->cluster};
        std::string cosines;
        for (double cosine : assignment->cosines) {
            if (!cosines.empty()) cosines += ", ";
            cosines += fixedText(cosine, 3);
        }
        logger.info(span + "assigned " + speakerName(assignment->cluster) + " (cosines [" + cosines + "])");
    }
}

// Closes a run. Quality is the mean score per frame, so 1.8 over 3 frames gives 0.6, and a run of
// no length is dropped.
void OfflineReconstruction::appendSegment(std::int64_t cluster, const Accumulator& accumulator, double endTime,
                                          const std::vector<std::vector<double>>& centroids,
                                          std::vector<TimedSpeakerSegment>& output) {
    if (!(accumulator.start < endTime)) return;
    const double quality =
        clamp01(accumulator.frameCount >= 1 ? accumulator.scoreSum / static_cast<double>(accumulator.frameCount)
                                            : accumulator.scoreSum);
    std::vector<float> embedding;
    // The segment carries its cluster's centroid, not an embedding of its own audio. A cluster
    // outside the centroids gets zeros of the same dimension, or an empty vector if there are no
    // centroids.
    if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size()) {
        const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
        embedding.assign(centroid.begin(), centroid.end());
    } else if (!centroids.empty()) {
        embedding.assign(centroids.front().size(), 0.0f);
    }
    output.emplace_back(speakerName(cluster), std::move(embedding), static_cast<float>(accumulator.start),
                        static_cast<float>(endTime), static_cast<float>(quality));
}

// Joins neighbours in time order when they have the same speaker and a small enough gap. Another
// speaker's segment sorted between two pieces keeps them apart.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    if (segments.empty()) return {};
    std::stable_sort(segments.begin(), segments.end(), sortsBefore);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        // Overlapping segments give a negative gap and therefore merge whenever the threshold is
        // not negative.
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= gapThreshold) {
            const double d1 = static_cast<double>(current.endTimeSeconds) - current.startTimeSeconds;
            const double d2 = static_cast<double>(next.endTimeSeconds) - next.startTimeSeconds;
            const double q1 = current.qualityScore;
            const double q2 = next.qualityScore;
            // Quality is weighted by length: 0.9 over 3 s and 0.5 over 1 s give 3.2 / 4 = 0.8.
            // Without any length, the plain mean avoids dividing by zero.
            const double quality = d1 + d2 > 0 ? (q1 * d1 + q2 * d2) / (d1 + d2) : (q1 + q2) / 2;
            // The later end is taken because the next segment may lie wholly inside the current
            // one.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds),
                                          static_cast<float>(clamp01(quality)));
        } else {
            merged.push_back(std::move(current));
            current = next;
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    std::stable_sort(segments.begin(), segments.end(), sortsBefore);
    // The stricter of the two minimum lengths applies, and a segment of exactly that length stays.
    const float shortest = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                    static_cast<float>(config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments)
        if (segment.endTimeSeconds - segment.startTimeSeconds >= shortest) kept.push_back(std::move(segment));
    if (config.postProcessing.exclusiveSegments) return excludeOverlaps(kept);
    return kept;
}

// Gives contested time to the segment that starts first. Input must be sorted by start; as each
// retained segment begins no earlier than the previous one ends, comparing with the last one is
// enough.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto shortest = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> retained;
    for (const auto& segment : segments) {
        const float start = retained.empty() ? segment.startTimeSeconds
                                             : std::max(segment.startTimeSeconds, retained.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        // A segment covered entirely by the last retained one has nothing left and is dropped, as
        // is one whose remainder is too short.
        if (!(end > start) || end - start < shortest) continue;
        const float duration = end - segment.startTimeSeconds;
        // Quality shrinks with the share that is left: after 0 to 5 s, a segment from 3 to 8 s is
        // cut to 5 to 8 s, and its 0.8 becomes 0.8 * 3/5 = 0.48.
        const float scale = duration > 0 ? (end - start) / duration : 1.0f;
        const float quality = std::min(std::max(segment.qualityScore * scale, 0.0f), 1.0f);
        retained.emplace_back(segment.speakerId, segment.embedding, start, end, quality);
    }
    return retained;
}

// Averages the embeddings of each speaker's segments, counting each segment once regardless of its
// length. A speaker whose segments were all filtered out has no entry.
std::unordered_map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::unordered_map<std::string, std::vector<float>> sums;
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& segment : segments) {
        // The first segment seeds the sum with its own embedding, so only later ones are added.
        auto [it, inserted] = sums.try_emplace(segment.speakerId, segment.embedding);
        if (!inserted) {
            const std::size_t m = std::min(it->second.size(), segment.embedding.size());
            for (std::size_t k = 0; k < m; ++k) it->second[k] += segment.embedding[k];
        }
        ++counts[segment.speakerId];
    }
    for (auto& [id, sum] : sums) {
        // Both maps are filled in the same pass, so the count found here is at least 1.
        const float scale = 1.0f / static_cast<float>(counts[id]);
        for (float& x : sum) x *= scale;
    }
    return sums;
}

}  // namespace vocalith

#pragma once
// Final speaker turns of the offline pipeline: the overlapping chunks vote for clusters frame by
// frame on one global grid, the number of simultaneous speakers is estimated from the activity, the
// best-voted clusters speak, zero-vote stretches may be re-embedded, and the turns are merged across
// short gaps, filtered by length and optionally made exclusive.
#include "Vocalith/Diarizer/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith {

struct OfflineReconstruction {
    // Embeds the recording from `start` to `end` seconds; none when it cannot.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double start, double end)>;

    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // Segments named "S" + (cluster + 1), carrying their cluster's centroid. hardClusters[c][s] is
    // the cluster of local speaker s of chunk c (−2: none). Degenerate segmentations (no chunks, no
    // frames, a frame duration not above 0, a grid beyond 2^31 frames) give no segments. The span
    // embedder is called once per zero-vote run, in order, when re-embedding is enabled.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = nullptr) const;

    // Each speaker's mean embedding (not normalised). A segment whose embedding is longer than the
    // speaker's first adds only its leading values; a shorter one adds what it has.
    std::unordered_map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments) const;

private:
    struct Accumulator {
        double start = 0;
        double end = 0;
        double scoreSum = 0;
        std::int64_t frameCount = 0;
    };

    void applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;
    static void appendSegment(std::int64_t cluster, const Accumulator& accumulator, double endTime,
                              const std::vector<std::vector<double>>& centroids,
                              std::vector<TimedSpeakerSegment>& output);
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                          double gapThreshold);
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;
};

}  // namespace vocalith

#pragma once
// Initial speaker clusters: agglomerative clustering of unit-length embeddings with centroid
// linkage on Euclidean distance, cut at a distance threshold.
#include "Vocalith/Diarizer/Offline/Clustering/DiarizationSignposts.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace vocalith {

struct AHCClustering {
    AppLogger logger{"OfflineAHC"};
    platform::Signposter signposter = diarizationSignposter();

    // One label per embedding, numbered by first appearance. Embeddings are read to the first one's
    // length (a shorter one as if padded with zeros). Never throws: a failure of the linkage is logged and answered
    // with one cluster per embedding; a NaN threshold counts as 0, one outside [0, 2] is clamped (both logged).
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    // Cuts a dendrogram (n − 1 rows of [left, right, height, size]) top-down: the first node from the
    // root whose height is at most the threshold takes its whole subtree as one cluster. Labels in
    // walk order (right subtree first), before renumbering.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                               std::int64_t count, double distanceThreshold);
    // Renumbers labels by first appearance.
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

private:
    static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                 std::size_t dimension);
    double clampDistanceThreshold(double threshold) const;
};

}  // namespace vocalith

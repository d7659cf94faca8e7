#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "tests/support/LogCapture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;
constexpr double kClusteringNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AHCClustering, ClusterTable) {
    struct Row {
        Rows embeddings;
        double threshold;
        Labels expected;
    };
    const Row rows[] = {
        {{}, 0.6, {}},
        {{{}, {}, {}}, 0.6, {0, 0, 0}},
        {{{0.3, 0.4}}, 0.6, {0}},
        // Identical embeddings merge at distance 0, for any threshold, 0 (and NaN, as 0) included.
        {{{1, 2}, {1, 2}}, 0.0, {0, 0}},
        {{{1, 2}, {2, 4}}, kClusteringNaN, {0, 0}},
        // Orthogonal: √2 apart.
        {{{1, 0}, {0, 1}}, 0.6, {0, 1}},
        {{{1, 0}, {0, 1}}, 1.5, {0, 0}},
        {{{1, 0}, {0, 1}}, kClusteringNaN, {0, 1}},
        // First and third close, the second far.
        {{{1, 0}, {0, 1}, {0.99, 0.05}}, 0.6, {0, 1, 0}},
        // Clamped to 2: everything merges.
        {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, 5, {0, 0, 0, 0}},
        {{{1, 0}, {-1, 0}, {0, 1}}, -1, {0, 1, 2}},
        // A zero embedding stays zero, at distance 1 from every unit vector.
        {{{0, 0}, {3, 0}, {0, 2}}, 0.99, {0, 1, 2}},
        {{{0, 0}, {3, 0}}, 1.0, {0, 0}},
        // Rows are read to the first row's length.
        {{{1, 0}, {2}, {0, 1, 7}}, 0.5, {0, 0, 1}},
        // A NaN value: the routine fails with status 5 and every embedding is its own cluster.
        {{{1, 0}, {kClusteringNaN, 0}, {1, 0}}, 1.0, {0, 1, 2}},
    };
    const AHCClustering ahc;
    for (const auto& row : rows) EXPECT_EQ(ahc.cluster(row.embeddings, row.threshold), row.expected);
}

TEST(AHCClustering, LogsFailuresAndClamping) {
    testsupport::LogCapture logs;
    const AHCClustering ahc;
    ahc.cluster({{1, 0}, {0, 1}}, kClusteringNaN);
    ahc.cluster({{1, 0}, {0, 1}}, 2.5);
    ahc.cluster({{1, 0}, {std::numeric_limits<double>::infinity(), 0}}, 1);
    EXPECT_EQ(logs.all("OfflineAHC"), (std::vector<std::string>{"Clustering threshold is NaN; disabling AHC merging",
                                                                "Clustering threshold 2.5 outside [0, 2]; clamping",
                                                                "fastcluster failed with status 5"}));
}

TEST(AHCClustering, CutTakesSubtreesWhole) {
    struct Row {
        std::vector<double> dendrogram;
        std::int64_t n;
        double threshold;
        Labels expected;
    };
    const Row rows[] = {
        // Node 4 = (0, 1) at 0.7, node 5 = (2, 4) at 0.5 (an inversion), root 6 = (3, 5) at 1.0: cut at
        // 0.6 the subtree of node 5 is one cluster although its child 4 is higher.
        {{0, 1, 0.7, 2, 2, 4, 0.5, 3, 3, 5, 1.0, 4}, 4, 0.6, {0, 0, 0, 1}},
        // A height equal to the threshold merges.
        {{0, 1, 0.6, 2, 2, 3, 0.9, 3}, 3, 0.6, {0, 0, 1}},
        {{0, 1, 0.6, 2, 2, 3, 0.9, 3}, 3, 0.9, {0, 0, 0}},
        // Right subtree first: the labels before renumbering follow the walk.
        {{0, 1, 0.1, 2, 2, 3, 0.2, 2, 4, 5, 0.9, 4}, 4, 0.5, {1, 1, 0, 0}},
        {{}, 1, 0.5, {0}},
        {{}, 0, 0.5, {}},
        // Malformed: a row naming its own node, and missing rows; the points left over get the next
        // labels in point order.
        {{0, 3, 0.1, 2}, 3, 0.5, {0, 1, 2}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(row.dendrogram, row.n, row.threshold), row.expected);
}

TEST(AHCClustering, RemapNumbersByFirstAppearance) {
    EXPECT_EQ(AHCClustering::remapClusterIds({5, 2, 5, 9, 2, 0}), (Labels{0, 1, 0, 2, 1, 3}));
    EXPECT_EQ(AHCClustering::remapClusterIds({}), Labels{});
}

}  // namespace
}  // namespace vocalith

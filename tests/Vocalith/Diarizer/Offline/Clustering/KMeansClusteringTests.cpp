/*
 * Checks seeded k-means on normalised rows, the resolving of speaker-count bounds, and the
 * assignment of rows to distinct clusters within a chunk. The generator is pinned to exact values
 * first, because the clustering runs are compared exactly and depend on its draws. A run gives one
 * label per input row plus centroids, and a local inertia helper picks the expected winner among
 * several seeded runs. Log captures check which bounds cause a warning.
 */
#include "Vocalith/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "tests/support/LogCapture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace vocalith {
namespace {

using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;
using KMeansClustering::SeededRNG;

// The expected numbers fix the exact draw sequence, so a change in how draws are made or consumed
// alters every seeded result.
TEST(KMeansClustering, GeneratorDrawsAndShuffle) {
    SeededRNG rng;
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1876011003808476466ULL);
    EXPECT_EQ(rng.next(), 11166244414315200793ULL);

    SeededRNG small(0);
    std::vector<std::uint64_t> draws;
    for (int i = 0; i < 8; ++i) draws.push_back(small.uniform(10));
    // The default generator's three values above, scaled by 10 / 2^64, are 0.78, 1.02 and 6.05;
    // their whole parts are the first three draws here.
    EXPECT_EQ(draws, (std::vector<std::uint64_t>{0, 1, 6, 4, 3, 5, 0, 3}));

    // From seed 1 the first draw's low half falls below the threshold: two more draws are taken.
    SeededRNG rejecting(1);
    // 2^64 mod (2^63 + 1) is 2^63 - 1, so an unbiased draw has to reject almost half of the raw
    // values, which makes this bound good for reaching the retry path.
    EXPECT_EQ(rejecting.uniform((std::uint64_t{1} << 63) + 1), 5980059904114414855ULL);
    EXPECT_EQ(rejecting.state, 11960119808228829710ULL);

    SeededRNG shuffler(0);
    std::vector<int> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    shuffler.shuffle(values);
    // The order fits a forward walk that swaps each position with one drawn from those remaining:
    // at index 2 the third raw value scaled to 8 gives 4.84, so offset 4 brings in the 6.
    EXPECT_EQ(values, (std::vector<int>{0, 1, 6, 5, 2, 7, 4, 8, 3, 9}));
    std::vector<int> one = {4};
    SeededRNG untouched(3);
    untouched.shuffle(one);
    // A single element needs no choice, so no draw is consumed and the state is still the seed.
    EXPECT_EQ(untouched.state, 3u);
}

// Three tight groups on the axes.
Rows groups() { return {{1, 0.01, 0}, {0, 2, 0.02}, {0.02, 0, 3}, {0.98, 0, 0.05}, {0.01, 1.5, 0}, {0, 0.03, 0.9}}; }

TEST(KMeansClustering, DegenerateCounts) {
    const Rows four = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    const auto same = KMeansClustering::clusterWithCentroids(four, 4, 100, 5);
    EXPECT_EQ(same.clusters, (Labels{0, 1, 2, 3}));
    // With as many clusters as rows the centroids are the raw rows, not unit vectors: {1, 2} stays
    // {1, 2}.
    EXPECT_EQ(same.centroids, four);
    const auto more = KMeansClustering::clusterWithCentroids(four, 9, 100);
    EXPECT_EQ(more.centroids, four);
    const auto none = KMeansClustering::clusterWithCentroids(four, 0, 100);
    // Zero clusters still gives a label per row, but there are no centroids for those labels to
    // index.
    EXPECT_EQ(none.clusters, (Labels{0, 0, 0, 0}));
    EXPECT_TRUE(none.centroids.empty());
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 3, 100).clusters.empty());
    const auto flat = KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100);
    EXPECT_EQ(flat.clusters, (Labels{0, 0}));
    EXPECT_TRUE(flat.centroids.empty());
    // No iterations: all zeros and the initial centroids.
    const auto idle = KMeansClustering::clusterWithCentroids(groups(), 2, 0);
    EXPECT_EQ(idle.clusters, Labels(6, 0));
    EXPECT_EQ(idle.centroids.size(), 2u);
}

TEST(KMeansClustering, SeparatesGroupsReproducibly) {
    const auto result = KMeansClustering::clusterWithCentroids(groups(), 3, 100, 11);
    // Stops the test here on a wrong size, since the lines below index up to 5.
    ASSERT_EQ(result.clusters.size(), 6u);
    // Cluster numbers depend on the seed, so only equality and difference between labels are
    // checked, not the numbers themselves.
    EXPECT_EQ(result.clusters[0], result.clusters[3]);
    EXPECT_EQ(result.clusters[1], result.clusters[4]);
    EXPECT_EQ(result.clusters[2], result.clusters[5]);
    EXPECT_NE(result.clusters[0], result.clusters[1]);
    EXPECT_NE(result.clusters[1], result.clusters[2]);
    EXPECT_NE(result.clusters[0], result.clusters[2]);
    // Centroids are means of normalised members.
    for (const auto& centroid : result.centroids) {
        double norm = 0;
        for (double x : centroid) norm += x * x;
        // The mean of two slightly different unit vectors is a little shorter than 1, about 0.9993
        // squared for the first group. Unnormalised means would miss by far: rows 1 and 4 average
        // 1.75 on their axis.
        EXPECT_NEAR(norm, 1.0, 0.01);
    }
    const auto again = KMeansClustering::clusterWithCentroids(groups(), 3, 100, 11);
    EXPECT_EQ(again.clusters, result.clusters);
    EXPECT_EQ(again.centroids, result.centroids);
    // Leaving out the seed must equal seed 0, so unseeded runs are repeatable too.
    const auto unseeded = KMeansClustering::clusterWithCentroids(groups(), 3, 100);
    const auto zero = KMeansClustering::clusterWithCentroids(groups(), 3, 100, 0);
    EXPECT_EQ(unseeded.clusters, zero.clusters);
    EXPECT_EQ(unseeded.centroids, zero.centroids);
}

TEST(KMeansClustering, FirstPassAllInClusterZeroReturnsAtOnce) {
    // Identical vectors: every distance ties, the first centroid wins, and the assignments equal the
    // all-zero start.
    const Rows same = {{3, 4}, {3, 4}, {3, 4}};
    const auto result = KMeansClustering::clusterWithCentroids(same, 2, 100, 9);
    EXPECT_EQ(result.clusters, (Labels{0, 0, 0}));
    // In doubles 3 * (1 / 5) is 0.6000000000000001 while 3 / 5 is 0.6, so this exact comparison
    // relies on scaling by the reciprocal of the norm. The second centroid is kept although no row
    // chose it.
    EXPECT_EQ(result.centroids, (Rows{{0.6000000000000001, 0.8}, {0.6000000000000001, 0.8}}));
}

// Sums the squared distances from each normalised row to its own centroid. It needs non-zero rows
// and a run that has centroids, as it divides by the norm and indexes by label.
double inertia(const Rows& embeddings, const KMeansClustering::Result& run) {
    double total = 0;
    for (std::size_t j = 0; j < embeddings.size(); ++j) {
        double norm = 0;
        for (double x : embeddings[j]) norm += x * x;
        const auto& c = run.centroids[static_cast<std::size_t>(run.clusters[j])];
        for (std::size_t k = 0; k < c.size(); ++k) {
            const double d = embeddings[j][k] / std::sqrt(norm) - c[k];
            total += d * d;
        }
    }
    return total;
}

TEST(KMeansClustering, SeveralStartsKeepTheEarliestBest) {
    std::mt19937_64 random(3);
    std::normal_distribution<double> normal;
    Rows embeddings(40, std::vector<double>(5));
    for (auto& row : embeddings)
        for (double& x : row) x = normal(random);
    // Starts 0 to 3 use the top four seeds, and start 4 wraps to seed 0.
    const std::uint64_t base = std::numeric_limits<std::uint64_t>::max() - 3;  // seeds wrap
    double best = std::numeric_limits<double>::max();
    KMeansClustering::Result expected;
    for (std::uint64_t i = 0; i < 8; ++i) {
        const auto run = KMeansClustering::clusterWithCentroids(embeddings, 4, 100, base + i);
        // The margin keeps the earlier run when two runs reach the same partition and differ only
        // by rounding.
        if (inertia(embeddings, run) < best - 1e-12) {
            best = inertia(embeddings, run);
            expected = run;
        }
    }
    const auto got = KMeansClustering::clusterWithCentroidsNInit(embeddings, 4, 100, 8, base);
    EXPECT_EQ(got.clusters, expected.clusters);
    EXPECT_EQ(got.centroids, expected.centroids);
    // One start is the plain run with the base seed.
    const auto single = KMeansClustering::clusterWithCentroidsNInit(embeddings, 4, 100, 1, 17);
    EXPECT_EQ(single.clusters, KMeansClustering::clusterWithCentroids(embeddings, 4, 100, 17).clusters);
}

TEST(SpeakerCountConstraints, ResolveTable) {
    using C = SpeakerCountConstraints;
    using O = std::optional<std::int64_t>;
    struct Row {
        std::int64_t n;
        O num, min, max;
        C expected;
        bool warns;
    };
    // A missing maximum becomes n, and equal bounds also fix the count: (6, 4) ends as 4, 4, 4.
    // Limiting to n is silent, so with n = 0 even (4, 2) gives 1, 1, 1 without a warning.
    const Row rows[] = {
        {10, {}, 2, 5, {{}, 2, 5}, false},     {10, {}, 6, 4, {4, 4, 4}, true},      {3, {}, 5, {}, {3, 3, 3}, false},
        {10, 12, {}, {}, {10, 10, 10}, false}, {10, 3, 1, 8, {3, 3, 3}, false},      {0, {}, {}, {}, {1, 1, 1}, false},
        {0, {}, 4, 2, {1, 1, 1}, false},       {10, {}, {}, {}, {{}, 1, 10}, false}, {10, {}, -3, 0, {1, 1, 1}, false},
        {1, {}, {}, {}, {1, 1, 1}, false},
    };
    for (const auto& row : rows) {
        testsupport::LogCapture logs;
        EXPECT_EQ(C::resolve(row.n, row.num, row.min, row.max), row.expected) << row.n;
        const auto warnings = logs.lines("SpeakerCountConstraints", platform::LogType::error);
        EXPECT_EQ(warnings.size(), row.warns ? 1u : 0u) << row.n;
    }
    testsupport::LogCapture logs;
    C::resolve(10, std::nullopt, 6, 4);
    EXPECT_EQ(logs.all("SpeakerCountConstraints"),
              (std::vector<std::string>{"minSpeakers (6) > maxSpeakers (4); clamping minSpeakers to 4",
                                        "Resolved constraints: numSpeakers=4, min=4, max=4"}));
    // The capture accumulates, so the lines of the previous call have to go first.
    logs.clear();
    C::resolve(10, std::nullopt, 2, 5);
    EXPECT_EQ(logs.all("SpeakerCountConstraints"),
              std::vector<std::string>{"Resolved constraints: numSpeakers=nil, min=2, max=5"});
}

TEST(ConstrainedClusterAssignment, OneClusterPerLocalSpeaker) {
    struct Row {
        Rows scores;
        Labels chunks;
        Labels expected;
    };
    // In the first case rows 0 and 1 share chunk 0 and both prefer cluster 0. Giving row 1 its
    // second choice totals 0.9 + 0.7 = 1.6 against 0.1 + 0.8 = 0.9, so it gets 1; row 2 is in
    // another chunk and may use 1 again.
    const Row rows[] = {
        {{{0.9, 0.1}, {0.8, 0.7}, {0.2, 0.9}}, {0, 0, 1}, {0, 1, 1}},
        {{}, {}, {}},
        // Chunk groups need not be contiguous.
        {{{0.9, 0.1}, {0.2, 0.9}, {0.8, 0.7}}, {0, 1, 0}, {0, 1, 1}},
        // More rows than clusters: the weakest row loses.
        {{{0.9, 0.1}, {0.1, 0.9}, {0.5, 0.4}}, {2, 2, 2}, {0, 1, -2}},
    };
    for (const auto& row : rows) EXPECT_EQ(ConstrainedClusterAssignment::assign(row.scores, row.chunks), row.expected);
}

}  // namespace
}  // namespace vocalith

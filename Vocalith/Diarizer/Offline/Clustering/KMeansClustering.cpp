/*
 * Embeddings are scaled to unit length, k of them become starting centroids through a seeded
 * shuffle, and assignment to the nearest centroid alternates with averaging until the labels
 * repeat or the iterations run out. One generator per run serves both the shuffle and the
 * refilling of empty clusters, so the order of its draws decides the result for a given seed. The
 * multi-start entry repeats such runs with consecutive seeds and keeps the one whose embeddings
 * lie closest to their centroids.
 */
#include "Vocalith/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include "Vocalith/Diarizer/Offline/Clustering/DiarizationSignposts.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace vocalith::KMeansClustering {
namespace {

// Large enough to lose against real distances, yet below infinity, so nearest still accepts it as
// a first candidate.
constexpr double largestFinite = std::numeric_limits<double>::max();

const AppLogger& kMeansClusteringLogger() {
    static const AppLogger instance("KMeansClustering");
    return instance;
}

// Scales a copy to unit length: [3, 4] has norm 5 and becomes [0.6, 0.8]. A vector of norm 1e-10
// or less stays as it is, which avoids a division by zero.
std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> out = embeddings;
    for (auto& v : out) {
        double sum = 0;
        for (double x : v) sum += x * x;
        const double norm = std::sqrt(sum);
        if (norm > 1e-10) {
            const double scale = 1.0 / norm;
            for (double& x : v) x *= scale;
        }
    }
    return out;
}

// Squared Euclidean distance; vectors of different lengths are as far apart as a finite value goes.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return largestFinite;
    double sum = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

// A centroid is the plain mean of its members and is not scaled back to unit length: [1, 0] and
// [0, 1] give [0.5, 0.5]. Labels must lie in 0 ..< k, because they index sums and counts directly.
std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const std::vector<std::int64_t>& assignments, std::size_t k,
                                                 std::size_t dimension, SeededRNG& rng) {
    std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
    std::vector<std::int64_t> counts(k, 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto c = static_cast<std::size_t>(assignments[i]);
        ++counts[c];
        const std::size_t m = std::min(dimension, embeddings[i].size());
        for (std::size_t d = 0; d < m; ++d) sums[c][d] += embeddings[i][d];
    }
    std::vector<std::vector<double>> centroids(k);
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] > 0) {
            const double scale = 1.0 / static_cast<double>(counts[c]);
            centroids[c] = sums[c];
            for (double& x : centroids[c]) x *= scale;
        } else if (!embeddings.empty()) {
            // An empty cluster has no mean, so it restarts at a randomly drawn embedding. The draw
            // advances rng, so changing the order in which clusters are visited changes seeded
            // results.
            centroids[c] = embeddings[static_cast<std::size_t>(rng.uniform(embeddings.size()))];
        } else {
            centroids[c] = sums[c];
        }
    }
    return centroids;
}

// The strict comparison gives ties to the lowest centroid number. Without centroids, or with only
// NaN distances, the label stays 0.
std::vector<std::int64_t> nearest(const std::vector<std::vector<double>>& embeddings,
                                  const std::vector<std::vector<double>>& centroids) {
    std::vector<std::int64_t> assignments(embeddings.size(), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double d = squaredDistance(embeddings[i], centroids[c]);
            if (d < best) {
                best = d;
                assignments[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return assignments;
}

}  // namespace

std::uint64_t SeededRNG::next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

std::uint64_t SeededRNG::uniform(std::uint64_t bound) {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        // Unsigned wrap makes this 2^64 mod bound, the number of low halves to reject for an even
        // spread. For bound 3 it is 1, so only low = 0 is redrawn; for a power of two it is 0. As
        // t < bound, the outer test can skip this division when low is at least bound.
        const std::uint64_t t = (0 - bound) % bound;
        while (low < t) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
    const std::size_t count = embeddings.size();
    if (count == 0) return {};
    if (embeddings.front().empty() || numClusters <= 0) return {std::vector<std::int64_t>(count, 0), {}};
    if (static_cast<std::uint64_t>(numClusters) >= count) {
        Result result{std::vector<std::int64_t>(count), embeddings};
        std::iota(result.clusters.begin(), result.clusters.end(), 0);
        return result;
    }

    const auto signposter = diarizationSignposter();
    const auto interval = signposter.beginInterval("KMeans Clustering");
    const auto k = static_cast<std::size_t>(numClusters);
    const std::size_t dimension = embeddings.front().size();
    SeededRNG rng(seed.value_or(0));
    const auto x = normalizeEmbeddings(embeddings);
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    rng.shuffle(order);
    std::vector<std::vector<double>> centroids;
    centroids.reserve(k);
    // The first k shuffled positions are distinct, and k < count holds here, so no row is picked
    // twice.
    for (std::size_t i = 0; i < k; ++i) centroids.push_back(x[order[i]]);

    std::vector<std::int64_t> previous(count, 0);
    for (std::int64_t j = 0; j < maxIterations; ++j) {
        auto assignments = nearest(x, centroids);
        if (assignments == previous) {
            signposter.endInterval("KMeans Clustering", interval);
            return {std::move(assignments), std::move(centroids)};
        }
        centroids = updateCentroids(x, assignments, k, dimension, rng);
        if (j > 80) kMeansClusteringLogger().warning("K-Means slow convergence at iteration " + std::to_string(j + 1));
        previous = std::move(assignments);
    }
    // Reached when no pass repeated the labels before it; previous then holds the labels the
    // current centroids were averaged from.
    signposter.endInterval("KMeans Clustering", interval);
    return {std::move(previous), std::move(centroids)};
}

Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed) {
    // With at least as many clusters as embeddings the seed has no influence, so further starts
    // would only repeat the same answer.
    if (numClusters < static_cast<std::int64_t>(embeddings.size()) && nInit > 1) {
        // The centroids of a run are in normalised space, so inertia has to be measured from
        // normalised embeddings.
        const auto x = normalizeEmbeddings(embeddings);
        double bestInertia = largestFinite;
        std::optional<Result> best;
        for (std::int64_t i = 0; i < nInit; ++i) {
            auto run =
                clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed + static_cast<std::uint64_t>(i));
            double inertia = 0;
            for (std::size_t j = 0; j < x.size(); ++j) {
                const std::int64_t c = run.clusters[j];
                if (c < 0 || c >= static_cast<std::int64_t>(run.centroids.size())) continue;
                inertia += squaredDistance(x[j], run.centroids[static_cast<std::size_t>(c)]);
            }
            if (inertia < bestInertia) {
                bestInertia = inertia;
                best = std::move(run);
            }
        }
        // There is no best when every inertia was NaN or not below the largest finite double; the
        // single run below answers then.
        if (best) return std::move(*best);
    }
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace vocalith::KMeansClustering

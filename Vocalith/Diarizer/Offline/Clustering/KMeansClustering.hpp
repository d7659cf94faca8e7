#pragma once
// Seeded, reproducible k-means on L2-normalised embeddings.
#include <cstdint>
#include <optional>
#include <vector>

namespace vocalith::KMeansClustering {

// The generator: state = state × 6364136223846793005 + 1442695040888963407 (mod 2^64).
struct SeededRNG {
    std::uint64_t state = 0;

    explicit SeededRNG(std::uint64_t seed = 0) : state(seed) {}
    std::uint64_t next();
    // Uniform in 0 ..< bound (bound > 0): the high half of next() × bound, redrawn while the low half
    // falls below (2^64 − bound) mod bound.
    std::uint64_t uniform(std::uint64_t bound);
    // For i = 0 … n − 2: r uniform in 0 ..< n − i, and elements i and i + r swap when r ≠ 0.
    template <class T>
    void shuffle(std::vector<T>& values) {
        const std::size_t n = values.size();
        if (n < 2) return;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const auto r = static_cast<std::size_t>(uniform(n - i));
            if (r != 0) std::swap(values[i], values[i + r]);
        }
    }
};

struct Result {
    std::vector<std::int64_t> clusters;
    std::vector<std::vector<double>> centroids;
};

// One cluster per embedding. No embeddings: nothing; an empty first embedding or numClusters ≤ 0:
// every embedding in cluster 0, no centroids; numClusters ≥ the count: one cluster per embedding
// with the embeddings as given as centroids. No seed behaves as seed 0. Every embedding must hold
// the first one's count of values.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);

// The run of least inertia (the earliest on ties) among nInit seeded runs, seeds baseSeed + i.
Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                 std::int64_t maxIterations, std::int64_t nInit, std::uint64_t baseSeed);

}  // namespace vocalith::KMeansClustering

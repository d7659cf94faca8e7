/*
 * Groups embeddings by agglomerative clustering and returns one label per input row. cluster()
 * scales the rows to unit length, has the fastcluster wrapper build a centroid-linkage merge tree,
 * cuts that tree at the distance threshold, and renumbers the labels by first appearance. Trivial
 * inputs return before the library is called, and a library failure gives every row a label of its
 * own instead of an exception.
 */
#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include "Vocalith/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.h"
#include "Vocalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vocalith {
namespace {

std::vector<std::int64_t> identityLabels(std::size_t n) {
    std::vector<std::int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

// A node number read from a dendrogram column, or −1 when it is not a whole number below `limit`.
std::int64_t nodeNumber(double value, std::int64_t limit) {
    // Written as a negated test so that NaN is rejected too. The range check has to precede the
    // cast, since converting an out-of-range double to an integer is undefined.
    if (!(value >= 0 && value < static_cast<double>(limit))) return -1;
    const auto node = static_cast<std::int64_t>(value);
    return static_cast<double>(node) == value ? node : -1;
}

}  // namespace

// The first row sets the dimension for all. Rows without any features cannot be told apart, so
// they all share label 0.
std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t d = embeddingFeatures.front().size();
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};

    const auto interval = signposter.beginInterval("Agglomerative Hierarchical Clustering");
    const std::vector<double> features = normalizeFeatures(embeddingFeatures, d);
    // Joining n rows takes n - 1 merges, each described by four doubles.
    std::vector<double> dendrogram(4 * (n - 1), 0.0);
    const uint32_t status =
        fastcluster_compute_centroid_linkage(features.data(), n, d, dendrogram.data(), dendrogram.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        // The interval is ended on this path as well as on the normal one, so a new early return
        // after beginInterval must do the same.
        signposter.endInterval("Agglomerative Hierarchical Clustering", interval);
        return identityLabels(n);
    }
    const double t = clampDistanceThreshold(threshold);
    auto labels = remapClusterIds(assignmentsFromDendrogram(dendrogram, static_cast<std::int64_t>(n), t));
    signposter.endInterval("Agglomerative Hierarchical Clustering", interval);
    return labels;
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                     std::size_t dimension) {
    std::vector<double> flat(features.size() * dimension, 0.0);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const double* x = features[i].data();
        // A row shorter than the first is read as far as it goes (the rest stays 0).
        const std::size_t m = std::min(dimension, features[i].size());
        double sum = 0;
        for (std::size_t k = 0; k < m; ++k) sum += x[k] * x[k];
        // A zero row stays zero instead of dividing by zero. For example, (3, 4) has the sum 25
        // and the scale 0.2, and becomes (0.6, 0.8).
        const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
        double* row = flat.data() + i * dimension;
        for (std::size_t k = 0; k < m; ++k) row[k] = x[k] * scale;
    }
    return flat;
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
    // NaN is tested first because both range comparisons below are false for it and would let it
    // through. The upper limit of 2 is the largest Euclidean distance between two unit vectors.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        return 0;
    }
    if (threshold < 0 || threshold > 2) {
        logger.warning("Clustering threshold " + decimalText(threshold) + " outside [0, 2]; clamping");
        return std::min(std::max(threshold, 0.0), 2.0);
    }
    return threshold;
}

// Nodes below n are the input rows, and dendrogram row i creates node n + i, so the root is 2n -
// 2. With n = 3, rows (0, 1, 0.3) and (2, 3, 0.9) and a threshold of 0.5, root 4 is split, node 3
// gives rows 0 and 1 label 0, and row 2 gets label 1.
std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                                   std::int64_t count, double distanceThreshold) {
    if (count < 1) return {};
    if (count == 1) return {0};
    const auto n = static_cast<std::size_t>(count);
    const std::size_t nodes = 2 * n - 1;
    std::vector<std::int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    const std::size_t rows = std::min(n - 1, dendrogram.size() / 4);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t node = n + i;
        // A child numbered at or above its parent would make the walk loop: such a row is malformed.
        left[node] = nodeNumber(dendrogram[4 * i], static_cast<std::int64_t>(node));
        right[node] = nodeNumber(dendrogram[4 * i + 1], static_cast<std::int64_t>(node));
        height[node] = dendrogram[4 * i + 2];
    }

    constexpr std::int64_t unassigned = -1;
    std::vector<std::int64_t> label(n, unassigned);
    std::int64_t next = 0;
    // A node whose dendrogram row is absent is neither a leaf nor a merge; the walks pass over it,
    // and the final loop labels the leaves they did not reach.
    auto isMerged = [&](std::size_t node) { return node >= n && node - n < rows; };

    // Explicit stacks replace recursion because a chain-like tree can be almost n levels deep.
    std::vector<std::size_t> stack{nodes - 1};
    std::vector<std::size_t> subtree;
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        if (!isMerged(node)) {
            if (node < n && label[node] == unassigned) label[node] = next++;
            continue;
        }
        // The cut is made from the top, and the first node within the threshold takes its whole
        // subtree without looking at the heights inside. This matters because centroid linkage can
        // place a merge lower than one of its children.
        if (height[node] <= distanceThreshold) {
            subtree.assign(1, node);
            while (!subtree.empty()) {
                const std::size_t k = subtree.back();
                subtree.pop_back();
                if (!isMerged(k)) {
                    if (k < n) label[k] = next;
                    continue;
                }
                if (left[k] >= 0) subtree.push_back(static_cast<std::size_t>(left[k]));
                if (right[k] >= 0) subtree.push_back(static_cast<std::size_t>(right[k]));
            }
            ++next;
        } else {
            if (left[node] >= 0) stack.push_back(static_cast<std::size_t>(left[node]));
            if (right[node] >= 0) stack.push_back(static_cast<std::size_t>(right[node]));
        }
    }
    // Leaves cut off by a malformed or absent row become clusters of their own, so no -1 is
    // returned.
    for (auto& l : label)
        if (l == unassigned) l = next++;
    return label;
}

// The tree walk numbers clusters in its own order, which need not follow the input. Here {2, 0, 2,
// 1} becomes {0, 1, 0, 2}.
std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::map<std::int64_t, std::int64_t> numbers;
    std::vector<std::int64_t> out;
    out.reserve(labels.size());
    for (std::int64_t label : labels) {
        // The size is read before the insertion, so a new label gets the next free number; for a
        // known label emplace changes nothing and returns the existing entry.
        const auto [it, inserted] = numbers.emplace(label, static_cast<std::int64_t>(numbers.size()));
        out.push_back(it->second);
    }
    return out;
}

}  // namespace vocalith

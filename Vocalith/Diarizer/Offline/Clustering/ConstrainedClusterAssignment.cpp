/*
 * Rows of one chunk are gathered into a score table of their own, matched to clusters together,
 * and written back through their saved row numbers, so different chunks may use the same cluster.
 */
#include "Vocalith/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"

#include "Vocalith/Diarizer/Offline/Utils/HungarianAssignment.hpp"

#include <algorithm>
#include <map>

namespace vocalith::ConstrainedClusterAssignment {

std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices) {
    std::vector<std::int64_t> result(scores.size(), -2);
    const std::size_t rows = std::min(scores.size(), chunkIndices.size());
    std::map<std::int64_t, std::vector<std::size_t>> groups;
    for (std::size_t row = 0; row < rows; ++row) groups[chunkIndices[row]].push_back(row);
    for (const auto& [chunk, members] : groups) {
        std::vector<std::vector<double>> sub;
        sub.reserve(members.size());
        for (std::size_t row : members) sub.push_back(scores[row]);
        const auto matched = HungarianAssignment::maxScoreAssignment(sub);
        // Row k of the chunk's table is row members[k] of scores, and a negative match of whatever
        // value becomes −2.
        for (std::size_t k = 0; k < members.size(); ++k) result[members[k]] = matched[k] < 0 ? -2 : matched[k];
    }
    return result;
}

}  // namespace vocalith::ConstrainedClusterAssignment

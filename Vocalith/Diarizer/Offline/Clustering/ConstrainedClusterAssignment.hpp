#pragma once
// The final per-chunk choice of clusters: within one segmentation chunk no two local speakers share
// a cluster; each chunk's rows are matched to clusters by maximum total score.
#include <cstdint>
#include <vector>

namespace vocalith::ConstrainedClusterAssignment {

// One cluster per score row, or −2 for a row that loses the matching (more rows in its chunk than
// clusters). Rows beyond the shorter of the two lists stay −2. Throws std::invalid_argument when
// the score rows of one chunk differ in length.
std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices);

}  // namespace vocalith::ConstrainedClusterAssignment

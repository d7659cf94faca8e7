#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"

#include <set>

namespace vocalith {

std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    std::int64_t count = 0;
    for (double weight : pi)
        if (weight > activeClusterEpsilon) ++count;
    return count;
}

std::int64_t VBxOutput::assignedClusterCount() const {
    std::set<std::size_t> assigned;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t j = 1; j < row.size(); ++j)
            if (row[j] > row[best] || (row[best] != row[best] && row[j] == row[j])) best = j;
        assigned.insert(best);
    }
    if (assigned.empty()) return activeClusterCount();
    return static_cast<std::int64_t>(assigned.size());
}

}  // namespace vocalith

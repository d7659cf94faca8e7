/*
 * Builds and compares flat frame tables and counts the clusters of a VBx result. The cluster
 * counts form a chain of fallbacks: assignedClusterCount uses gamma, then activeClusterCount,
 * which uses pi, then numClusters.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vocalith {

FrameTable::FrameTable(std::size_t width, std::vector<float> values) : width_(width) {
    // Width 0 is handled apart because the remainder by zero is undefined; it is valid only
    // without values. With width 3, six values make two frames and seven throw.
    if (width == 0 ? !values.empty() : values.size() % width != 0)
        throw std::invalid_argument("frame table values are not whole frames");
    values_ = std::make_shared<const std::vector<float>>(std::move(values));
}

FrameTable FrameTable::fromRows(const std::vector<std::vector<float>>& rows) {
    if (rows.empty()) return {};
    const std::size_t width = rows.front().size();
    std::vector<float> values;
    values.reserve(rows.size() * width);
    for (const auto& row : rows) {
        if (row.size() != width) throw std::invalid_argument("frame table rows differ in width");
        values.insert(values.end(), row.begin(), row.end());
    }
    return FrameTable(width, std::move(values));
}

bool operator==(const FrameTable& a, const FrameTable& b) {
    // Contents are compared, not the shared block, so separately built tables can be equal.
    const auto x = a.values(), y = b.values();
    return a.width_ == b.width_ && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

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
        // A value differing from itself is NaN, which the first real number replaces: {NaN, 0.2,
        // 0.7} moves to column 1, then 2.
        for (std::size_t j = 1; j < row.size(); ++j)
            if (row[j] > row[best] || (row[best] != row[best] && row[j] == row[j])) best = j;
        assigned.insert(best);
    }
    if (assigned.empty()) return activeClusterCount();
    return static_cast<std::int64_t>(assigned.size());
}

}  // namespace vocalith

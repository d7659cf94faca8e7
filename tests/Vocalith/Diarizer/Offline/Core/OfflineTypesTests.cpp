#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

constexpr double kTypesNaN = std::numeric_limits<double>::quiet_NaN();

// A window's frames in one flat block: rows read back as built, copies share the block, and values that are not
// whole frames are refused.
TEST(FrameTable, FlatRowsSharedByCopies) {
    const auto table = FrameTable::fromRows({{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(table.width(), 3u);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(std::vector<float>(table[1].begin(), table[1].end()), (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(table[1].data(), table.values().data() + 3);
    const FrameTable copy = table;
    EXPECT_EQ(copy.values().data(), table.values().data());
    EXPECT_EQ(copy, FrameTable(3, {1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(copy == FrameTable(2, {1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(FrameTable().empty());
    EXPECT_TRUE(FrameTable::fromRows({}).empty());
    EXPECT_EQ(FrameTable(7, {}).size(), 0u);
    EXPECT_THROW(FrameTable(3, {1, 2, 3, 4}), std::invalid_argument);
    EXPECT_THROW(FrameTable(0, {1}), std::invalid_argument);
    EXPECT_THROW(FrameTable::fromRows({{1, 2}, {3}}), std::invalid_argument);
}

TEST(VBxOutput, ClusterCounts) {
    struct Row {
        std::vector<std::vector<double>> gamma;
        std::vector<double> pi;
        std::int64_t numClusters;
        std::int64_t active;
        std::int64_t assigned;
    };
    const Row rows[] = {
        // A weight equal to the epsilon is not active; the tie of the last row goes to index 0.
        {{{0.2, 0.8}, {0.9, 0.1}, {0.5, 0.5}}, {0.5, 1e-7, 0.3}, 3, 2, 2},
        {{}, {}, 4, 4, 4},
        {{{}, {}}, {0.5, 0.5}, 2, 2, 2},
        {{{0.1, 0.9}, {0.2, 0.8}}, {0.5, 0.5, 0.5}, 3, 3, 1},
        // NaN never wins.
        {{{kTypesNaN, 0.1, 0.2}, {kTypesNaN, kTypesNaN, kTypesNaN}}, {}, 3, 3, 2},
        {{{0.3, kTypesNaN, 0.2}}, {1e-8}, 3, 0, 1},
    };
    for (const auto& row : rows) {
        VBxOutput output;
        output.gamma = row.gamma;
        output.pi = row.pi;
        output.numClusters = row.numClusters;
        EXPECT_EQ(output.activeClusterCount(), row.active);
        EXPECT_EQ(output.assignedClusterCount(), row.assigned);
        EXPECT_FALSE(output.wasAdjusted);
        EXPECT_FALSE(output.originalClusterCount);
    }
}

}  // namespace
}  // namespace vocalith

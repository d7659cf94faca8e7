#include "Vocalith/Diarizer/Offline/Core/OfflineTypes.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

constexpr double kTypesNaN = std::numeric_limits<double>::quiet_NaN();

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
        VBxOutput output{row.gamma, row.pi, {}, {}, row.numClusters, {}};
        EXPECT_EQ(output.activeClusterCount(), row.active);
        EXPECT_EQ(output.assignedClusterCount(), row.assigned);
        EXPECT_FALSE(output.wasAdjusted);
        EXPECT_FALSE(output.originalClusterCount);
    }
}

}  // namespace
}  // namespace vocalith

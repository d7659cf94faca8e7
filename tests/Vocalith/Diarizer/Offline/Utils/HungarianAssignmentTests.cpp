/*
 * Checks an assignment solver at two levels: an integer solver over a flat, row-major n by n cost
 * matrix, and a score maximiser over nested rows of doubles that need not be square. Each level
 * has a table of small worked cases for ties, odd values and rejected input, then a seeded random
 * sweep compared with a brute-force search over permutations. A result holds one column per row,
 * and the maximiser gives -1 to a row left without a column.
 */
#include "Vocalith/Diarizer/Offline/Utils/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <random>

namespace vocalith {
namespace {

using Assignment = std::vector<std::int64_t>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(HungarianAssignment, SolveTable) {
    struct Case {
        std::vector<std::int64_t> costs;
        std::size_t n;
        Assignment expected;
    };
    // In the first case row 0 takes column 1, row 1 column 0 and row 2 column 2, for 1 + 2 + 2 =
    // 5. The diagonal would cost 4 + 0 + 2 = 6, although it uses the zero.
    const Case cases[] = {
        {{4, 1, 3, 2, 0, 5, 3, 2, 2}, 3, {1, 0, 2}},
        {{}, 0, {}},
        {{7}, 1, {0}},
        {std::vector<std::int64_t>(16, 5), 4, {0, 1, 2, 3}},
        // Anti-diagonal is the only zero-cost matching.
        {{9, 9, 0, 9, 0, 9, 0, 9, 9}, 3, {2, 1, 0}},
        // Negative costs are fine.
        {{-5, 0, 0, -5}, 2, {0, 1}},
        {{0, -5, -5, 0}, 2, {1, 0}},
        // Two optimal matchings (total 2): the scan order picks the one that gives row 0 column 0.
        {{1, 1, 1, 1}, 2, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(HungarianAssignment::solve(c.costs, c.n), c.expected);
    EXPECT_THROW(HungarianAssignment::solve({1, 2, 3}, 2), std::invalid_argument);
    EXPECT_THROW(HungarianAssignment::solve({1}, 0), std::invalid_argument);
    // With a 64-bit size_t, n * n is 2^66 and wraps to 0, which equals the size of the empty
    // vector. A bare comparison of sizes would let this through.
    EXPECT_THROW(HungarianAssignment::solve({}, std::size_t(1) << 33), std::invalid_argument);
}

std::int64_t total(const std::vector<std::int64_t>& costs, std::size_t n, const Assignment& assignment) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += costs[i * n + static_cast<std::size_t>(assignment[i])];
    return sum;
}

TEST(HungarianAssignment, SolveMatchesEveryPermutation) {
    std::mt19937 random(47);
    for (std::size_t n = 1; n <= 7; ++n)
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<std::int64_t> costs(n * n);
            // Few distinct values, so that ties are common.
            for (auto& c : costs) c = std::uniform_int_distribution<std::int64_t>(0, trial % 2 ? 3 : 1000)(random);
            const auto assignment = HungarianAssignment::solve(costs, n);
            // A sorted permutation equals 0 to n - 1. This must hold before the totals are
            // compared, because a repeated column could beat the true best and a negative one
            // would index outside the matrix.
            Assignment sorted = assignment;
            std::sort(sorted.begin(), sorted.end());
            Assignment identity(n);
            std::iota(identity.begin(), identity.end(), 0);
            ASSERT_EQ(sorted, identity) << "not a permutation, n=" << n;
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            do best = std::min(best, total(costs, n, identity));
            while (std::next_permutation(identity.begin(), identity.end()));
            // Totals are compared, not columns, since with tied costs several permutations can be
            // optimal.
            ASSERT_EQ(total(costs, n, assignment), best) << "n=" << n << " trial=" << trial;
        }
}

TEST(HungarianAssignment, MaxScoreTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> scores;
        Assignment expected;
    };
    // In "square" the diagonal gives 0.9 + 0.7 = 1.6 against 0.1 + 0.8 = 0.9. With more rows than
    // columns the weaker rows get -1.
    const Case cases[] = {
        {"square", {{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
        {"more rows", {{0.9}, {0.95}}, {-1, 0}},
        {"more columns", {{0.2, 0.9, 0.1}}, {1}},
        {"no rows", {}, {}},
        {"empty rows", {{}, {}}, {-1, -1}},
        {"NaN chosen last", {{nan, 0.1}, {0.2, 0.3}}, {1, 0}},
        {"NaN below every finite score", {{nan, -1000}, {0, 0}}, {1, 0}},
        {"infinities are not scores", {{inf, 0.5}, {0.4, 0.1}}, {1, 0}},
        {"nothing finite", {{nan, nan}, {nan, nan}, {nan, nan}}, {-1, 0, 1}},
        // Scores within half a millionth are equal costs: the lowest column wins.
        {"millionth resolution", {{0.5, 0.5000004}}, {0}},
        {"just over a millionth", {{0.5, 0.5000016}}, {1}},
        // Spreads too wide for the solver saturate instead of overflowing.
        {"huge spread", {{1e300, -1e300}, {-1e300, 1e300}}, {0, 1}},
        {"huge spread, more rows", {{1e300}, {-1e300}, {0}}, {0, -1, -1}},
    };
    for (const auto& c : cases) EXPECT_EQ(HungarianAssignment::maxScoreAssignment(c.scores), c.expected) << c.name;
    EXPECT_THROW(HungarianAssignment::maxScoreAssignment({{1, 2}, {3}}), std::invalid_argument);
}

TEST(HungarianAssignment, MaxScoreMatchesEveryPermutation) {
    std::mt19937 random(12);
    for (std::size_t rows = 1; rows <= 6; ++rows)
        for (std::size_t columns = 1; columns <= 6; ++columns) {
            std::vector<std::vector<double>> scores(rows, std::vector<double>(columns));
            for (auto& row : scores)
                for (auto& s : row) s = std::uniform_real_distribution<double>(-1, 1)(random);
            const auto assignment = HungarianAssignment::maxScoreAssignment(scores);
            ASSERT_EQ(assignment.size(), rows);
            double got = 0;
            std::size_t unmatched = 0;
            std::vector<bool> taken(columns, false);
            for (std::size_t i = 0; i < rows; ++i) {
                if (assignment[i] < 0) {
                    ++unmatched;
                    continue;
                }
                ASSERT_FALSE(taken[static_cast<std::size_t>(assignment[i])]);
                taken[static_cast<std::size_t>(assignment[i])] = true;
                got += scores[i][static_cast<std::size_t>(assignment[i])];
            }
            EXPECT_EQ(unmatched, rows > columns ? rows - columns : 0);
            // Best over every injection of rows into padded columns.
            const std::size_t n = std::max(rows, columns);
            std::vector<std::size_t> perm(n);
            std::iota(perm.begin(), perm.end(), 0);
            double best = -inf;
            do {
                double sum = 0;
                // With 2 rows and 3 columns the last entry of perm is not read. With 3 rows and 2
                // columns the row whose entry is 2 adds nothing, which stands for an unmatched
                // row.
                for (std::size_t i = 0; i < rows; ++i)
                    if (perm[i] < columns) sum += scores[i][perm[i]];
                best = std::max(best, sum);
            } while (std::next_permutation(perm.begin(), perm.end()));
            // The tolerance covers the solver's millionth resolution: with an error of up to half
            // a millionth per score, six rows can cost at most 6e-6 against the true best.
            EXPECT_NEAR(got, best, 1e-5) << rows << "x" << columns;
        }
}

}  // namespace
}  // namespace vocalith

/*
 * Pairs rows with columns one to one at the lowest total cost, using integer arithmetic. A
 * rectangular score table is first turned into a square of non-negative costs, then solved, and
 * pairs that fall on padding are discarded. The solver adds one row at a time along a cheapest
 * augmenting path, and its row and column potentials carry over from row to row.
 */
#include "Vocalith/Diarizer/Offline/Utils/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith::HungarianAssignment {

std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::size_t n) {
    // Dividing first keeps n * n from wrapping around and matching a wrong size.
    if ((n > 0 && n > std::numeric_limits<std::size_t>::max() / n) || costSquare.size() != n * n)
        throw std::invalid_argument("cost matrix does not hold n × n entries");
    if (n == 0) return {};
    // Index 0 of every working list is the sentinel of the potentials method.
    std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
    // p[j] is the row matched to column j, 0 while it is free; way[j] is the column before j on
    // the path. Both count from 1.
    std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<std::int64_t> minv(n + 1, infinity);
        std::vector<char> used(n + 1, 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            // Some unused column must come in below infinity or j1 stays at the sentinel, so costs
            // have to be kept well under it.
            std::int64_t delta = infinity;
            std::size_t j1 = 0;
            const std::int64_t* row = costSquare.data() + (i0 - 1) * n;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const std::int64_t cur = row[j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    // Matched pairs keep a reduced cost of 0, and the sentinel's entry adjusts row
                    // i itself.
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Shifts matches back along the path, so row i gains a column and no earlier row loses its
        // own.
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::int64_t> assignment(n, -1);
    for (std::size_t j = 1; j <= n; ++j)
        if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
    return assignment;
}

std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    if (scores.empty()) return {};
    const std::size_t rows = scores.size();
    const std::size_t columns = scores.front().size();
    for (const auto& row : scores)
        if (row.size() != columns) throw std::invalid_argument("score rows differ in length");
    if (columns == 0) return std::vector<std::int64_t>(rows, -1);

    bool anyFinite = false;
    double maxFinite = 0, minFinite = 0;
    for (const auto& row : scores)
        for (double value : row) {
            if (!std::isfinite(value)) continue;
            if (!anyFinite) {
                maxFinite = minFinite = value;
                anyFinite = true;
            } else {
                maxFinite = std::max(maxFinite, value);
                minFinite = std::min(minFinite, value);
            }
        }
    // Non-finite scores rank below the finite ones: with a minimum of 0.2 they count as -0.8.
    const double replacement = anyFinite ? minFinite - 1 : -1;

    const std::size_t n = std::max(rows, columns);
    // Reduced costs stay within (2n + 1) times the largest cost, so this bound keeps them all
    // below the solver's infinity.
    const std::int64_t costLimit = infinity / static_cast<std::int64_t>(2 * n + 2);
    std::vector<std::int64_t> cost(n * n, 0);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) {
            const double value = std::isfinite(scores[i][j]) ? scores[i][j] : replacement;
            // Scores {0.9, 0.8} and {0.85, 0.1} cost {0, 100000} and {50000, 800000}, so the
            // crossed pairing wins with 150000.
            const double scaled = std::round((maxFinite - value) * 1'000'000.0);
            cost[i * n + j] = scaled < static_cast<double>(costLimit) ? static_cast<std::int64_t>(scaled) : costLimit;
        }
    const auto square = solve(cost, n);
    std::vector<std::int64_t> assignment(rows, -1);
    // With three rows and two columns, the row given padding column 2 stays at -1.
    for (std::size_t i = 0; i < rows; ++i)
        if (square[i] >= 0 && static_cast<std::size_t>(square[i]) < columns) assignment[i] = square[i];
    return assignment;
}

}  // namespace vocalith::HungarianAssignment

#pragma once
// Minimum-cost and maximum-score one-to-one matchings. Among several optimal matchings the one
// returned is fixed by the scan order: the lowest column wins every tie.
#include <cstdint>
#include <vector>

namespace vocalith::HungarianAssignment {

// The solver's infinity, 2^61 − 1. Costs must keep every reduced cost below it.
inline constexpr std::int64_t infinity = INT64_MAX / 4;

// Minimum total cost matching of the n × n row-major costs: for each row its column.
// Throws std::invalid_argument when costSquare does not hold n × n entries.
std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::size_t n);

// Maximum total score matching of rows to columns, scores compared to a millionth: for each row its
// column, or −1 for a row left over. A non-finite score counts as one below the smallest finite
// score. Costs too large for the solver saturate. Throws std::invalid_argument when the rows differ
// in length.
std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace vocalith::HungarianAssignment

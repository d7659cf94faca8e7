#pragma once
// The range class of text normalisation: ranges and pairs of numbers, amounts, times, measures,
// decades and years ("1990-1995" -> "nineteen ninety to nineteen ninety five", "5-10 km" -> "five
// to ten kilometers", "3x4" -> "three x four", "2+3" -> "two plus three", "mid-1990s" -> "mid
// nineteen nineties").
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::range {

// The spoken range, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::range

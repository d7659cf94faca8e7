#pragma once
// The measure class of text normalisation: a number and a unit ("5 km" -> "five kilometers",
// "10x12 ft2" -> "ten by twelve square feet", "60 mi/h" -> "sixty miles per hour").
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace textnorm::tn::en::measure {

struct UnitInfo {
    std::string singular;  // for the value exactly 1
    std::string plural;    // for every other value, decimals and scaled numbers
};

// Written unit (exact, case-sensitive) to its spoken forms; built once, read-only.
const std::unordered_map<std::string, UnitInfo>& UNITS();

// Cascade entry for one whole expression.
std::optional<std::string> parse(std::string_view text);

// Sentence-matcher entry. "in" after a space is the preposition far more often than the unit
// ("3 in 4 people", "born in 1990 in Paris"), so it is no unit there; written with its
// abbreviation period ("5 in.") it is one. Glued to the number ("5in") it always is.
std::optional<std::string> parse_span(std::string_view text);

}  // namespace textnorm::tn::en::measure

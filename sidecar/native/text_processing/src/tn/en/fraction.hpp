#pragma once
// The fraction class of text normalisation: "3/4" -> "three quarters", "2 1/2" -> "two and a half".
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::fraction {

// One numerator/denominator pair; `follows_whole` is set after a whole number, where 1/2 reads
// "a half". The denominator may carry an ordinal suffix in either case ("3/16TH").
std::optional<std::string> parse_simple(std::string_view text, bool follows_whole);

// A fraction, optionally after a whole number and a space; spaces around '/' are closed first.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::fraction

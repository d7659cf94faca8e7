#pragma once
// The decimal class of text normalisation: numbers with a decimal point or a scale ending
// ("3.14" -> "three point one four", "1.5 million" -> "one point five million", "12 K" -> "twelve K").
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::decimal {

// The spoken form, or nothing when the text is not of this class (a plain integer is not).
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::decimal

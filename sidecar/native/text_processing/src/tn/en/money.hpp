#pragma once
// The money class of text normalisation: an amount after a currency symbol ("$5" -> "five dollars",
// "£3.50" -> "three pounds fifty pence", "$2.5M" -> "two point five million dollars",
// "$15/hr" -> "fifteen dollars per hour").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::money {

// An amount with British "and" placement (1005 -> "one thousand and five").
std::string amount_words(std::int64_t n);

// The spoken amount, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::money

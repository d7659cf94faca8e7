#pragma once
// Spoken decimals ("three point one four" -> "3.14"), keeping a trailing scale word
// ("two point five million" -> "2.5 million").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::decimal {

std::optional<std::string> parse(std::string_view text);
// A decimal said with "point", without scale word; text already lower-cased.
std::optional<std::string> parse_point_decimal(std::string_view text);

}  // namespace textnorm::itn::en::decimal

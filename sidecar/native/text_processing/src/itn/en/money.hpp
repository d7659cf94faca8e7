#pragma once
// Spoken amounts of dollars and cents, and large amounts of won, yen and yuan
// ("five dollars and twenty five cents" -> "$5.25", "three billion yen" -> "¥3 billion").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::money {

std::optional<std::string> parse(std::string_view text);
// The dollar count: "five fifty" -> 550, "twenty five hundred" -> 2500.
std::optional<__int128> parse_money_number(std::string_view text);
// Digit words after a spoken point, as digits ("five zero" -> "50").
std::optional<std::string> parse_decimal_digits(std::string_view text);

}  // namespace textnorm::itn::en::money

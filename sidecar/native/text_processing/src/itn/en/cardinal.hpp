#pragma once
// PROVISIONAL stand-in for the number reader; replaced on merge.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace textnorm::itn::en::cardinal {
using Int128 = __int128;
using Reader = std::optional<Int128> (*)(std::string_view text);
std::optional<Int128> words_to_number(std::string_view text);
std::optional<Int128> words_to_number_aviation(std::string_view text);
std::optional<char> single_digit_char(std::string_view word);
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader);
std::string to_digits(Int128 value);
}  // namespace textnorm::itn::en::cardinal

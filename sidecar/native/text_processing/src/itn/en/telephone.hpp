#pragma once
// A whole utterance that reads out digits: dotted groups ("192.168.1.1"), a social-security
// number, a spelled code ("RTX 4090") or a telephone number ("+44 207-946-0958").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::telephone {

std::optional<std::string> parse(std::string_view text);
// Optional spoken country code, then the digits laid out by their count; text lower-case and trimmed.
std::optional<std::string> parse_phone_number(std::string_view text);
// The words of a text as a string of digits ("double five" -> "55").
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text);

std::optional<char> word_to_digit(std::string_view word);
bool is_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
bool should_uppercase_abbrev(std::string_view letters);

}  // namespace textnorm::itn::en::telephone

#pragma once
// PROVISIONAL stand-in with the shared helper interface; replaced on merge.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm {
bool is_valid_utf8(std::string_view text);
bool is_white_space(char32_t c);
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::string_view trim(std::string_view text);
std::string to_lower(std::string_view text);
bool starts_with_uppercase(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);
bool equals_ascii_ci(std::string_view text, std::string_view word);
}  // namespace textnorm

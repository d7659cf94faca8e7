#pragma once
// UTF-8 and Unicode helpers shared by every class of the library. Texts are UTF-8 byte
// strings; "character" means one Unicode scalar value.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The Unicode White_Space set.
bool is_white_space(char32_t c);

// Decodes the scalar starting at byte `pos` of valid UTF-8 and moves `pos` past it.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Removes White_Space characters at both ends.
std::string_view trim(std::string_view text);

// Unicode default full lower-casing (ASCII texts take a fast path).
std::string to_lower(std::string_view text);

// True when the first character has the Unicode Uppercase property.
bool starts_with_uppercase(std::string_view text);

// The runs of characters between White_Space, in order (views into `text`).
std::vector<std::string_view> split_white_space(std::string_view text);

// True when `text` equals `word` ignoring ASCII case.
bool equals_ascii_ci(std::string_view text, std::string_view word);

// True for 0-9, A-Z and a-z.
bool is_ascii_alnum(char c);
bool is_ascii_letter(char c);
bool is_ascii_digit(char c);
// True for a non-empty text of ASCII letters only.
bool is_ascii_word(std::string_view s);
// ASCII letters in capitals, every other byte as it was.
std::string ascii_upper(std::string_view s);

// The pieces of s between the occurrences of a non-empty separator, empty pieces included
// ("a to b to" -> "a", "b", "").
std::vector<std::string_view> split_all(std::string_view s, std::string_view separator);

}  // namespace textnorm

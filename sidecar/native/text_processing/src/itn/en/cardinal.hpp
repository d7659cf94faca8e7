#pragma once
// PROVISIONAL: stand-in for the number reader until the real one lands; replaced on merge.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en {
std::optional<__int128> words_to_number(std::string_view text);
std::optional<__int128> words_to_number_aviation(std::string_view text);
std::optional<char> single_digit_char(std::string_view word);
namespace cardinal {
using Reader = std::optional<__int128> (*)(std::string_view);
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader);
}
}  // namespace textnorm::itn::en

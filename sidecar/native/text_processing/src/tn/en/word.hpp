#pragma once
// The word class of text normalisation: one token that mixes letters, digits and symbols
// ("AT&T" -> "AT and T", "mp3" -> "mp three", "#1" -> "hash one").
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::word {

// The spoken token, or nothing when it holds no symbol and no digit beside a lower-case letter,
// holds a character that cannot be spoken, or would come back unchanged.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::word

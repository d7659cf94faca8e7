#pragma once
// The word class of text normalisation: single words.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::word {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::word

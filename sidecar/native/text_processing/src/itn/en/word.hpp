#pragma once
// The word class of inverse normalisation: single words with a written form of their own.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::word {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::word

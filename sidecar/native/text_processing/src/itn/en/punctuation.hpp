#pragma once
// The punctuation class of inverse normalisation: spoken punctuation names.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::punctuation {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::punctuation

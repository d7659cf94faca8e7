#pragma once
// The serial class of text normalisation: letter and digit codes.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::serial {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::serial

#pragma once
// The whitelist class of inverse normalisation: fixed phrases.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::whitelist {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::whitelist

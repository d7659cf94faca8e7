#pragma once
// The money class of inverse normalisation: amounts of money.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::money {

// The new form of the whole text, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::money
